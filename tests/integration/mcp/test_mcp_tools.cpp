// MCP tools for the agent against real servers: the reference servers from the npm registry
// and the odd test server for paging, names, retries, trust and stops during a call.

#include <algorithm>
#include <future>
#include <optional>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "fakes/mcp_servers.hpp"
#include "mcp/mcp_commands.hpp"
#include "mcp/mcp_config.hpp"
#include "mcp/mcp_connection.hpp"
#include "mcp/mcp_tools.hpp"
#include "store/data_dir.hpp"
#include "tools/tool_executor.hpp"

namespace pv {
namespace {

using pvtest::McpServersTest;
using pvtest::ScopedReplyWait;
using namespace std::chrono_literals;

const Json* find_def(const std::vector<Json>& defs, const std::string& name) {
  for (const Json& d : defs) {
    if (d["function"]["name"] == name) return &d;
  }
  return nullptr;
}

std::vector<std::string> def_names(const std::vector<Json>& defs) {
  std::vector<std::string> names;
  for (const Json& d : defs) names.push_back(d["function"]["name"].get<std::string>());
  return names;
}

std::string call_text(const std::string& name, const Json& arguments) {
  return call_mcp_tool(name, arguments).text;
}

Json tool(const std::string& name) {
  return Json{{"inputSchema", {{"type", "object"}}}, {"name", name}};
}

class McpToolsTest : public McpServersTest {
 protected:
  // Waits out a start of the server too.
  bool wait_for_request(const std::string& server, const std::string& method) const {
    const auto deadline = std::chrono::steady_clock::now() + pvtest::MCP_START_LIMIT;
    while (odd_requests(server, method).empty()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
};

TEST_F(McpToolsTest, EverythingServerToolsAreOfferedAndCalled) {
  pvtest::write_mcp_servers({everything_entry("everything")});
  const std::vector<Json> defs = mcp_tool_definitions();
  const Json* echo = find_def(defs, "mcp__everything__echo");
  ASSERT_NE(echo, nullptr) << json_dump(Json(defs));
  EXPECT_EQ((*echo)["type"], "function");
  EXPECT_EQ((*echo)["function"]["description"],
            "[外部 MCP:everything trust=ask] Echoes back the input string");
  EXPECT_EQ((*echo)["function"]["parameters"]["type"], "object");
  EXPECT_TRUE((*echo)["function"]["parameters"]["properties"].contains("message"));
  for (const Json& d : defs) EXPECT_LE(d["function"]["name"].get<std::string>().size(), 64u);

  EXPECT_EQ(call_text("mcp__everything__echo", {{"message", "你好 MCP"}}),
            "MCP 结果(status=ok;server=everything;tool=echo):\nEcho: 你好 MCP");
  EXPECT_EQ(call_text("mcp__everything__get-sum", {{"a", 2}, {"b", 40}}),
            "MCP 结果(status=ok;server=everything;tool=get-sum):\nThe sum of 2 and 40 is 42.");
  // A tool that fails gives its own error text with the status "error", without a retry.
  const std::string failed = call_text("mcp__everything__get-sum", {{"a", "x"}});
  EXPECT_TRUE(
      failed.starts_with("MCP 结果(status=error;server=everything;tool=get-sum):\n"
                         "MCP error -32602: Input validation error"))
      << failed;
  EXPECT_EQ(
      call_text("mcp__everything__trigger-long-running-operation", {{"duration", 1}, {"steps", 2}}),
      "MCP 结果(status=ok;server=everything;tool=trigger-long-running-operation):\n"
      "Long running operation completed. Duration: 1 seconds, Steps: 2.");
  // One process served everything, and nothing was retried.
  EXPECT_EQ(pvtest::read_mcp_pids().size(), 1u);
  EXPECT_TRUE(pvtest::mcp_log_events("mcp_tool_call_failed").empty());
}

TEST_F(McpToolsTest, FilesystemServerReadsAFileOfItsFolder) {
  pvtest::TempDir folder;
  pvtest::write_file(folder / "note.txt", "第一行\nsecond line");
  pvtest::write_mcp_servers({pvtest::mcp_entry(
      "fs", node, {pvtest::mcp_package_script("server-filesystem"), folder.path()})});
  const std::vector<Json> defs = mcp_tool_definitions();
  ASSERT_NE(find_def(defs, "mcp__fs__read_text_file"), nullptr) << json_dump(Json(defs));
  ASSERT_NE(find_def(defs, "mcp__fs__list_directory"), nullptr);
  EXPECT_EQ(call_text("mcp__fs__read_text_file", {{"path", folder / "note.txt"}}),
            "MCP 结果(status=ok;server=fs;tool=read_text_file):\n第一行\nsecond line");
  const std::string outside = call_text("mcp__fs__read_text_file", {{"path", "/etc/hostname"}});
  EXPECT_TRUE(outside.starts_with("MCP 结果(status=error;server=fs;tool=read_text_file):\n"))
      << outside;
}

TEST_F(McpToolsTest, MemoryServerGetsTheConfiguredEnvironment) {
  const std::string memory_file = home.home() + "/memory-graph.jsonl";
  pvtest::write_mcp_servers(
      {pvtest::mcp_entry("memory", node, {pvtest::mcp_package_script("server-memory")}, "trusted",
                         {{"MEMORY_FILE_PATH", memory_file}})});
  const std::string out = call_text(
      "mcp__memory__create_entities",
      {{"entities",
        {{{"entityType", "person"}, {"name", "Zhang San"}, {"observations", {"likes tea"}}}}}});
  EXPECT_TRUE(out.starts_with("MCP 结果(status=ok;server=memory;tool=create_entities):\n")) << out;
  ASSERT_TRUE(pvtest::exists(memory_file));
  EXPECT_NE(pvtest::read_file(memory_file).find("Zhang San"), std::string::npos);
}

TEST_F(McpToolsTest, TrustDecidesWhatIsOfferedAndRun) {
  pvtest::write_mcp_servers({
      odd_entry("denied", Json::object(), "deny"),
      odd_entry("trusted", Json::object(), "trusted"),
      odd_entry("asked", Json::object(), "ask"),
  });
  const std::vector<Json> defs = mcp_tool_definitions();
  EXPECT_EQ(def_names(defs), (std::vector<std::string>{"mcp__trusted__echo", "mcp__asked__echo"}));
  EXPECT_EQ(defs[0]["function"]["description"], "[外部 MCP:trusted trust=trusted] 外部 MCP 工具");
  EXPECT_EQ(defs[1]["function"]["description"], "[外部 MCP:asked trust=ask] 外部 MCP 工具");
  EXPECT_EQ(mcp_trust_of("mcp__denied__echo"), "deny");
  EXPECT_EQ(mcp_trust_of("mcp__trusted__echo"), "trusted");
  EXPECT_EQ(mcp_trust_of("mcp__asked__echo"), "ask");

  EXPECT_EQ(call_text("mcp__denied__echo", Json::object()),
            "MCP server「denied」被设为拒绝,不执行。");
  EXPECT_TRUE(call_text("mcp__trusted__echo", Json::object())
                  .starts_with("MCP 结果(status=ok;server=trusted;tool=echo)"));
  // The denied server was never started.
  EXPECT_TRUE(odd_requests("denied").empty());
  EXPECT_EQ(pvtest::read_mcp_pids().size(), 2u);

  EXPECT_EQ(call_text("mcp_denied__echo", Json::object()), "MCP 工具名不合法:mcp_denied__echo");
  EXPECT_EQ(call_text("mcp__gone__echo", Json::object()), "找不到 MCP server:gone(可能已被删除)");
}

TEST_F(McpToolsTest, ServerThatCannotStartContributesNothingAndIsLogged) {
  const std::string long_name(50, 'x');
  pvtest::write_mcp_servers({
      pvtest::mcp_entry("broken", "/nonexistent/mcp-server", {}),
      odd_entry(long_name, Json::object()),
      odd_entry("fine", Json::object()),
  });
  EXPECT_EQ(def_names(mcp_tool_definitions()), (std::vector<std::string>{"mcp__fine__echo"}));
  const std::vector<Json> unavailable = pvtest::mcp_log_events("mcp_server_unavailable");
  ASSERT_EQ(unavailable.size(), 2u);
  EXPECT_EQ(unavailable[0]["server"], "broken");
  EXPECT_TRUE(unavailable[0]["error"].get<std::string>().starts_with("spawn failed:"));
  // "mcp__" + a 50-character id + "__" leaves too little of 64 characters for tool names.
  EXPECT_EQ(unavailable[1]["server"], long_name);
  EXPECT_NE(unavailable[1]["error"].get<std::string>().find("too long"), std::string::npos);
  EXPECT_TRUE(odd_requests(long_name).empty());

  // Its failed start is remembered: the call does not try again, and says so.
  const std::string out = call_text("mcp__broken__x", Json::object());
  EXPECT_TRUE(out.starts_with("MCP 工具失败:server=broken;tool=x;error=启动失败,")) << out;
  EXPECT_NE(out.find(" 秒内不再重试:spawn failed:"), std::string::npos) << out;
  const std::vector<Json> failed = pvtest::mcp_log_events("mcp_tool_call_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["tool"], "x");
}

TEST_F(McpToolsTest, ToolsListPagesFollowTheCursorAsGiven) {
  struct Case {
    const char* name;
    Json pages;
    std::vector<std::string> tools;
    std::vector<Json> params;
    bool cut = false;
  };
  const Json again = {{"nextCursor", "again"}};
  const std::vector<Case> cases = {
      {"empty",
       {{{"tools", {tool("a")}}, {"nextCursor", ""}}, {{"tools", {tool("b")}}}},
       {"a", "b"},
       {Json::object(), {{"cursor", ""}}}},
      {"opaque",
       {{{"tools", {tool("a")}}, {"nextCursor", "c2/☃=="}},
        {{"tools", {tool("b")}}, {"nextCursor", nullptr}}},
       {"a", "b"},
       {Json::object(), {{"cursor", "c2/☃=="}}}},
      // A server that always offers a cursor is asked four times; what came stands.
      {"repeat",
       {{{"tools", {tool("t1")}}, {"nextCursor", "again"}},
        {{"tools", {tool("t2")}}, {"nextCursor", "again"}},
        {{"tools", {tool("t3")}}, {"nextCursor", "again"}},
        {{"tools", {tool("t4")}}, {"nextCursor", "again"}},
        {{"tools", {tool("t5")}}}},
       {"t1", "t2", "t3", "t4"},
       {Json::object(), {{"cursor", "again"}}, {{"cursor", "again"}}, {{"cursor", "again"}}},
       true},
      // A page without a "tools" array adds nothing.
      {"notools",
       {{{"tools", "none"}, {"nextCursor", "x"}}, {{"tools", {tool("z")}}}},
       {"z"},
       {Json::object(), {{"cursor", "x"}}}},
  };
  std::vector<Json> entries;
  for (const Case& c : cases) entries.push_back(odd_entry(c.name, {{"pages", c.pages}}));
  pvtest::write_mcp_servers(entries);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json result = test_mcp_server(c.name);
    ASSERT_EQ(result["ok"], true) << json_dump(result);
    EXPECT_EQ(result["tools"], Json(c.tools));
    EXPECT_EQ(result["tool_count"], c.tools.size());
    // A list cut at the page cap says so, in the test and (once) in the log.
    EXPECT_EQ(result.value("note", ""),
              c.cut ? "工具列表只读了前 4 页,服务器还有更多工具没有列出" : "");
    std::size_t cut_lines = 0;
    for (const Json& e : pvtest::mcp_log_events("mcp_tools_list_cut"))
      cut_lines += e["server"] == c.name;
    EXPECT_EQ(cut_lines, c.cut ? 1u : 0u);
    // The second listing comes from the cache.
    EXPECT_EQ(test_mcp_server(c.name), result);
    std::vector<Json> sent;
    for (const Json& r : odd_requests(c.name, "tools/list")) sent.push_back(r["params"]);
    EXPECT_EQ(sent, c.params);
  }
}

TEST_F(McpToolsTest, FailedPageCachesNothingAndListsAgainOnAFreshServer) {
  pvtest::write_mcp_servers({odd_entry(
      "odd", {{"pages", {{{"tools", {tool("a")}}, {"nextCursor", "p2"}}, {{"hang", true}}}}})});
  // The wait covers the first page of each fresh server too, which must come in time.
  ScopedReplyWait wait(4000ms);
  const Json result = test_mcp_server("odd");
  EXPECT_EQ(result, (Json{{"error", "tools/list timed out"}, {"name", "odd"}, {"ok", false}}));
  // Stopped after the first time-out, listed from the first page on a second process.
  EXPECT_EQ(pvtest::read_mcp_pids().size(), 2u);
  std::vector<Json> sent;
  for (const Json& r : odd_requests("odd", "tools/list")) sent.push_back(r["params"]);
  EXPECT_EQ(sent, (std::vector<Json>{
                      Json::object(), {{"cursor", "p2"}}, Json::object(), {{"cursor", "p2"}}}));
  MutexLock lk(MCP_SERVERS().lock);
  EXPECT_TRUE(MCP_SERVERS().servers.empty());
}

TEST_F(McpToolsTest, ExportedNamesMapBackToTheListedNames) {
  const std::string long_tool =
      "a_very_long_tool_name_that_goes_on_and_on_beyond_the_limit_of_names";
  Json tools = {
      {{"name", "read.file"}, {"description", ""}, {"inputSchema", Json::array()}},
      {{"name", "读文件"}, {"inputSchema", {{"type", "object"}, {"required", {"path"}}}}},
      {{"name", ""}},
      {{"name", 5}},
      {{"description", "no name"}},
      // Gives the exported name of read.file again: left out.
      {{"name", "read_file"}},
      {{"name", long_tool}},
  };
  pvtest::write_mcp_servers({odd_entry("fs", {{"pages", {{{"tools", tools}}}}})});
  const std::vector<Json> defs = mcp_tool_definitions();
  const std::string long_exported = mcp_exported_name("fs", long_tool);
  EXPECT_EQ(def_names(defs), (std::vector<std::string>{"mcp__fs__read_file", "mcp__fs_____",
                                                       "mcp__fs__tool", long_exported}));
  EXPECT_EQ(long_exported.size(), 64u);
  EXPECT_EQ(defs[0]["function"]["description"], "[外部 MCP:fs trust=ask] ");
  EXPECT_EQ(defs[0]["function"]["parameters"],
            (Json{{"properties", Json::object()}, {"type", "object"}}));
  EXPECT_EQ(defs[1]["function"]["parameters"], tools[1]["inputSchema"]);
  const std::vector<Json> skipped = pvtest::mcp_log_events("mcp_tool_skipped");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0]["tool"], "read_file");
  EXPECT_EQ(skipped[0]["server"], "fs");

