#include "tools/tool_definitions.hpp"

#include <initializer_list>
#include <string_view>

namespace pv {
namespace {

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

ToolDef tool(const char* name, const char* description, Json schema) {
  // Json keeps keys in byte order; the ordered copy keeps that order when written.
  return ToolDef{name, description, OrderedJson(schema)};
}

}  // namespace

std::vector<ToolDef> tool_definitions() {
  Json clipboard =
      object_schema({{"action", "string"}, {"text", "string", "write 时要写入的内容"}}, {"action"});
  clipboard["properties"]["action"]["enum"] = {"read", "write"};

  Json step =
      object_schema({{"text", "string", "步骤描述"}, {"status", "string"}}, {"text", "status"});
  step["properties"]["status"]["enum"] = {"pending", "in_progress", "done"};
  Json plan = object_schema({{"steps", "array", "步骤列表"}}, {"steps"});
  plan["properties"]["steps"]["items"] = step;

  std::vector<ToolDef> defs;
  defs.push_back(tool("run_shell",
                      "在 Linux 上执行 shell 命令(bash)。可用于 "
                      "git、安装、构建、查询系统信息等一切命令行操作。危险命令会先征求用户同意。",
                      object_schema({{"command", "string", "要执行的命令"},
                                     {"cwd", "string", "工作目录,默认用户主目录"},
                                     {"timeout_secs", "integer", "超时秒数,默认 60,最大 600"}},
                                    {"command"})));
  defs.push_back(tool("read_file", "读取文本文件内容(带行号)。大文件可用 offset/limit 分页。",
                      object_schema({{"path", "string"},
                                     {"offset", "integer", "起始行(从 0 数)"},
                                     {"limit", "integer", "读多少行,默认 800"}},
                                    {"path"})));
  defs.push_back(
      tool("write_file", "把内容写入文件(新建或整体覆盖)。覆盖已有文件会先征求用户同意。",
           object_schema({{"path", "string"}, {"content", "string"}}, {"path", "content"})));
  defs.push_back(tool(
      "edit_file",
      "精确替换文件中的一段文本(old 必须在文件中唯一出现)。改代码/配置首选这个而不是整文件覆盖。",
      object_schema({{"path", "string"},
                     {"old", "string", "原文(必须唯一)"},
                     {"new", "string", "替换后的内容"}},
                    {"path", "old", "new"})));
  defs.push_back(tool("list_dir", "列出目录内容。",
                      object_schema({{"path", "string", "默认用户主目录"}}, {})));
  defs.push_back(tool("find_files", "按文件名找文件(逐层搜索目录)。",
                      object_schema({{"query", "string", "文件名关键词"},
                                     {"dir", "string", "搜索范围目录,默认主目录"}},
                                    {"query"})));
  defs.push_back(
      tool("search_text", "在目录下的文本文件里搜内容(不区分大小写),返回 文件:行号:内容。",
           object_schema({{"query", "string"}, {"dir", "string", "默认主目录"}}, {"query"})));
  defs.push_back(tool("move_file", "移动/重命名文件或文件夹(会先征求用户同意,不覆盖已有目标)。",
                      object_schema({{"from", "string"}, {"to", "string"}}, {"from", "to"})));
  defs.push_back(tool("trash_path", "把文件/文件夹移入废纸篓(可恢复,会先征求用户同意)。",
                      object_schema({{"path", "string"}}, {"path"})));
  defs.push_back(
      tool("make_dir", "创建目录(含中间层级)。", object_schema({{"path", "string"}}, {"path"})));
  defs.push_back(tool("open_target",
                      "打开网址、文件、文件夹或应用。网址给完整 URL;应用给名字(如 Firefox、微信)。",
                      object_schema({{"target", "string"}}, {"target"})));
  defs.push_back(tool(
      "web_search",
      "联网搜索,返回标题+链接+摘要。需要实时信息(新闻/价格/天气/最新版本)时必须先搜,不许凭记忆编。",
      object_schema({{"query", "string"}}, {"query"})));
  defs.push_back(tool("web_fetch", "抓取网页/接口内容(HTML 会转纯文本)。",
                      object_schema({{"url", "string"}}, {"url"})));
  defs.push_back(tool("screenshot",
                      "截屏并自动 OCR "
                      "提取屏幕上的文字(中英),返回文字内容——即使当前模型不能看图,也能用这个'读屏'"
                      "。可选 region 截指定区域。",
                      object_schema({{"region", "string", "可选,截图区域 \"x,y,宽,高\";不填截全屏"},
                                     {"interactive", "boolean", "可选,true 则让用户手动框选区域"}},
                                    {})));
  defs.push_back(tool("clipboard", "读/写系统剪贴板。", clipboard));
  defs.push_back(
      tool("run_applescript",
           "执行 AppleScript。本机是 Linux,没有 AppleScript,调用只会失败;控制应用和窗口请改用 run_shell。",
           object_schema({{"script", "string"}}, {"script"})));
  defs.push_back(
      tool("update_plan",
           "为多步任务维护一个可见的执行计划。第一次列出所有步骤;之后每完成一步再调用一次,把该步 "
           "status 改 done、下一步改 in_progress。简单一两步任务不必用。",
           plan));
  defs.push_back(
      tool("use_skill",
           "调用一个已启用的技能,获取它的完整专家指令。当任务匹配「可用技能」清单里某条时先调用它,"
           "再按返回的指令发挥。",
           object_schema({{"name", "string", "技能 id 或名字"}}, {"name"})));
  defs.push_back(tool("save_memory", "把用户的长期偏好/重要事实存入记忆(下次对话还记得)。",
                      object_schema({{"fact", "string"}}, {"fact"})));
  return defs;
}

}  // namespace pv
