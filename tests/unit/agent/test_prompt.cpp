#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "agent/agent_texts.hpp"
#include "agent/prompt.hpp"
#include "base/truncate.hpp"
#include "base/utf8.hpp"
#include "skills/skills.hpp"
#include "store/data_dir.hpp"
#include "support/testkit.hpp"
#include "tool_impls/file_tools.hpp"

namespace {

using pv::Msg;
using pv::PermissionMode;

// The prompt's body as the user sees it, written out in full so that any change of a byte in
// the program's text shows here.
const std::string PROMPT_HEAD =
    "你是皮沃(Pivora),一个运行在用户 Linux 电脑上的全能 AI "
    "助手。你不只是聊天,你能真正动手:执行命令、读写文件、搜索联网、打开应用、控制系统。\n"
    "\n"
    "# 环境\n"
    "- Linux,用户主目录 /home/u,当前时间 2025-03-04 05:06\n"
    "- 你由 DeepSeek 的 deepseek-chat 模型驱动\n";
const std::string PROMPT_RULES =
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
    "表示主目录。优先在用户可见位置(桌面/文稿)产出文件。\n";
const std::string ASK_LINE =
    "- 当前权限=询问:破坏性操作(删除/覆盖/危险命令)会自动弹确认卡给用户点头,其余直接执行。\n";
const std::string PLAN_LINE =
    "- 当前=计划模式:只调查不动手。用只读工具(读文件/列目录/搜索/联网)把情况摸清,最后用 "
    "update_plan "
    "输出一份编号、可执行的完整计划,每步说清要做什么、动到哪些文件。不要尝试任何改动,"
    "改动会被拒绝。用户确认后我会切到执行模式真正落地。\n";

pv::AppConfig deepseek() {
  return pv::AppConfig{"deepseek", "sk-x", "deepseek-chat", "", "DeepSeek"};
}

TEST(SystemPrompt, ExactTextWithAndWithoutSections) {
  struct Case {
    const char* name;
    PermissionMode mode;
    std::string skills;
    std::string memory;
    std::string expected;
  };
  const std::string skills_line = "- 调研(research): 查证事实";
  const std::string memory_text = "# 皮沃记忆\n- 用户叫小明\n";
  const std::vector<Case> cases = {
      {"no sections", PermissionMode::Ask, "", "", PROMPT_HEAD + ASK_LINE + PROMPT_RULES},
      {"blank texts count as none", PermissionMode::Ask, " \n\t", "\n\n  \n",
       PROMPT_HEAD + ASK_LINE + PROMPT_RULES},
      {"skills only", PermissionMode::Ask, skills_line, "",
       PROMPT_HEAD + ASK_LINE + PROMPT_RULES +
           "\n# 可用技能(相关时调用 use_skill(name) 取完整指令再据此发挥)\n" + skills_line + "\n"},
      {"memory kept with its own line break", PermissionMode::Ask, "", memory_text,
       PROMPT_HEAD + ASK_LINE + PROMPT_RULES + "\n# 关于用户的长期记忆\n" + memory_text + "\n"},
      {"both, plan mode", PermissionMode::Plan, skills_line, memory_text,
       PROMPT_HEAD + PLAN_LINE + PROMPT_RULES +
           "\n# 可用技能(相关时调用 use_skill(name) 取完整指令再据此发挥)\n" + skills_line + "\n" +
           "\n# 关于用户的长期记忆\n" + memory_text + "\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pv::system_prompt_text(deepseek(), c.mode, "/home/u", "2025-03-04 05:06", c.skills,
                                     c.memory),
              c.expected)
        << c.name;
  }
}

TEST(SystemPrompt, EveryModeHasItsOwnLine) {
  for (auto mode : pv::ALL_PERMISSION_MODES) {
    const std::string text = pv::system_prompt_text(deepseek(), mode, "/h", "", "", "");
    const std::string line =
        "\n- " + std::string(pv::permission_mode_row(mode).prompt) + "\n\n# 工作纪律\n";
    EXPECT_NE(text.find(line), std::string::npos) << static_cast<int>(mode);
  }
  // An unreadable clock leaves the time empty.
  EXPECT_NE(pv::system_prompt_text(deepseek(), PermissionMode::Ask, "/h", "", "", "")
                .find("用户主目录 /h,当前时间 \n"),
            std::string::npos);
}

