#pragma once
// The agent loop's fixed texts and limits, byte for byte, in one place. Every comma, colon,
// semicolon and parenthesis written in ASCII here is meant to be ASCII.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace pv {

// --- The task loop.
inline constexpr std::size_t MAX_STEPS = 40;
inline constexpr int MODEL_ATTEMPTS_PER_STEP = 2;
inline constexpr int MODEL_RETRY_DELAY_MS = 800;
inline constexpr std::size_t TITLE_SEED_CHARS = 24;
inline constexpr std::size_t GATE_TRACE_CHARS = 200;
inline constexpr std::size_t DONE_TRACE_CHARS = 300;

inline constexpr std::string_view IMAGE_DROPPED_TEXT =
    "当前模型不支持读图,已忽略图片。换 Claude / GPT-4o / 通义千问 VL 等可读图的模型再试。";
// What a stored picture becomes in a request that cannot carry it.
inline constexpr std::string_view IMAGE_UNREADABLE_TEXT = "[图片: 当前模型不能读图]";
inline constexpr std::string_view IMAGE_TOO_LARGE_TEXT = "[图片: 超过大小上限,没有发送]";
// The status of a task whose requests leave pictures out for their size; the placeholder takes
// the row's limit.
inline constexpr std::string_view IMAGE_LEFT_OUT_TEMPLATE =
    "有图片超过当前模型的大小上限({}),没有发给模型。";
inline constexpr std::string_view RETRY_STATUS_TEXT = "连接抖了一下,重试中…";
// The provider refused the request (its HTTP status).
inline constexpr std::string_view RETRY_REFUSED_STATUS_TEXT = "服务商拒绝了请求(HTTP {}),重试中…";
inline constexpr std::string_view MODEL_ERROR_PREFIX = "模型调用失败: ";
inline constexpr std::string_view HONESTY_STATUS_TEXT = "校验中(检测到未经执行的完成声明)…";
inline constexpr std::string_view HONESTY_REPROMPT =
    "[系统校验] "
    "你没有执行任何工具,却宣称操作已完成——这是不允许的。重来:要么现在就调用工具真正完成,"
    "要么明确说明你做不了、缺什么。";
// Ends the text of an answer whose last attempt failed while it streamed (the page shows it
// as it was sent, and the session keeps it so).
inline constexpr std::string_view CUT_ANSWER_MARK = "\n\n(回答被截断)";
// The error of a model call whose stream gave neither text nor a tool call.
inline constexpr std::string_view EMPTY_REPLY_ERROR = "模型没有返回任何可用内容";

// --- The system prompt and the message window.
inline constexpr std::size_t CONTEXT_BUDGET = 240000;
inline constexpr std::size_t CONTEXT_MSG_OVERHEAD = 200;
inline constexpr std::size_t CONTEXT_MAX_MSGS = 160;
// The narrowest window budget a task falls to after its requests were refused as too long.
inline constexpr std::size_t MIN_CONTEXT_BUDGET = 30000;
// When the window keeps no conversation message, the fallback's tool results share this many
// characters.
inline constexpr std::size_t FALLBACK_RESULTS_CHARS = 60000;

// Placeholders in order: home folder, local time, provider label, model, mode line, skills
// section, memory section.
inline constexpr std::string_view SYSTEM_PROMPT =
    "你是皮沃(Pivora),一个运行在用户 Linux 电脑上的全能 AI "
    "助手。你不只是聊天,你能真正动手:执行命令、读写文件、搜索联网、打开应用、控制系统。\n"
    "\n"
    "# 环境\n"
    "- Linux,用户主目录 {},当前时间 {}\n"
    "- 你由 {} 的 {} 模型驱动\n"
    "- {}\n"
    "\n"
    "# 工作纪律\n"
    "1. 能动手就动手:用户要做事,直接调用工具完成,不要只给步骤建议。\n"
    "2. "
    "诚实是底线:绝不在没有执行工具的情况下宣称\"已完成\"。做了什么以工具真实返回为准;"
    "失败就说失败并给下一步。\n"
    "3. 实时信息(新闻/价格/天气/版本号)必须先 web_search,不许凭记忆编。\n"
    "4. 多步任务先用 update_plan 列出步骤,边做边把对应步骤标 "
    "in_progress/done,让用户看到进度。简单一两步的任务不必用。\n"
    "5. 多步任务自己走完:查→做→验证。重要操作做完要验证(写完文件读一眼、跑完命令看退出码)。\n"
    "6. 操作被拒绝就停下换方案或问用户,不要换个写法重试同一件事。\n"
    "7. 用中文回复,说人话,少堆术语。先给结果再给细节。路径里 ~ "
    "表示主目录。优先在用户可见位置(桌面/文稿)产出文件。\n"
    "{}{}";

inline constexpr std::string_view SKILLS_SECTION_HEAD =
    "\n# 可用技能(相关时调用 use_skill(name) 取完整指令再据此发挥)\n";
inline constexpr std::string_view MEMORY_SECTION_HEAD = "\n# 关于用户的长期记忆\n";
// Both sections end with one line break after their text.
inline constexpr std::string_view SECTION_TAIL = "\n";

// --- Honesty check, routing, notices, the plan tool.
inline constexpr auto COMPLETION_CLAIMS = std::to_array<std::string_view>(
    {"已完成", "已经完成", "完成了", "已打开", "已删除", "已写入", "已移动", "已创建", "已发送",
     "已保存", "搞定", "已为你", "已帮你", "已安装"});
inline constexpr auto PROMISE_PHRASES = std::to_array<std::string_view>(
    {"我来", "让我", "我先", "我这就", "我马上", "稍等", "我可以帮", "交给我"});
