#include "tools/tool_table.hpp"

#include <algorithm>
#include <initializer_list>
#include <vector>

#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "skills/skill_commands.hpp"
#include "tool_impls/file_tools.hpp"
#include "tool_impls/paths.hpp"
#include "tool_impls/process_tools.hpp"
#include "tool_impls/search_tools.hpp"
#include "tool_impls/web_tools.hpp"
#include "tools/call_view.hpp"
#include "tools/tool_labels.hpp"

namespace pv {
namespace {

// --- schemas ---

struct Arg {
  const char* key;
  const char* type;
  const char* description = nullptr;  // none when null
};

Json arg_schema(const Arg& a) {
  Json s = {{"type", a.type}};
  if (a.description != nullptr) s["description"] = a.description;
  return s;
}

// An object schema; `required` empty means no "required" member at all.
Json object_schema(std::initializer_list<Arg> args, std::initializer_list<const char*> required) {
  Json props = Json::object();
  for (const auto& a : args) props[a.key] = arg_schema(a);
  Json s = {{"type", "object"}, {"properties", props}};
  if (required.size() > 0)
    s["required"] = Json(std::vector<std::string>(required.begin(), required.end()));
  return s;
}

Json clipboard_schema() {
  Json s =
      object_schema({{"action", "string"}, {"text", "string", "write 时要写入的内容"}}, {"action"});
  s["properties"]["action"]["enum"] = {"read", "write"};
  return s;
}

Json plan_schema() {
  Json step =
      object_schema({{"text", "string", "步骤描述"}, {"status", "string"}}, {"text", "status"});
  step["properties"]["status"]["enum"] = {"pending", "in_progress", "done"};
  Json plan = object_schema({{"steps", "array", "步骤列表"}}, {"steps"});
  plan["properties"]["steps"]["items"] = step;
  return plan;
}

// --- bodies ---

template <Result<std::string> (*F)(const Json&)>
Result<std::string> args_only(const Json& args, const ToolRun&) {
  return F(args);
}

// A file tool that writes: the mode tells where it judges a link's target.
template <Result<std::string> (*F)(const Json&, PermissionMode)>
Result<std::string> with_mode(const Json& args, const ToolRun& run) {
  return F(args, run.mode);
}

Result<std::string> shell_body(const Json& args, const ToolRun& run) {
  return run_shell(args, run.mode, run.user_confirmed);
}

Result<std::string> open_body(const Json& args, const ToolRun& run) {
  return open_target(args, call_consented(run.mode, run.user_confirmed));
}

Result<std::string> use_skill(const Json& args, const ToolRun&) {
  std::string name;
  if (args.is_object()) {
    auto it = args.find("name");
    if (it != args.end() && it->is_string()) name = it->get<std::string>();
  }
  return find_skill(name);
}

// --- texts ---

constexpr std::string_view ELLIPSIS = "…";
constexpr std::string_view ARROW = " → ";

// At most n characters; a longer text keeps its first n and gets "…".
std::string shorten(std::string_view s, std::size_t n) {
  if (utf8_count(s) <= n) return std::string(s);
  return std::string(utf8_first(s, n)) + std::string(ELLIPSIS);
}

std::string text_or(const Json& args, std::string_view key, std::string_view absent) {
  auto v = arg_text(args, key);
  return v ? std::move(*v) : std::string(absent);
}

std::string move_text(const Json& args) {
  return "移动: " + text_or(args, "from", "?") + std::string(ARROW) + text_or(args, "to", "?");
}

std::optional<std::string> shell_confirm(const CallView& view) {
  if (!view.command_may_write()) return std::nullopt;
  // What renders as nothing is shown, and a long command keeps its first and last words: the
  // end of a line is where a removal hides.
  return "执行命令: " + shorten_keeping_ends(visible_text(view.command(), false), 120);
}

// Only an overwrite asks; the path is shown resolved.
std::optional<std::string> write_confirm(const CallView& view) {
  const std::string target = resolve_path(view.text("path").value_or(""));
  if (!view.exists(target)) return std::nullopt;
  return "覆盖已有文件: " + target;
}

// --- path arguments ---

constexpr PathArg WRITTEN_PATH[] = {{.key = "path", .written = true}};
constexpr PathArg CWD_ARG[] = {{.key = "cwd"}};
constexpr PathArg DIR_ARG[] = {{.key = "dir"}};
constexpr PathArg MOVED_PATHS[] = {{.key = "from", .written = true, .carried = true},
                                   {.key = "to", .written = true}};
constexpr PathArg TRASHED_PATH[] = {{.key = "path", .carried = true}};

constexpr BuiltinTool TOOLS[] = {
    {.name = "run_shell",
     .description = "在 Linux 上执行 shell 命令(bash)。可用于 "
                    "git、安装、构建、查询系统信息等一切命令行操作。危险命令会先征求用户同意。",
     .schema =
         [] {
           return object_schema({{"command", "string", "要执行的命令"},
                                 {"cwd", "string", "工作目录,默认用户主目录"},
                                 {"timeout_secs", "integer", "超时秒数,默认 60,最大 600"}},
                                {"command"});
         },
     .body = shell_body,
     .risk = WRITES_CONFIRMED,
     .paths = CWD_ARG,
     .check = ArgCheck::ShellCommand,
     .summary =
         [](const Json& a) {
           return "执行: " + shorten(visible_text(text_or(a, "command", "?"), false), 80);
         },
     .confirm = shell_confirm},
    {.name = "read_file",
     .description = "读取文本文件内容(带行号)。大文件可用 offset/limit 分页。",
     .schema =
         [] {
           return object_schema({{"path", "string"},
                                 {"offset", "integer", "起始行(从 0 数)"},
                                 {"limit", "integer", "读多少行,默认 800"}},
                                {"path"});
         },
     .body = args_only<read_file>,
     .risk = READS,
     .summary = [](const Json& a) { return "读取: " + text_or(a, "path", "?"); }},
    {.name = "write_file",
     .description = "把内容写入文件(新建或整体覆盖)。覆盖已有文件会先征求用户同意。",
     .schema =
         [] {
           return object_schema({{"path", "string"}, {"content", "string"}}, {"path", "content"});
         },
     .body = with_mode<write_file>,
     .risk = WRITES,
     .accept_edits = true,
     .paths = WRITTEN_PATH,
     .outputs = OutputKind::FileWritten,
     .summary = [](const Json& a) { return "写入: " + text_or(a, "path", "?"); },
     .confirm = write_confirm},
    {.name = "edit_file",
     .description = "精确替换文件中的一段文本(old "
                    "必须在文件中唯一出现)。改代码/配置首选这个而不是整文件覆盖。",
     .schema =
         [] {
           return object_schema({{"path", "string"},
                                 {"old", "string", "原文(必须唯一)"},
                                 {"new", "string", "替换后的内容"}},
                                {"path", "old", "new"});
         },
     .body = with_mode<edit_file>,
     .risk = WRITES,
     .accept_edits = true,
     .paths = WRITTEN_PATH,
     .outputs = OutputKind::FileWritten,
     .summary = [](const Json& a) { return "编辑: " + text_or(a, "path", "?"); }},
    {.name = "list_dir",
     .description = "列出目录内容。",
     .schema =
         [] {
           return object_schema({{"path", "string", "默认用户主目录"}}, {});
         },
     .body = args_only<list_dir>,
     .risk = READS,
     .config_unguarded = "it shows names, never what a file holds",
     .summary = [](const Json& a) { return "浏览: " + text_or(a, "path", "~"); }},
    {.name = "find_files",
     .description = "按文件名找文件(逐层搜索目录)。",
     .schema =
         [] {
           return object_schema(
               {{"query", "string", "文件名关键词"}, {"dir", "string", "搜索范围目录,默认主目录"}},
               {"query"});
         },
     .body = args_only<find_files>,
     .risk = READS,
     .paths = DIR_ARG,
     .config_unguarded = "it matches names and never opens a file",
     .summary = [](const Json& a) { return "找文件: " + text_or(a, "query", "?"); }},
    {.name = "search_text",
     .description = "在目录下的文本文件里搜内容(不区分大小写),返回 文件:行号:内容。",
     .schema =
         [] {
           return object_schema({{"query", "string"}, {"dir", "string", "默认主目录"}}, {"query"});
         },
     .body = args_only<search_text>,
     .risk = READS,
     .paths = DIR_ARG,
     .config_unguarded = "its walk skips the key and token files itself (OwnData)",
     .summary = [](const Json& a) { return "搜内容: " + text_or(a, "query", "?"); }},
    {.name = "move_file",
     .description = "移动/重命名文件或文件夹(会先征求用户同意,不覆盖已有目标)。",
     .schema =
         [] {
           return object_schema({{"from", "string"}, {"to", "string"}}, {"from", "to"});
         },
     .body = with_mode<move_file>,
     .risk = WRITES_CONFIRMED,
     .paths = MOVED_PATHS,
     .summary = move_text,
     .confirm = [](const CallView& v) -> std::optional<std::string> {
       return move_text(v.args());
     }},
    {.name = "trash_path",
     .description = "把文件/文件夹移入废纸篓(可恢复,会先征求用户同意)。",
     .schema =
         [] {
           return object_schema({{"path", "string"}}, {"path"});
         },
     .body = with_mode<trash_path>,
     .risk = WRITES_CONFIRMED,
     .paths = TRASHED_PATH,
     .summary = [](const Json& a) { return "删除: " + text_or(a, "path", "?"); },
     .confirm = [](const CallView& v) -> std::optional<std::string> {
       return "移入废纸篓: " + text_or(v.args(), "path", "?");
     }},
    {.name = "make_dir",
     .description = "创建目录(含中间层级)。",
     .schema =
         [] {
           return object_schema({{"path", "string"}}, {"path"});
         },
     .body = with_mode<make_dir>,
     .risk = WRITES,
     .accept_edits = true,
     .paths = WRITTEN_PATH,
     .summary = [](const Json& a) { return "建目录: " + text_or(a, "path", "?"); }},
    {.name = "open_target",
     .description = "打开网址、文件、文件夹或应用。网址给完整 URL;应用给名字(如 Firefox、微信)。",
     .schema =
         [] {
           return object_schema({{"target", "string"}}, {"target"});
         },
     .body = open_body,
     .risk = WRITES,
     // A file it opens is shown to the user, not to the model.
     .paths = NO_PATHS,
     .summary = [](const Json& a) { return "打开: " + text_or(a, "target", "?"); },
     // An application that only the user's own folders know may have been planted there: the
     // user confirms its launch.
     .confirm = [](const CallView& v) -> std::optional<std::string> {
       const auto entry = user_only_desktop_entry(text_or(v.args(), "target", ""));
       if (!entry) return std::nullopt;
       return "启动用户文件夹里的应用: " + *entry;
     }},
    {.name = "web_search",
     .description = "联网搜索,返回标题+链接+摘要。需要实时信息(新闻/价格/天气/"
                    "最新版本)时必须先搜,不许凭记忆编。",
     .schema =
         [] {
           return object_schema({{"query", "string"}}, {"query"});
         },
     .runs = ToolRuns::OnCaller,
     .body = args_only<web_search>,
     .risk = READS,
     .paths = NO_PATHS,
     .outputs = OutputKind::Web,
     .summary = [](const Json& a) { return "搜索: " + text_or(a, "query", "?"); }},
    {.name = "web_fetch",
     .description = "抓取网页/接口内容(HTML 会转纯文本)。",
     .schema =
         [] {
           return object_schema({{"url", "string"}}, {"url"});
         },
     .runs = ToolRuns::OnCaller,
     .body = args_only<web_fetch>,
     .risk = READS,
     .paths = NO_PATHS,
     .outputs = OutputKind::Web,
     .summary = [](const Json& a) { return "抓取: " + text_or(a, "url", "?"); }},
    {.name = "screenshot",
     .description = "截屏并自动 OCR "
                    "提取屏幕上的文字(中英),返回文字内容——即使当前模型不能看图,也能用这个'读屏'"
                    "。可选 region 截指定区域。",
     .schema =
         [] {
           return object_schema({{"region", "string", "可选,截图区域 \"x,y,宽,高\";不填截全屏"},
                                 {"interactive", "boolean", "可选,true 则让用户手动框选区域"}},
                                {});
         },
     .body = args_only<screenshot>,
     .risk = READS,
     .paths = NO_PATHS,
     .outputs = OutputKind::Screenshot,
     .summary = [](const Json&) { return std::string("截屏"); }},
    {.name = "clipboard",
     .description = "读/写系统剪贴板。",
     .schema = clipboard_schema,
     .body = args_only<clipboard>,
     .risk = READS,  // plan mode refuses a write all the same
     .paths = NO_PATHS,
     .check = ArgCheck::ClipboardWrite,
     .summary = [](const Json& a) { return "剪贴板: " + text_or(a, "action", "read"); }},
    {.name = "run_applescript",
     .description =
         "执行 AppleScript。本机是 Linux,没有 AppleScript,调用只会失败;控制应用和窗口请改用 "
         "run_shell。",
     .schema =
         [] {
           return object_schema({{"script", "string"}}, {"script"});
         },
     .body = args_only<run_applescript>,
     .risk = WRITES_CONFIRMED,
     .paths = NO_PATHS,
     .summary = [](const Json&) { return std::string("AppleScript"); },
     .confirm = [](const CallView& v) -> std::optional<std::string> {
       return "执行 AppleScript: " + shorten(text_or(v.args(), "script", "?"), 120);
     }},
    {.name = "update_plan",
     .description = "为多步任务维护一个可见的执行计划。第一次列出所有步骤;之后每完成一步再调用一次,"
                    "把该步 status 改 done、下一步改 in_progress。简单一两步任务不必用。",
     .schema = plan_schema,
     .runs = ToolRuns::InAgent,
     .risk = READS,
     .paths = NO_PATHS,
     .guarded = false,
     .summary = [](const Json&) { return std::string("更新计划"); }},
    {.name = "use_skill",
     .description =
         "调用一个已启用的技能,获取它的完整专家指令。当任务匹配「可用技能」清单里某条时先调用"
         "它,再按返回的指令发挥。",
     .schema =
         [] {
           return object_schema({{"name", "string", "技能 id 或名字"}}, {"name"});
         },
     .body = use_skill,
     .risk = READS,
     .paths = NO_PATHS,
     .summary = [](const Json& a) { return "调用技能: " + text_or(a, "name", "?"); }},
    {.name = "save_memory",
     .description = "把用户的长期偏好/重要事实存入记忆(下次对话还记得)。",
     .schema =
         [] {
           return object_schema({{"fact", "string"}}, {"fact"});
         },
     .body = args_only<save_memory>,
     .risk = WRITES,
     .paths = NO_PATHS,
     .guarded = false,
     .summary = [](const Json& a) { return "记住: " + shorten(text_or(a, "fact", "?"), 60); }},
};

}  // namespace

std::span<const BuiltinTool> builtin_tools() {
  return TOOLS;
}

const BuiltinTool* find_builtin_tool(std::string_view name) {
  for (const auto& t : TOOLS)
    if (t.name == name) return &t;
  return nullptr;
}

std::span<const std::string_view> builtin_path_keys() {
  static const std::vector<std::string_view> keys = [] {
    std::vector<std::string_view> out;
    for (const auto& t : TOOLS)
      for (const PathArg& p : t.paths)
        if (std::find(out.begin(), out.end(), p.key) == out.end()) out.push_back(p.key);
    return out;
  }();
  return keys;
}

}  // namespace pv