TEST(BuildRequestMessages, ReadsMemoryAndSkillsAfresh) {
  pvtest::TempHome home;
  pv::Session session{
      "s1", "t", "", {pv::Msg{"user", "你好", {}, "", {"data:image/png;base64,AA"}}}, {}};

  // A memory file that is not UTF-8 counts as none.
  pvtest::write_file(pv::data_dir() + "/memory.md", "# 皮沃记忆\n- \xff\xfe\n");
  auto msgs = pv::build_request_messages(deepseek(), session, PermissionMode::Auto);
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].role, "system");
  EXPECT_EQ(msgs[0].content.find("关于用户的长期记忆"), std::string::npos);
  EXPECT_EQ(msgs[1], session.msgs[0]);  // copied whole, images included

  pvtest::write_file(pv::data_dir() + "/memory.md", "# 皮沃记忆\n- 喜欢简洁\n");
  msgs = pv::build_request_messages(deepseek(), session, PermissionMode::Auto);
  const std::string& sys = msgs[0].content;
  EXPECT_NE(sys.find("- Linux,用户主目录 " + home.home() + ",当前时间 "), std::string::npos);
  const std::string skills = pv::enabled_skills_prompt();
  ASSERT_FALSE(skills.empty());  // the built-in skills are enabled on a fresh data folder
  const std::string tail = "\n# 可用技能(相关时调用 use_skill(name) 取完整指令再据此发挥)\n" +
                           skills + "\n\n# 关于用户的长期记忆\n# 皮沃记忆\n- 喜欢简洁\n\n";
  ASSERT_GE(sys.size(), tail.size());
  EXPECT_EQ(sys.substr(sys.size() - tail.size()), tail);
}

// However big memory.md has grown (by hand, or before saves were capped), a request carries at
// most the cap of it: whole lines from its start.
TEST(BuildRequestMessages, MemoryIsCarriedUpToItsCap) {
  pvtest::TempHome home;
  const pv::Session session{"s1", "t", "", {pv::Msg{"user", "hi", {}, "", {}}}, {}};
  const std::string file = pv::data_dir() + "/memory.md";
  const auto memory_in_prompt = [&] {
    const std::string sys =
        pv::build_request_messages(deepseek(), session, PermissionMode::Ask)[0].content;
    const std::string head = "\n# 关于用户的长期记忆\n";
    const auto at = sys.find(head);
    return at == std::string::npos ? std::string() : sys.substr(at + head.size());
  };
  const std::string line = "- [2025-01-01 00:00] " + std::string(79, 'x') + "\n";  // 100 bytes
  std::string lines = "# 皮沃记忆\n";
  while (lines.size() + 2 * line.size() <= pv::MEMORY_FILE_MAX_BYTES) lines += line;
  const std::size_t room = pv::MEMORY_FILE_MAX_BYTES - lines.size();
  const std::string text = lines + std::string(room - 1, 'y') + "\n";  // exactly the cap
  pvtest::write_file(file, text);
  EXPECT_TRUE(memory_in_prompt() == text + "\n") << "a file of the cap goes whole";

  // The cap falls inside the last line: that line stays out.
  pvtest::write_file(file, lines + std::string(room + 1, 'y') + "\n" + std::string(1 << 20, 'z'));
  const std::string carried = memory_in_prompt();
  EXPECT_TRUE(carried == lines + "\n") << carried.size() << " bytes carried";
}

// The visible folders are named as this machine has them: the user-dirs file of the home folder
// (or of XDG_CONFIG_HOME), a folder outside home in full, the usual English names without it.
TEST(BuildRequestMessages, NamesTheUsersOwnFolders) {
  pvtest::TempHome home;
  pvtest::TempDir elsewhere;
  struct Case {
    const char* name;
    std::optional<std::string> config_home;  // nullopt: unset
    std::string file;                        // written to <config>/user-dirs.dirs when not empty
    std::string want;
  };
  const Case cases[] = {
      {"no user-dirs file", std::nullopt, "", "(桌面 ~/Desktop、文档 ~/Documents)"},
      {"a Chinese desktop", std::nullopt,
       "XDG_DESKTOP_DIR=\"$HOME/桌面\"\nXDG_DOCUMENTS_DIR=\"$HOME/文档\"\n",
       "(桌面 ~/桌面、文档 ~/文档)"},
      {"XDG_CONFIG_HOME, a folder outside home", elsewhere.path(),
       "XDG_DOCUMENTS_DIR=\"/srv/docs\"\n", "(桌面 ~/Desktop、文档 /srv/docs)"},
  };
  pv::Session session{"s1", "t", "", {pv::Msg{"user", "你好", {}, "", {}}}, {}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pvtest::ScopedEnv env;
    if (c.config_home)
      env.set("XDG_CONFIG_HOME", *c.config_home);
    else
      env.unset("XDG_CONFIG_HOME");
    const std::string config = c.config_home.value_or(home.home() + "/.config");
    std::filesystem::create_directories(config);
    std::filesystem::remove(config + "/user-dirs.dirs");
    if (!c.file.empty()) pvtest::write_file(config + "/user-dirs.dirs", c.file);
    const std::string sys =
        pv::build_request_messages(deepseek(), session, PermissionMode::Ask)[0].content;
    EXPECT_NE(sys.find("优先在用户可见位置" + c.want + "产出文件。"), std::string::npos) << sys;
    EXPECT_EQ(sys.find("桌面/文稿"), std::string::npos);
  }
}

Msg msg(std::string role, std::string content) {
  return Msg{std::move(role), std::move(content), {}, "", {}};
}