  // Every exported name reaches the server as the name it listed, also after a restart.
  struct Case {
    std::string exported, listed;
  };
  const Case cases[] = {{"mcp__fs__read_file", "read.file"},
                        {"mcp__fs_____", "读文件"},
                        {"mcp__fs__tool", ""},
                        {long_exported, long_tool}};
  for (bool restarted : {false, true}) {
    if (restarted) stop_mcp_server("fs");
    for (const Case& c : cases) {
      SCOPED_TRACE(c.exported);
      EXPECT_EQ(call_text(c.exported, {{"k", 1}}),
                "MCP 结果(status=ok;server=fs;tool=" + c.exported.substr(9) +
                    "):\n{\"name\":" + json_quote(c.listed) + R"(,"arguments":{"k":1}})");
    }
  }
  // After the restart the first call listed the tools before calling.
  std::vector<std::string> methods;
  for (const Json& r : odd_requests("fs")) {
    if (r.contains("id")) methods.push_back(r["method"].get<std::string>());
  }
  ASSERT_GE(methods.size(), 8u);
  EXPECT_EQ(std::count(methods.begin(), methods.end(), "tools/list"), 2);
  const std::vector<std::string> second_start(methods.begin() + 1 + 1 + 4,
                                              methods.begin() + 1 + 1 + 4 + 3);
  EXPECT_EQ(second_start, (std::vector<std::string>{"initialize", "tools/list", "tools/call"}));
}

TEST_F(McpToolsTest, EntriesSharingAnIdOfferEachNameOnceAndCallsGoToTheFirst) {
  pvtest::write_mcp_servers(
      {odd_entry("Same", Json::object(), "trusted"), odd_entry("same", Json::object())});
  EXPECT_EQ(def_names(mcp_tool_definitions()), (std::vector<std::string>{"mcp__same__echo"}));
  const std::vector<Json> skipped = pvtest::mcp_log_events("mcp_tool_skipped");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0]["server"], "same");
  EXPECT_TRUE(call_text("mcp__same__echo", Json::object())
                  .starts_with("MCP 结果(status=ok;server=Same;tool=echo)"));
}

