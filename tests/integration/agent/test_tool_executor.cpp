#include <gtest/gtest.h>

#include <httplib.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/blocking_pool.hpp"
#include "store/data_dir.hpp"
#include "support/testkit.hpp"
#include "tools/tool_executor.hpp"

namespace {

using pv::Json;

bool starts_with(const std::string& s, const std::string& p) {
  return s.rfind(p, 0) == 0;
}

TEST(ExecuteTool, RoutesAndCountsSuccesses) {
  pvtest::TempHome home;
  pvtest::write_file(home.home() + "/note.txt", "第一行\n第二行\n");

  httplib::Server web;
  web.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("<html><body>没有这页</body></html>", "text/html");
  });
  const int port = web.bind_to_any_port("127.0.0.1");
  std::thread serve([&] { web.listen_after_bind(); });
  while (!web.is_running()) std::this_thread::yield();

  struct Case {
    const char* name;
    std::string tool;
    Json args;
    bool ok;
    std::string text_prefix;
  };
  const std::vector<Case> cases = {
      {"synchronous tool", "read_file", {{"path", "~/note.txt"}}, true, ""},
      {"missing argument", "read_file", Json::object(), false, "工具失败: 缺 path"},
      {"plan tool never reaches the executor", "update_plan", Json::object(), false,
       "工具失败: 未知工具: update_plan"},
      {"names are case-sensitive",
       "Read_file",
       {{"path", "~/note.txt"}},
       false,
       "工具失败: 未知工具: Read_file"},
      {"skill lookup without a name", "use_skill", Json::object(), false,
       "工具失败: 没有名为「」的技能,先确认它已安装且名字对得上"},
      {"a failing command is a result",
       "run_shell",
       {{"command", "echo 出错 >&2; exit 3"}},
       true,
       ""},
      {"web page with status 404",
       "web_fetch",
       {{"url", "http://127.0.0.1:" + std::to_string(port) + "/missing"}},
       true,
       ""},
      {"bare MCP prefix is a failed MCP call", "mcp__", Json::object(), false, "MCP 工具名不合法"},
      {"unconfigured MCP server",
       "mcp__nope__echo",
       {{"message", "hi"}},
       false,
       "找不到 MCP server"},
  };
  std::int32_t executed = 0;
  std::int32_t expected_count = 0;
  for (const auto& c : cases) {
    const pv::ToolOutcome out = pv::execute_tool(c.tool, c.args, executed);
    EXPECT_EQ(out.ok, c.ok) << c.name << ": " << out.text;
    EXPECT_FALSE(out.denied) << c.name;
    EXPECT_TRUE(starts_with(out.text, c.text_prefix)) << c.name << ": " << out.text;
    if (c.ok) ++expected_count;
    EXPECT_EQ(executed, expected_count) << c.name;
    if (c.tool == "read_file" && c.ok) {
      EXPECT_NE(out.text.find("第二行"), std::string::npos);
    }
    if (c.tool == "run_shell") {
      EXPECT_NE(out.text.find('3'), std::string::npos) << out.text;
    }
    if (c.tool == "web_fetch") {
      EXPECT_NE(out.text.substr(0, out.text.find('\n')).find("404"), std::string::npos) << out.text;
    }
  }
  web.stop();
  serve.join();
}

TEST(DispatchTool, EveryTableNameReachesItsBody) {
  pvtest::TempHome home;
  // Bodies that would act on the desktop with no arguments are left out; they are reached
  // the same way.
  for (const char* name : {"run_shell", "read_file", "write_file", "edit_file", "make_dir",
                           "move_file", "trash_path", "find_files", "search_text", "save_memory",
                           "open_target", "run_applescript", "use_skill"}) {
    auto r = pv::dispatch_tool(name, Json::object());
    EXPECT_FALSE(r) << name;
    if (!r) {
      EXPECT_FALSE(starts_with(r.error(), "未知工具")) << name << ": " << r.error();
    }
  }
  auto listed = pv::dispatch_tool("list_dir", Json::object());
  EXPECT_TRUE(listed) << (listed ? "" : listed.error());
  auto unknown = pv::dispatch_tool("web_search", Json::object());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "未知工具: web_search");  // run by the executor itself
}

TEST(ExecuteTool, CrashedWorkersBecomeFailureTexts) {
  std::int32_t executed = 0;
  auto crash = [] {
    return pv::run_blocking(
        []() -> pv::Result<std::string> { throw std::runtime_error("栈溢出"); });
  };
  const pv::ToolOutcome tool = pv::job_outcome(crash(), pv::TOOL_CRASH_PREFIX, executed);
  EXPECT_FALSE(tool.ok);
  EXPECT_EQ(tool.text, "工具失败: 工具线程崩溃: 栈溢出");
  const pv::ToolOutcome mcp = pv::job_outcome(crash(), pv::MCP_CRASH_PREFIX, executed);
  EXPECT_EQ(mcp.text, "工具失败: MCP 线程崩溃: 栈溢出");
  EXPECT_EQ(executed, 0);

  const pv::ToolOutcome fine =
      pv::job_outcome(pv::run_blocking([] { return pv::Result<std::string>(std::string("好")); }),
                      pv::TOOL_CRASH_PREFIX, executed);
  EXPECT_TRUE(fine.ok);
  EXPECT_EQ(fine.text, "好");
  EXPECT_EQ(executed, 1);
}

}  // namespace