std::vector<std::string> contents(const std::vector<Msg>& msgs) {
  std::vector<std::string> out;
  for (const auto& m : msgs) out.push_back(m.content);
  return out;
}

TEST(MessageWindow, BudgetAndLimit) {
  // Empty session: nothing besides the system message.
  EXPECT_TRUE(pv::message_window({}).empty());

  // 200 short messages: the newest 160, minus tool results at the oldest end.
  std::vector<Msg> many;
  for (int i = 0; i < 200; ++i)
    many.push_back(msg(i % 2 ? "assistant" : "user", std::to_string(i)));
  auto w = pv::message_window(many);
  ASSERT_EQ(w.size(), 160u);
  EXPECT_EQ(w.front().content, "40");
  many[40].role = "tool";
  many[41].role = "tool";
  w = pv::message_window(many);
  ASSERT_EQ(w.size(), 158u);
  EXPECT_EQ(w.front().content, "42");

  // A message whose cost is exactly the remaining budget is taken, and ends the walk.
  const std::size_t newest = 1000;
  const std::size_t remaining = pv::CONTEXT_BUDGET - newest - pv::CONTEXT_MSG_OVERHEAD;
  std::vector<Msg> exact{msg("user", "older"),
                         msg("user", std::string(remaining - pv::CONTEXT_MSG_OVERHEAD, 'a')),
                         msg("assistant", std::string(newest, 'b'))};
  EXPECT_EQ(pv::message_window(exact).size(), 2u);
  exact[1].content += "a";  // one byte more does not fit
  w = pv::message_window(exact);
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].content, exact[2].content);

  // The newest message is taken whatever its size.
  std::vector<Msg> huge{msg("user", "a"),
                        msg("assistant", std::string(pv::CONTEXT_BUDGET + 5, 'x'))};
  w = pv::message_window(huge);
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].content.size(), pv::CONTEXT_BUDGET + 5);

  // Tool results further in stay; only the oldest end is trimmed.
  std::vector<Msg> inner{msg("tool", "orphan"), msg("user", "u"), msg("assistant", "a"),
                         msg("tool", "r"), msg("assistant", "done")};
  EXPECT_EQ(contents(pv::message_window(inner)), (std::vector<std::string>{"u", "a", "r", "done"}));
}

TEST(MessageWindow, NeverLeavesTheSystemMessageAlone) {
  Msg call = msg("assistant", "");
  call.tool_calls = {{"c1", "read_file", "{}"}, {"c2", "read_file", "{}"}};
  Msg r1 = msg("tool", std::string(150000, 'x'));
  r1.tool_call_id = "c1";
  Msg r2 = msg("tool", std::string(150000, 'y'));
  r2.tool_call_id = "c2";
  const std::vector<Msg> session{msg("user", "早先的问题"),
                                 msg("assistant", "早先的回答"),
                                 msg("user", "读两个大文件"),
                                 call,
                                 r1,
                                 r2};

  const auto w = pv::message_window(session);
  ASSERT_EQ(w.size(), 4u);
  EXPECT_EQ(w[0].content, "读两个大文件");
  EXPECT_EQ(w[1], call);
  EXPECT_EQ(w[2].tool_call_id, "c1");
  EXPECT_EQ(w[3].tool_call_id, "c2");
  // The two results share 60,000 characters.
  EXPECT_EQ(w[2].content, pv::truncate_middle(r1.content, 30000));
  EXPECT_EQ(w[3].content, pv::truncate_middle(r2.content, 30000));
  EXPECT_EQ(pv::utf8_count(w[2].content), 30000u + pv::utf8_count(pv::TRUNCATION_MARKER));
  EXPECT_EQ(w[2].content.substr(0, 100), std::string(100, 'x'));

  // A single huge tool result as the newest message: the same fallback, one result.
  const std::vector<Msg> single{msg("user", "读"),
                                [] {
                                  Msg c = msg("assistant", "");
                                  c.tool_calls = {{"c9", "read_file", "{}"}};
                                  return c;
                                }(),
                                [] {
                                  Msg r = msg("tool", std::string(300000, 'z'));
                                  r.tool_call_id = "c9";
                                  return r;
                                }()};
  const auto w1 = pv::message_window(single);
  ASSERT_EQ(w1.size(), 3u);
  EXPECT_EQ(w1[2].content, pv::truncate_middle(single[2].content, 60000));

  // Of several steps after the user message, the newest is sent, with its own results.
  Msg later = msg("assistant", "");
  later.tool_calls = {{"c3", "read_file", "{}"}};
  Msg r3 = msg("tool", std::string(300000, 'w'));
  r3.tool_call_id = "c3";
  std::vector<Msg> steps = session;
  steps.push_back(later);
  steps.push_back(r3);
  const auto w2 = pv::message_window(steps);
  ASSERT_EQ(w2.size(), 3u);
  EXPECT_EQ(w2[0].content, "读两个大文件");
  EXPECT_EQ(w2[1], later);
  EXPECT_EQ(w2[2].tool_call_id, "c3");
}

}  // namespace