TEST_F(McpToolsTest, CallResultsAreRenderedForTheModel) {
  // Results the server library would refuse to send are written as raw lines.
  const auto raw = [](const Json& result) {
    return Json{{"raw", R"({"id":ID,"jsonrpc":"2.0","result":)" + json_dump(result) + "}"}};
  };
  const Json calls = {
      {"failing",
       {{"result",
         {{"isError", true},
          {"content", {{{"type", "text"}, {"text", "a"}}, {{"type", "text"}, {"text", "b"}}}}}}}},
      {"stringly", raw({{"isError", "true"}, {"content", {{{"type", "text"}, {"text", "x"}}}}})},
      {"empty", raw({{"content", Json::array()}, {"extra", 1}})},
      {"image", raw({{"content",
                      {{{"type", "image"}, {"data", "AA=="}, {"mimeType", "image/png"}},
                       "bare",
                       {{"type", "text"}, {"text", "t"}}}}})},
      {"number", raw(Json(7))},
  };
  pvtest::write_mcp_servers({odd_entry("r", {{"calls", calls}})});
  // A result with "isError" is a failed call for the task (its page and trace), in the text
  // the model gets unchanged; the tool executor counts only the calls that succeeded.
  std::int32_t executed = 0;
  const ToolOutcome failing = execute_tool("mcp__r__failing", Json::object(), executed);
  EXPECT_FALSE(failing.ok);
  EXPECT_EQ(failing.text, "MCP 结果(status=error;server=r;tool=failing):\na\nb");
  const ToolOutcome stringly = execute_tool("mcp__r__stringly", Json::object(), executed);
  EXPECT_TRUE(stringly.ok);
  EXPECT_EQ(executed, 1);
  EXPECT_FALSE(execute_tool("mcp__gone__x", Json::object(), executed).ok);
  EXPECT_EQ(executed, 1);
  EXPECT_EQ(call_text("mcp__r__failing", Json::object()),
            "MCP 结果(status=error;server=r;tool=failing):\na\nb");
  EXPECT_EQ(call_text("mcp__r__stringly", Json::object()),
            "MCP 结果(status=ok;server=r;tool=stringly):\nx");
  EXPECT_EQ(call_text("mcp__r__empty", Json::object()),
            R"(MCP 结果(status=ok;server=r;tool=empty):
{"content":[],"extra":1})");
  EXPECT_EQ(call_text("mcp__r__image", Json::object()),
            "MCP 结果(status=ok;server=r;tool=image):\n"
            R"({"data":"AA==","mimeType":"image/png","type":"image"})"
            "\n\"bare\"\nt");
  EXPECT_EQ(call_text("mcp__r__number", Json::object()),
            "MCP 结果(status=ok;server=r;tool=number):\n7");
  EXPECT_TRUE(pvtest::mcp_log_events("mcp_tool_call_failed").empty());
}

