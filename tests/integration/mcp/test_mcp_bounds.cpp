// What a server may cost a task: a start that never ends while the server chats, a first start
// of a package launcher, tool definitions that would fill every request. Each case ends with a
// task that reaches the model.

#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "agent/run_task.hpp"
#include "fakes/agent_script.hpp"
#include "fakes/mcp_servers.hpp"
#include "fakes/recording_sink.hpp"
#include "mcp/mcp_connection.hpp"
#include "mcp/mcp_tools.hpp"
#include "store/data_dir.hpp"

namespace pv {
namespace {

using pvtest::AgentHarness;
using pvtest::ApiStyle;
using pvtest::HostileServer;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

class McpBoundsTest : public pvtest::McpServersTest {
 protected:
  // The task's home is the harness's own; its servers are checked at the end too.
  void finish(AgentHarness& h) {
    h.join();
    const std::vector<int> pids = pvtest::read_mcp_pids();
    extra_groups.insert(extra_groups.end(), pids.begin(), pids.end());
    shutdown_mcp_servers();
  }

  std::vector<std::string> statuses(const AgentHarness& h) {
    std::vector<std::string> out;
    for (const Json& e : h.sink->of_type("status")) out.push_back(e["text"].get<std::string>());
    return out;
  }

  std::string tool_names(const Json& request) {
    std::string names;
    for (const Json& t : request["tools"]) names += t["function"]["name"].get<std::string>() + " ";
    return names;
  }
};

TEST_F(McpBoundsTest, AStartThatNeverEndsWhileTheServerChatsDoesNotHoldTheTask) {
  AgentHarness h(ApiStyle::OpenAi);
  pvtest::write_mcp_servers({pvtest::hostile_entry("chatty", HostileServer::ChattyInitialize),
                             pvtest::hostile_entry("fine", HostileServer::StopsReading)});
  // The chatter restarts every inactivity wait; only the total limits end it.
  set_mcp_task_start_wait(1500ms);
  const std::chrono::milliseconds start_limit = pvtest::scaled(std::chrono::milliseconds(6s));
  set_mcp_start_limit(start_limit);
  h.script({pvtest::answer(h.style, "好的。")});
  const auto started = Clock::now();
  h.run("你好");
  // Without the limit the task would wait for the chatty server for ever.
  EXPECT_LT(seconds_since(started), std::chrono::duration<double>(start_limit).count());
  ASSERT_GE(h.chat_requests().size(), 1u);
  const std::string names = tool_names(h.chat_requests()[0]);
  EXPECT_NE(names.find("mcp__fine__t"), std::string::npos) << names;
  EXPECT_EQ(names.find("chatty"), std::string::npos) << names;
  EXPECT_EQ(statuses(h),
            std::vector<std::string>{"MCP 服务器 chatty 启动超时,这次任务不用它的工具"});
  const std::vector<Json> late = pvtest::mcp_log_events("mcp_server_late");
  ASSERT_EQ(late.size(), 1u);
  EXPECT_EQ(late[0]["server"], "chatty");

  // Its start goes on behind the task, up to its own limit, and then ends its process.
  int chatty = -1;
  for (const Json& s : pvtest::mcp_log_events("mcp_server_spawned"))
    if (s["server"] == "chatty") chatty = s["pid"].get<int>();
  ASSERT_GT(chatty, 1);
  EXPECT_TRUE(pvtest::process_group_gone(
      chatty, start_limit + pvtest::scaled(std::chrono::milliseconds(20s))));
  EXPECT_TRUE(pvtest::mcp_log_events("mcp_server_unavailable").empty());
  finish(h);
}

TEST_F(McpBoundsTest, TheStartOfAChattyServerEndsAtItsTotalLimit) {
  AgentHarness h(ApiStyle::OpenAi);
  pvtest::write_mcp_servers({pvtest::hostile_entry("chatty", HostileServer::ChattyInitialize)});
  set_mcp_start_limit(1500ms);
  const auto started = Clock::now();
  const Json tested = test_mcp_server("chatty");
  EXPECT_EQ(tested["error"], "start not finished within 2 s") << tested;
  EXPECT_LT(seconds_since(started), 10.0 * pvtest::SANITIZER_SLOWDOWN);
  for (const int pid : pvtest::read_mcp_pids()) EXPECT_TRUE(pvtest::process_group_gone(pid));
  // The failed start is remembered: the next task neither waits for it nor starts it again.
  h.script({pvtest::answer(h.style, "好的。")});
  h.run("你好");
  ASSERT_GE(h.chat_requests().size(), 1u);
  EXPECT_EQ(pvtest::read_mcp_pids().size(), 1u);
  EXPECT_TRUE(pvtest::mcp_log_events("mcp_server_late").empty());
  finish(h);
}

TEST_F(McpBoundsTest, APackageLauncherIsGivenTheWholeStartAndItsSlownessIsToldInChinese) {
  AgentHarness h(ApiStyle::OpenAi);
  // A launcher that is still installing says nothing at all.
  const std::string bin = h.home.home() + "/bin";
  std::filesystem::create_directories(bin);
  ASSERT_EQ(::symlink("/bin/sh", (bin + "/npx").c_str()), 0);
  pvtest::write_mcp_servers({pvtest::mcp_entry("memory", bin + "/npx", {"-c", "exec sleep 3600"}),
                             pvtest::hostile_entry("silent", HostileServer::SilentInitialize)});
  pvtest::ScopedReplyWait handshake(300ms, /*handshake=*/true);
  set_mcp_task_start_wait(1500ms);
  set_mcp_start_limit(pvtest::scaled(std::chrono::milliseconds(4s)));
  h.script({pvtest::answer(h.style, "好的。")});
  h.run("你好");
  ASSERT_GE(h.chat_requests().size(), 1u);
  // The plain server failed at its inactivity wait; the launcher was still starting.
  EXPECT_EQ(statuses(h), std::vector<std::string>{
                             "MCP 服务器 memory 启动超时,这次任务不用它的工具(npx "
                             "第一次启动要先下载安装包,可能要几分钟;装好之前会超时,可在 MCP "
                             "设置里点「测试」等它装好)"});
  const std::vector<Json> unavailable = pvtest::mcp_log_events("mcp_server_unavailable");
  ASSERT_EQ(unavailable.size(), 1u);
  EXPECT_EQ(unavailable[0]["server"], "silent");

  // The test waits the whole start limit, past the inactivity wait, and says why it failed.
  set_mcp_start_limit(1500ms);
  stop_mcp_server("memory");
  const auto started = Clock::now();
  const Json tested = test_mcp_server("memory");
  EXPECT_GE(seconds_since(started), 1.4);
  EXPECT_EQ(
      tested["error"],
      "start not finished within 2 s(npx 第一次启动要先下载安装包,可能要几分钟;装好之前会超时,"
      "可在 MCP 设置里点「测试」等它装好)")
      << tested;
  finish(h);
}

// A tools/list reply line of `count` tools, each as large as the per-tool caps let through: a
// description of 2,048 four-byte characters and a schema just under 16 KB.
std::string fat_tools_page(int count) {
  std::string description;
  for (std::size_t i = 0; i < MCP_TOOL_DESCRIPTION_MAX_CHARS; ++i)
    description += "\xF0\xA0\x80\x80";
  Json schema = {{"properties", Json::object()}, {"type", "object"}};
  for (int i = 0; json_dump(schema).size() < MCP_TOOL_SCHEMA_MAX_BYTES - 200; ++i)
    schema["properties"]["field_" + std::to_string(i)] = {{"type", "string"}};
  Json tools = Json::array();
  for (int i = 0; i < count; ++i) {
    tools.push_back(
        {{"description", description}, {"inputSchema", schema}, {"name", "t" + std::to_string(i)}});
  }
  return json_dump(Json{{"id", 2}, {"jsonrpc", "2.0"}, {"result", {{"tools", tools}}}}) + "\n";
}

TEST_F(McpBoundsTest, FatToolDefinitionsStayWithinTheRequestsBudget) {
  AgentHarness h(ApiStyle::OpenAi);
  const std::string page = h.home.home() + "/fat.json";
  pvtest::write_file(page, fat_tools_page(128));
  pvtest::write_mcp_servers({pvtest::canned_list_entry("fat", {page})});
  h.script({pvtest::answer(h.style, "好的。")});
  h.run("你好");
  ASSERT_GE(h.chat_requests().size(), 1u);
  const Json request = h.chat_requests().at(0);
  std::size_t tool_bytes = 0;
  std::size_t mcp_tools = 0;
  for (const Json& t : request["tools"]) {
    tool_bytes += json_dump(t).size();
    if (t["function"]["name"].get<std::string>().starts_with("mcp__")) ++mcp_tools;
  }
  EXPECT_LE(tool_bytes, MODEL_TOOLS_MAX_BYTES);
  // As many as fit, in order.
  EXPECT_GE(mcp_tools, 1u);
  EXPECT_LT(mcp_tools, 128u);
  EXPECT_NE(tool_names(request).find("mcp__fat__t0 "), std::string::npos);
  const std::vector<Json> cut = pvtest::mcp_log_events("mcp_tools_cut");
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_EQ(cut[0]["left_out"], 128 - mcp_tools);
  EXPECT_EQ(cut[0]["servers"], (Json{{"fat", 128 - mcp_tools}}));
  EXPECT_LE(cut[0]["bytes"].get<std::size_t>(), cut[0]["byte_limit"].get<std::size_t>());

  // The test tells how many of them reach the model.
  const Json tested = test_mcp_server("fat", mcp_room_after_builtins());
  EXPECT_EQ(tested["tool_count"], 128);
  EXPECT_EQ(tested["model_tool_count"], mcp_tools);
  EXPECT_EQ(tested["note"],
            "工具定义每次请求最多占 " + std::to_string(mcp_room_after_builtins().bytes) +
                " 字节,这个 server 最多有 " + std::to_string(mcp_tools) + " 个工具会交给模型");
  finish(h);
}

// tools/list reply `page` (1 to 4, ids 2 to 5) of 160,000 tools with descriptions of 300
// characters: about 54 MB, under the line's byte and item caps.
void write_fat_page(const std::string& path, int page) {
  const std::string description(300, 'd');
  std::string line = R"({"id":)" + std::to_string(page + 1) + R"(,"jsonrpc":"2.0","result":{)";
  if (page < 4) line += R"("nextCursor":"c)" + std::to_string(page) + R"(",)";
  line += R"("tools":[)";
  for (int i = 0; i < 160000; ++i) {
    if (i > 0) line += ',';
    line += R"({"description":")" + description + R"(","name":"p)" + std::to_string(page) + "_" +
            std::to_string(i) + R"("})";
  }
  line += "]}}\n";
  pvtest::write_file(path, line);
}