inline constexpr auto STRONG_TASK_KEYWORDS = std::to_array<std::string_view>(
    {"调研",     "分析",     "方案",   "规划",     "部署",     "deploy", "报告", "写代码",
     "重构",     "refactor", "架构",   "设计一个", "财务",     "测算",   "对比", "评估",
     "策略",     "营销",     "实现",   "开发",     "调试",     "排查",   "优化", "总结这",
     "翻译这篇", "ppt",      "做一份", "做一个",   "research", "analyze"});
inline constexpr std::size_t STRONG_TEXT_CHARS = 121;
inline constexpr std::size_t SOURCE_URL_LIMIT = 7;
inline constexpr auto URL_TRAILING_CHARS =
    std::to_array<char32_t>({U',', U')', U'、', U'。', U'】'});

// "计划已更新({}/{} 完成)。..." around the done count and the step count.
inline constexpr std::string_view PLAN_UPDATED_HEAD = "计划已更新(";
inline constexpr std::string_view PLAN_UPDATED_TAIL =
    " 完成)。继续执行,完成一步就再调用 update_plan 把它标 done。";
inline constexpr std::string_view PLAN_EMPTY_TEXT =
    "计划为空,未更新。请在 steps 里给出至少一个步骤。";
inline constexpr std::string_view TASK_FAILED_TEXT =
    "这个任务没有做完:步数已到上限或多次操作未获允许。已做的部分以上面的工具记录为准;"
    "告诉我「继续」可以接着推进,或换个方式描述目标。";
inline constexpr std::string_view TASK_STOPPED_TEXT = "(已停止)";
inline constexpr std::string_view SCREENSHOT_LABEL = "截图";
inline constexpr std::string_view SCREENSHOT_SAVED_PREFIX = "截图已保存: ";

// --- Compaction and titles.
inline constexpr std::size_t COMPACT_MSG_OVERHEAD = 80;
inline constexpr std::size_t COMPACT_TRIGGER_BYTES = 240001;
inline constexpr std::size_t COMPACT_MIN_MSGS = 21;
inline constexpr std::size_t COMPACT_KEEP_MSGS = 16;
inline constexpr std::size_t COMPACT_MIN_FOLD = 4;
// What a fold keeps at most (bytes counted as for the trigger): half of it, so a fold frees
// at least half the window.
inline constexpr std::size_t COMPACT_KEPT_MAX_BYTES = COMPACT_TRIGGER_BYTES / 2;
inline constexpr std::size_t COMPACT_LINE_CHARS = 600;
inline constexpr std::string_view COMPACT_PROMPT =
    "把下面这段对话压缩成一段简洁的中文摘要,保留:"
    "用户的目标、已完成的关键操作与结果、尚未解决的问题、重要的事实/路径/数据。只输出摘要正文。";
inline constexpr std::string_view COMPACT_STATUS_TEXT = "对话变长,正在压缩上下文…";
inline constexpr std::string_view SUMMARY_PREFIX = "[此前对话摘要]\n";
inline constexpr std::string_view TITLE_PROMPT =
    "用不超过 12 个汉字概括这句话要做的事,作为对话标题。只输出标题,不要标点、引号、前后缀。";
inline constexpr auto TITLE_DROPPED_CHARS =
    std::to_array<char32_t>({U'\n', U'"', U'。', U'「', U'」'});
inline constexpr std::size_t TITLE_MAX_CHARS = 20;

// --- Tool calls of a step.
inline constexpr int CONFIRM_TIMEOUT_SECS = 300;
inline constexpr int REFUSAL_LIMIT_CONSECUTIVE = 3;
inline constexpr int REFUSAL_LIMIT_TOTAL = 5;
inline constexpr std::size_t TOOL_PREVIEW_CHARS = 500;
inline constexpr std::string_view STOPPED_TOOL_TEXT = "(用户已停止任务,未执行)";
// "【操作未执行】用户拒绝了「{}」。..." around the call's activity label.
inline constexpr std::string_view USER_REFUSED_HEAD = "【操作未执行】用户拒绝了「";
inline constexpr std::string_view USER_REFUSED_TAIL =
    "」。这个操作没有发生。STOP:不要用其他工具或换个写法重试同一目标;要么提出一个明显不同的方案,"
    "要么直接询问用户想怎么做。";
// The result of a call whose arguments are not one whole JSON object: it was not run.
inline constexpr std::string_view CUT_TOOL_TEXT =
    "【未执行】这次工具调用的参数不是完整的 JSON "
    "对象(多半是回答在输出上限处被截断了),调用没有执行。请缩短后重试:把长内容分几次写入,"
    "每次少写一些。";
// A task ends after this many answers cut at the output limit with no whole call.
inline constexpr int MAX_CUT_ANSWERS = 2;
inline constexpr std::string_view CUT_TASK_END_TEXT =
    "这个任务没有做完:模型的回答一再在输出上限处被截断,工具调用不完整,"
    "没有执行。可以让它把内容分成几步、每步少写一些,再说「继续」。";
// Added to the reply of a final answer that stopped at the output limit.
inline constexpr std::string_view CUT_ANSWER_NOTE =
    "\n\n(回答达到了模型的输出上限,后面的内容被截断了。)";
inline constexpr std::string_view UPDATE_PLAN_SUMMARY = "更新计划";

// --- Saves of the task's session.
// The "save_failed" event: the placeholder takes the system's error text.
inline constexpr std::string_view SAVE_FAILED_TEMPLATE =
    "会话保存失败: {}。新消息还没写进会话文件,原文件保持不变,下次保存时会重试。";
inline constexpr std::string_view SAVE_RECOVERED_TEXT = "会话已重新保存。";

}  // namespace pv