TEST_F(McpToolsTest, RepliesNestedTooDeepAreRefusedAtOnceAndCutCharactersReadAsReplacements) {
  const auto nested = [](std::size_t levels) {
    return std::string(levels, '[') + std::string(levels, ']');
  };
  const auto reply = [](const std::string& result) {
    return Json{{"raw", R"({"id":ID,"jsonrpc":"2.0","result":)" + result + "}"}};
  };
  const Json calls = {
      {"deep", reply(R"({"content":[{"type":"text","text":"x"}],"extra":)" + nested(100000) + "}")},
      // What a JavaScript peer writes when it cuts a string inside an emoji.
      {"cut", reply(R"({"content":[{"type":"text","text":"半个\ud83d"}]})")},
  };
  const std::string deep_schema =
      R"({"tools":[{"name":"t","inputSchema":)" + nested(300000) + "}]}";
  pvtest::write_mcp_servers(
      {odd_entry("r", {{"calls", calls}}), odd_entry("schema", {{"pages", {reply(deep_schema)}}})});
  EXPECT_EQ(call_text("mcp__r__cut", Json::object()),
            "MCP 结果(status=ok;server=r;tool=cut):\n半个\xEF\xBF\xBD");
  // A reply nested too deep is refused at once, not waited out (the usual wait is 20 s).
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(
      call_text("mcp__r__deep", Json::object()),
      std::string("MCP 工具失败:server=r;tool=deep;error=tools/call failed: ") + MCP_LINE_TOO_DEEP);
  const Json tested = test_mcp_server("schema");
  EXPECT_LT(std::chrono::steady_clock::now() - started, pvtest::scaled(std::chrono::seconds(10)));
  EXPECT_EQ(tested["ok"], false);
  EXPECT_EQ(tested.value("error", ""), std::string("tools/list failed: ") + MCP_LINE_TOO_DEEP)
      << tested;
  std::vector<std::string> deep;
  for (const Json& e : pvtest::mcp_log_events("mcp_line_too_deep"))
    deep.push_back(e["server"].get<std::string>());
  EXPECT_EQ(deep, (std::vector<std::string>{"r", "schema"}));
  // A task's tool listing keeps the other server's tools.
  EXPECT_EQ(def_names(mcp_tool_definitions()), std::vector<std::string>{"mcp__r__echo"});
}