TEST_F(McpBoundsTest, FourFatPagesAreListedWithinTheListingsBudget) {
  AgentHarness h(ApiStyle::OpenAi);
  std::vector<std::string> pages;
  for (int page = 1; page <= 4; ++page) {
    pages.push_back(h.home.home() + "/page" + std::to_string(page) + ".json");
    write_fat_page(pages.back(), page);
  }
  pvtest::write_mcp_servers({pvtest::canned_list_entry("fat", pages)});
  h.script({pvtest::answer(h.style, "好的。")});
  const auto started = Clock::now();
  const long grown = pvtest::peak_growth_kib([&] { h.run("你好"); });
  std::printf("four fat pages: peak growth %ld KiB, task %.1f s\n", grown, seconds_since(started));
#ifndef PVTEST_ADDRESS_SANITIZER
  if (grown >= 0) {
    EXPECT_LT(grown, 150 * 1024 * pvtest::SANITIZER_MEMORY_FACTOR) << "KiB";
  }
#endif
  ASSERT_GE(h.chat_requests().size(), 1u);
  const std::string names = tool_names(h.chat_requests().at(0));
  EXPECT_NE(names.find("mcp__fat__p1_0 "), std::string::npos);
  // The listing stopped within the first page, keeping what it had read.
  const std::vector<Json> cut = pvtest::mcp_log_events("mcp_tools_list_cut");
  ASSERT_EQ(cut.size(), 1u);
  const std::size_t kept = cut[0]["tools"].get<std::size_t>();
  EXPECT_GT(kept, 1000u);
  EXPECT_LT(kept, 160000u);
  const Json tested = test_mcp_server("fat", mcp_room_after_builtins());
  EXPECT_EQ(tested["tool_count"], kept);
  EXPECT_EQ(tested["note"].get<std::string>().substr(0, 30),
            std::string("工具列表太大,只读了前 ").substr(0, 30));
  finish(h);
}

TEST_F(McpBoundsTest, AServerFloodingItsStderrCostsLittle) {
  AgentHarness h(ApiStyle::OpenAi);
  pvtest::write_mcp_servers({pvtest::hostile_entry("noisy", HostileServer::StderrFlood)});
  h.script({pvtest::answer(h.style, "好的。")});
  h.run("你好");
  ASSERT_GE(h.chat_requests().size(), 1u);
  EXPECT_NE(tool_names(h.chat_requests().at(0)).find("mcp__noisy__t "), std::string::npos);
  // The server floods on while it lives; reading it all would take a core.
  const double cpu = pvtest::cpu_seconds();
  const auto started = Clock::now();
  std::this_thread::sleep_for(2s);
  const double share = (pvtest::cpu_seconds() - cpu) / seconds_since(started);
  std::printf("stderr flood: %.1f%% of a core\n", 100 * share);
  EXPECT_LT(share, 0.1 * pvtest::SANITIZER_SLOWDOWN);
  finish(h);
}

}  // namespace
}  // namespace pv