TEST_F(McpToolsTest, TransportFailuresAreRetriedOnceOnAFreshServer) {
  const Json calls = {
      {"crashOnce", {{"crash", "once"}}},
      {"crash", {{"crash", "always"}}},
      {"hang", {{"hang", true}}},
      {"slowError",
       {{"raw", R"({"error":{"code":-1,"message":"backend timed out"},"id":ID,"jsonrpc":"2.0"})"}}},
      {"plainError",
       {{"raw", R"({"error":{"code":-2,"message":"bad input"},"id":ID,"jsonrpc":"2.0"})"}}},
      {"lookalike",
       {{"raw",
         R"({"error":{"code":-3,"message":"upstream disconnected: server exited"},"id":ID,"jsonrpc":"2.0"})"}}},
  };
  struct Case {
    const char* tool;
    const char* result_prefix;
    bool retried;
  };
  const Case cases[] = {
      {"crashOnce", "MCP 结果(status=ok;server=odd;tool=crashOnce):\n", true},
      {"crash", "MCP 工具失败:server=odd;tool=crash;error=", true},
      // A call whose reply did not come may have acted: it is not sent again.
      {"hang", "MCP 工具失败:server=odd;tool=hang;error=tools/call timed out", false},
      {"slowError",
       R"(MCP 工具失败:server=odd;tool=slowError;error=jsonrpc error:{"code":-1,"message":"backend timed out"})",
       false},
      {"plainError",
       R"(MCP 工具失败:server=odd;tool=plainError;error=jsonrpc error:{"code":-2,"message":"bad input"})",
       false},
      // The server's own error reply, whatever its words, is an answer: not sent again.
      {"lookalike",
       R"(MCP 工具失败:server=odd;tool=lookalike;error=jsonrpc error:{"code":-3,"message":"upstream disconnected: server exited"})",
       false},
  };
  pvtest::write_mcp_servers(
      {odd_entry("odd", {{"calls", calls}, {"marker", home.home() + "/crashed"}})});
  std::size_t failures = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool);
    ASSERT_EQ(test_mcp_server("odd")["ok"], true);  // a running server to begin with
    const std::size_t before = pvtest::read_mcp_pids().size();
    // Only the call that never gets a reply waits briefly: a crash noticed, a fresh server's
    // listing and a retried call can take longer than that on a busy machine.
    std::optional<ScopedReplyWait> wait;
    if (c.tool == std::string_view("hang")) wait.emplace(1500ms);
    const std::string out = call_text(std::string("mcp__odd__") + c.tool, Json::object());
    wait.reset();
    EXPECT_TRUE(out.starts_with(c.result_prefix)) << out;
    const bool failed = out.starts_with("MCP 工具失败");
    if (failed && c.retried) {
      const bool transport_text = out.find(" disconnected") != std::string::npos ||
                                  out.find("server exited") != std::string::npos;
      EXPECT_TRUE(transport_text) << out;
    }
    failures += failed;
    EXPECT_EQ(pvtest::mcp_log_events("mcp_tool_call_failed").size(), failures);
    // A retry runs on a new process; the failed ones are gone, the last one too when it failed.
    const std::vector<int> pids = pvtest::read_mcp_pids();
    EXPECT_EQ(pids.size() - before, c.retried ? 1u : 0u);
    for (std::size_t i = 0; i + 1 < pids.size(); ++i)
      EXPECT_TRUE(pvtest::process_group_gone(pids[i]));
    if (c.retried && failed) {
      EXPECT_TRUE(pvtest::process_group_gone(pids.back()));
    }
    if (!c.retried) {
      EXPECT_FALSE(pvtest::process_group_gone(pids.back(), 100ms));
    }
  }
}

TEST_F(McpToolsTest, RemovingABusyServerFailsItsCallAtOnceWithoutWaitingOrRestarting) {
  pvtest::write_mcp_servers({odd_entry("odd", {{"calls", {{"hang", {{"hang", true}}}}}}),
                             odd_entry("other", Json::object())});
  // Waiting behind the call would take this long: far longer than the bounds below.
  ScopedReplyWait wait(pvtest::scaled(60s));
  auto running =
      std::async(std::launch::async, [] { return call_text("mcp__odd__hang", Json::object()); });
  ASSERT_TRUE(wait_for_request("odd", "tools/call")) << running.get();

  // The UI thread's commands do not wait behind the running call.
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(list_mcp_servers().servers.size(), 2u);
  ASSERT_TRUE(save_mcp_server("third", "node x.js", "", "ask"));
  Result<McpListResult> removed = remove_mcp_server("odd");
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_LT(std::chrono::steady_clock::now() - started, pvtest::scaled(5s));

  ASSERT_EQ(running.wait_for(pvtest::scaled(10s)), std::future_status::ready);
  EXPECT_EQ(running.get(), "MCP 工具失败:server=odd;tool=hang;error=server stopped");
  EXPECT_EQ(pvtest::read_mcp_pids().size(), 1u);  // not restarted
  EXPECT_TRUE(pvtest::process_group_gone(pvtest::read_mcp_pids()[0]));
  EXPECT_EQ(call_text("mcp__odd__hang", Json::object()), "找不到 MCP server:odd(可能已被删除)");
}

TEST_F(McpToolsTest, ServerRemovedWhileItStartsIsNeverPutIntoTheMap) {
  pvtest::write_mcp_servers({odd_entry("odd", {{"initDelayMs", 1500}})});
  auto running =
      std::async(std::launch::async, [] { return call_text("mcp__odd__echo", Json::object()); });
  ASSERT_TRUE(wait_for_request("odd", "initialize")) << running.get();
  ASSERT_TRUE(remove_mcp_server("odd"));
  ASSERT_EQ(running.wait_for(pvtest::MCP_START_LIMIT), std::future_status::ready);
  EXPECT_EQ(running.get(), "MCP 工具失败:server=odd;tool=echo;error=server stopped");
  {
    MutexLock lk(MCP_SERVERS().lock);
    EXPECT_EQ(MCP_SERVERS().servers.count("odd"), 0u);
  }
  ASSERT_EQ(pvtest::read_mcp_pids().size(), 1u);
  EXPECT_TRUE(pvtest::process_group_gone(pvtest::read_mcp_pids()[0]));
}

TEST_F(McpToolsTest, ServerTestListsAnyTrustAndCountsEveryTool) {
  Json twelve = Json::array();
  for (int i = 1; i <= 12; ++i) twelve.push_back(tool("t" + std::to_string(i)));
  twelve.push_back(Json{{"description", "nameless"}});
  pvtest::write_mcp_servers({odd_entry("many", {{"pages", {{{"tools", twelve}}}}}, "deny"),
                             pvtest::mcp_entry("broken", "/nonexistent/x", {})});
  const Json many = test_mcp_server("  many\t");
  EXPECT_EQ(many, (Json{{"model_tool_count", 12},
                        {"name", "many"},
                        {"ok", true},
                        {"tool_count", 13},
                        {"tools", {"t1", "t2", "t3", "t4", "t5", "t6", "t7", "t8", "t9", "t10"}}}));
  const Json broken = test_mcp_server("broken");
  EXPECT_EQ(broken["ok"], false);
  EXPECT_EQ(broken["name"], "broken");
  EXPECT_TRUE(broken["error"].get<std::string>().starts_with("spawn failed:"));
  EXPECT_EQ(test_mcp_server("Many"),
            (Json{{"error", "配置里没有这个 server(或条目缺 name/command)"}, {"ok", false}}));
  // The test logs nothing of its own.
  EXPECT_TRUE(pvtest::mcp_log_events("mcp_server_unavailable").empty());
}

// The providers refuse a request of more than 128 tools: the built-ins come first and the MCP
// tools fill the rest in the order of the servers and their lists; what is left out is logged
// once, and the server test says how many go to the model. Oversized descriptions and schemas
// are cut.
TEST_F(McpToolsTest, ToolsPastTheRequestLimitAreLeftOutAndOversizedPartsCut) {
  const auto tools_of = [](const std::string& prefix, int n) {
    Json list = Json::array();
    for (int i = 0; i < n; ++i) list.push_back(tool(prefix + std::to_string(i)));
    return list;
  };
  Json first = tools_of("a", 100);
  first[0]["description"] = std::string(5000, 'd');
  Json big_schema = {{"properties", Json::object()}, {"type", "object"}};
  for (int i = 0; i < 2000; ++i)
    big_schema["properties"]["p" + std::to_string(i)] = {{"type", "string"}};
  first[1]["inputSchema"] = big_schema;
  pvtest::write_mcp_servers({odd_entry("first", {{"pages", {{{"tools", first}}}}}),
                             odd_entry("second", {{"pages", {{{"tools", tools_of("b", 300)}}}}})});
  const std::size_t room = MODEL_MAX_TOOLS - 19;

  const std::vector<Json> defs = mcp_tool_definitions(nullptr, room);
  ASSERT_EQ(defs.size(), room);
  EXPECT_EQ(defs[0]["function"]["name"], "mcp__first__a0");
  EXPECT_EQ(defs[99]["function"]["name"], "mcp__first__a99");
  EXPECT_EQ(defs[100]["function"]["name"], "mcp__second__b0");
  EXPECT_EQ(defs.back()["function"]["name"], "mcp__second__b8");
  const std::vector<Json> cut = pvtest::mcp_log_events("mcp_tools_cut");
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_EQ(cut[0]["left_out"], 291);
  EXPECT_EQ(cut[0]["limit"], room);
  EXPECT_EQ(cut[0]["offered"], room);
  EXPECT_EQ(cut[0]["servers"], (Json{{"second", 291}}));

  // A description cut at its cap with a marker; a schema over its cap replaced, saying so.
  const std::string description = defs[0]["function"]["description"].get<std::string>();
  EXPECT_EQ(description, "[外部 MCP:first trust=ask] " +
                             std::string(MCP_TOOL_DESCRIPTION_MAX_CHARS, 'd') +
                             "…[描述过长,已截断]");
  EXPECT_EQ(defs[1]["function"]["parameters"],
            (Json{{"description", "[参数结构过长,已省略;按工具说明传参]"},
                  {"properties", Json::object()},
                  {"type", "object"}}));
  std::vector<std::string> trimmed;
  for (const Json& t : pvtest::mcp_log_events("mcp_tool_trimmed"))
    trimmed.push_back(t["tool"].get<std::string>() + " " + t["what"].get<std::string>());
  EXPECT_EQ(trimmed, (std::vector<std::string>{"a0 description", "a1 inputSchema"}));
  std::size_t request_bytes = 0;
  for (const Json& d : defs) request_bytes += json_dump(d).size();
  EXPECT_LT(request_bytes, 64u * 1024);

  const Json tested = test_mcp_server("second", room);
  EXPECT_EQ(tested["tool_count"], 300);
  EXPECT_EQ(tested["model_tool_count"], room);
  EXPECT_EQ(tested["note"],
            "每次请求最多给模型 109 个 MCP 工具,这个 server 最多有 109 个会交给模型");
  EXPECT_EQ(test_mcp_server("first", room).count("note"), 0u);
}

}  // namespace
}  // namespace pv
