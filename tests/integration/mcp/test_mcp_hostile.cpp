// MCP servers that misbehave: one that stops reading, one endless line, a ping flood from a
// server that never reads, a slow call with and without progress, a silent initialize, a
// server that prints to stderr and exits, and the task's stop during calls and starts. None of
// them may hang a task, grow this process without bound or run a call twice.

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "fakes/mcp_servers.hpp"
#include "mcp/mcp_config.hpp"
#include "mcp/mcp_connection.hpp"
#include "mcp/mcp_tools.hpp"
#include "store/data_dir.hpp"

namespace pv {
namespace {

using pvtest::HostileServer;
using pvtest::McpServersTest;
using pvtest::ScopedReplyWait;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

McpServerConfig config_of(const Json& entry) {
  std::optional<McpServerConfig> c = parse_mcp_server(entry);
  if (!c) throw std::runtime_error("invalid entry " + json_dump(entry));
  return *c;
}

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// An upper bound on how long the program may take, in seconds: generous on a busy machine and
// longer in the slower builds.
double within(double seconds) {
  return seconds * pvtest::SANITIZER_SLOWDOWN;
}

// How long a wait for a condition may last before the test gives up.
constexpr std::chrono::milliseconds WAIT_LIMIT = pvtest::scaled(std::chrono::milliseconds(30s));

// Whether the input pipe of the server whose process is pid holds at least half of what it can
// take: a line longer than that is in it, and its writer waits for room.
bool input_filling(int pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/fd/0";
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  int queued = 0;
  const int size = ::fcntl(fd, F_GETPIPE_SZ);
  const bool filling = size > 0 && ::ioctl(fd, FIONREAD, &queued) == 0 && queued >= size / 2;
  ::close(fd);
  return filling;
}

class McpHostileTest : public McpServersTest {
 protected:
  bool in_map(const std::string& id) {
    MutexLock lk(MCP_SERVERS().lock);
    return MCP_SERVERS().servers.count(id) != 0;
  }
};

TEST_F(McpHostileTest, ServerThatStopsReadingFailsTheCallRetiresTheServerAndIsNotCalledAgain) {
  pvtest::write_mcp_servers({pvtest::hostile_entry("deaf", HostileServer::StopsReading)});
  const Json big = {{"data", std::string(1 << 20, 'x')}};
  struct Case {
    const char* name;
    std::chrono::milliseconds wait;  // the reply wait, which bounds the write
    bool stop;                       // the task's stop comes while the line waits for room
    const char* error;
  };
  const Case cases[] = {
      {"deadline", 1000ms, false, "tools/call not sent: the server stopped reading its input"},
      {"stop", 60000ms, true, "已停止"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t pids_before = pvtest::read_mcp_pids().size();
    // Started and listed with the usual wait, so that the case's wait bounds the write alone.
    ASSERT_EQ(test_mcp_server("deaf")["ok"], true);
    ScopedReplyWait wait(c.wait);
    std::atomic<bool> stop{false};
    auto started = Clock::now();
    auto call =
        std::async(std::launch::async, [&] { return call_mcp_tool("mcp__deaf__t", big, &stop); });
    if (c.stop) {
      const int server = pvtest::read_mcp_pids().back();
      ASSERT_TRUE(pvtest::eventually([&] { return input_filling(server); }, WAIT_LIMIT))
          << "the line never went out";
      started = Clock::now();
      stop = true;
    }
    ASSERT_EQ(call.wait_for(WAIT_LIMIT), std::future_status::ready) << "the write never ended";
    const McpCallResult r = call.get();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.text, std::string("MCP 工具失败:server=deaf;tool=t;error=") + c.error);
    // From the stop, or from the start of a call whose wait is the case's.
    EXPECT_LT(seconds_since(started), c.stop ? within(5.0) : within(15.0));
    // One server, given up: its process group has gone and the map holds it no more.
    const std::vector<int> pids = pvtest::read_mcp_pids();
    ASSERT_EQ(pids.size(), pids_before + 1) << "the call was sent to a second server";
    EXPECT_TRUE(pvtest::process_group_gone(pids.back()));
    EXPECT_FALSE(in_map("deaf"));
  }
  // The next task's listing starts it afresh instead of waiting behind the stuck call.
  EXPECT_EQ(test_mcp_server("deaf")["ok"], true);
}

TEST_F(McpHostileTest, EndlessLineIsDroppedAtTheCapAndTheServerRetired) {
  pvtest::write_mcp_servers({pvtest::hostile_entry("endless", HostileServer::EndlessLine)});
  ScopedReplyWait wait(60s);
  McpCallResult r;
  [[maybe_unused]] const long grown =
      pvtest::peak_growth_kib([&] { r = call_mcp_tool("mcp__endless__t", Json::object()); });
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.text, std::string("MCP 工具失败:server=endless;tool=t;error=tools/call failed: ") +
                        MCP_LINE_TOO_LONG);
  const std::vector<Json> retired = pvtest::mcp_log_events("mcp_server_retired");
  ASSERT_EQ(retired.size(), 1u);
  EXPECT_EQ(retired[0]["server"], "endless");
  ASSERT_EQ(pvtest::read_mcp_pids().size(), 1u);
  EXPECT_TRUE(pvtest::process_group_gone(pvtest::read_mcp_pids()[0]));
#ifndef PVTEST_ADDRESS_SANITIZER
  // 200 MiB came; the line is held to 64 MiB and given back.
  std::printf("peak growth with an endless line: %ld KiB\n", grown);
  if (grown >= 0) {
    EXPECT_LT(grown, 128 * 1024 * pvtest::SANITIZER_MEMORY_FACTOR) << "KiB";
  }
  EXPECT_LT(pvtest::resident_memory_kib(), 400u * 1024 * pvtest::SANITIZER_MEMORY_FACTOR);
#endif
}

// A tools/list reply of millions of empty objects, under the line cap: its tree would take
// many times the line. The line is refused unparsed: the listing fails and says why, the server
// stays for the next listing, and is ended when it does it again. (The SDK client parses such a
// line whole.)
TEST_F(McpHostileTest, ReplyOfTooManyItemsFailsTheListingAndARepeatRetiresTheServer) {
  struct Case {
    const char* name;
    std::size_t bytes;
    long peak_limit_kib;
  };
  const Case cases[] = {{"mib30", std::size_t{30} << 20, 128 * 1024},
                        {"mib64", (std::size_t{64} << 20) - 4096, 256 * 1024}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pvtest::write_mcp_servers({pvtest::item_flood_entry(c.name, c.bytes)});
    const McpServerConfig cfg = *find_mcp_server(c.name);
    Result<McpConnectionRef> conn = ensure_mcp_server(cfg);
    ASSERT_TRUE(conn) << conn.error();
    const int pid = mcp_server_pid(**conn);
    ScopedReplyWait wait(60s);
    const std::string refused = std::string("tools/list failed: ") + MCP_LINE_TOO_MANY_ITEMS;
    Result<std::vector<Json>> listed = fail("not listed");
    const auto started = Clock::now();
    const long grown = pvtest::peak_growth_kib([&] { listed = list_mcp_tools(cfg); });
    const double took = seconds_since(started);
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error(), refused);
    const std::vector<Json> logged = pvtest::mcp_log_events("mcp_line_refused");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0]["server"], c.name);
    EXPECT_GE(logged[0]["bytes"].get<std::size_t>(), c.bytes - 16);
    EXPECT_TRUE(pvtest::mcp_log_events("mcp_server_retired").empty());
    EXPECT_TRUE(in_map(c.name)) << "one refused line does not retire the server";
    std::printf("%s: refused in %.2f s, peak growth %ld KiB\n", c.name, took, grown);
#ifndef PVTEST_ADDRESS_SANITIZER
    if (grown >= 0) {
      EXPECT_LT(grown, c.peak_limit_kib * pvtest::SANITIZER_MEMORY_FACTOR) << "KiB";
    }
#endif
    // The same again: the server is ended.
    listed = list_mcp_tools(cfg);
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error(), std::string("tools/list failed: ") + MCP_LINES_TOO_MANY_ITEMS);
    const std::vector<Json> retired = pvtest::mcp_log_events("mcp_server_retired");
    ASSERT_EQ(retired.size(), 1u);
    EXPECT_EQ(retired[0]["server"], c.name);
    EXPECT_TRUE(pvtest::process_group_gone(pid));
    EXPECT_FALSE(in_map(c.name));
    EXPECT_EQ(pvtest::read_mcp_pids().size(), 1u) << "the listing was not tried on a new server";
    shutdown_mcp_servers();
    std::remove(data_path("mcp.log.jsonl").c_str());
  }
}

// A server whose output ended is gone for us, whether its process lives on or it left a
// process behind that holds the output: neither costs a call the whole reply wait, and what
// it left behind ends with it or with shutdown_mcp_servers.
TEST_F(McpHostileTest, ServerWhoseOutputEndedOrThatExitedIsGoneAtOnce) {
  ASSERT_EQ(mcp_reply_wait("tools/call"), MCP_REPLY_TIMEOUT);
  {
    SCOPED_TRACE("closes its output");
    pvtest::write_mcp_servers({pvtest::hostile_entry("mute", HostileServer::ClosesOutput)});
    const auto started = Clock::now();
    const McpCallResult r = call_mcp_tool("mcp__mute__t", Json::object());
    EXPECT_LT(seconds_since(started), within(10.0));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.text, std::string("MCP 工具失败:server=mute;tool=t;error=tools/call failed: ") +
                          MCP_OUTPUT_ENDED);
    const std::vector<Json> retired = pvtest::mcp_log_events("mcp_server_retired");
    ASSERT_FALSE(retired.empty());
    EXPECT_EQ(retired.back()["error"], MCP_OUTPUT_ENDED);
    for (const int pid : pvtest::read_mcp_pids()) EXPECT_TRUE(pvtest::process_group_gone(pid));
    EXPECT_FALSE(in_map("mute"));
  }
  {
    SCOPED_TRACE("detaches a process and exits");
    pvtest::write_mcp_servers({pvtest::hostile_entry("runaway", HostileServer::DetachesAndExits)});
    const auto started = Clock::now();
    const McpCallResult r = call_mcp_tool("mcp__runaway__t", Json::object());
    EXPECT_LT(seconds_since(started), within(10.0)) << "the call waited for the reply wait";
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.text.find("disconnected") != std::string::npos ||
                r.text.find("server exited") != std::string::npos)
        << r.text;
    shutdown_mcp_servers();
    EXPECT_TRUE(pvtest::eventually(
        [] {
          return pvtest::processes_ending_with({"sleep", "3601"}).empty();
        },
        WAIT_LIMIT))
        << "the detached process lives on";
  }
}

TEST_F(McpHostileTest, PingFloodFromAServerThatNeverReadsKeepsMemoryFlat) {
#ifdef PVTEST_ADDRESS_SANITIZER
  GTEST_SKIP() << "the address sanitizer keeps freed memory in quarantine: the size says nothing";
#endif
  // Servers cannot write the data folder: the marker goes to the home folder.
  const std::string done = home.home() + "/flood.done";
  const McpServerConfig cfg =
      config_of(pvtest::hostile_entry("flood", HostileServer::PingFlood, done));
  Result<McpConnectionRef> conn = fail("not started");
  const long grown = pvtest::peak_growth_kib([&] {
    conn = ensure_mcp_server(cfg);
    // Below the longest a test may run under ctest (600 s in the ThreadSanitizer run), so a
    // flood that never ends is told as such.
    if (conn)
      pvtest::eventually([&] { return pvtest::exists(done); },
                         std::min(pvtest::scaled(120s), 500s));
  });
  ASSERT_TRUE(conn) << conn.error();
  ASSERT_TRUE(pvtest::exists(done)) << "the flood did not end";
  // About 80 MB of pings, each answered; the answers wait for a reader that never comes.
  std::printf("peak growth with a ping flood: %ld KiB\n", grown);
  if (grown >= 0) {
    EXPECT_LT(grown, 48 * 1024 * pvtest::SANITIZER_MEMORY_FACTOR) << "KiB";
  }
  // Its input is full: a request fails within its wait and gives the server up.
  ScopedReplyWait wait(1000ms);
  auto request = std::async(std::launch::async, [&] {
    MutexLock lk((*conn)->lock);
    return mcp_request(**conn, "tools/call", Json{{"arguments", Json::object()}, {"name", "t"}});
  });
  ASSERT_EQ(request.wait_for(WAIT_LIMIT), std::future_status::ready) << "the write never ended";
  Result<Json> r = request.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "tools/call not sent: the server stopped reading its input");
  EXPECT_TRUE(mcp_server_given_up(**conn));
  EXPECT_TRUE(pvtest::process_group_gone(mcp_server_pid(**conn)));
}

TEST_F(McpHostileTest, CallWithoutAReplyInTimeIsSentOnceAndCancelled) {
  pvtest::write_mcp_servers({odd_entry("odd", {{"calls", {{"slow", {{"sleepMs", 4000}}}}}})});
  // Started and listed with the usual wait: only the slow call waits briefly.
  ASSERT_EQ(test_mcp_server("odd")["ok"], true);
  McpCallResult r;
  {
    ScopedReplyWait wait(1000ms);
    r = call_mcp_tool("mcp__odd__slow", {{"k", 1}});
  }
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.text, "MCP 工具失败:server=odd;tool=slow;error=tools/call timed out");
  const std::vector<Json> calls = odd_requests("odd", "tools/call");
  ASSERT_EQ(calls.size(), 1u) << "the call was sent again";
  const Json id = calls[0]["id"];
  EXPECT_EQ(
      calls[0]["params"],
      (Json{{"_meta", {{"progressToken", id}}}, {"arguments", {{"k", 1}}}, {"name", "slow"}}));
  ASSERT_TRUE(pvtest::eventually(
      [&] { return !odd_requests("odd", "notifications/cancelled").empty(); }, WAIT_LIMIT));
  EXPECT_EQ(odd_requests("odd", "notifications/cancelled")[0]["params"],
            (Json{{"reason", "timed out"}, {"requestId", id}}));
  EXPECT_EQ(pvtest::read_mcp_pids().size(), 1u);
  // The server still serves.
  EXPECT_TRUE(call_mcp_tool("mcp__odd__echo", Json::object()).ok);
}

TEST_F(McpHostileTest, LongCallWithProgressCompletesOnce) {
  // 25 s with a progress notification every 5 s, against the 20 s wait for the next message.
  ASSERT_EQ(mcp_reply_wait("tools/call"), MCP_REPLY_TIMEOUT);
  pvtest::write_mcp_servers({everything_entry("everything")});
  const McpCallResult r = call_mcp_tool("mcp__everything__trigger-long-running-operation",
                                        {{"duration", 25}, {"steps", 5}});
  EXPECT_TRUE(r.ok) << r.text;
  EXPECT_EQ(r.text,
            "MCP 结果(status=ok;server=everything;tool=trigger-long-running-operation):\n"
            "Long running operation completed. Duration: 25 seconds, Steps: 5.");
  EXPECT_EQ(pvtest::read_mcp_pids().size(), 1u);
}

TEST_F(McpHostileTest, StopEndsARunningCallAtOnceAndTellsTheServer) {
  pvtest::write_mcp_servers({odd_entry("odd", {{"calls", {{"hang", {{"hang", true}}}}}})});
  std::atomic<bool> stop{false};
  auto call = std::async(std::launch::async,
                         [&] { return call_mcp_tool("mcp__odd__hang", Json::object(), &stop); });
  ASSERT_TRUE(pvtest::eventually([&] { return !odd_requests("odd", "tools/call").empty(); },
                                 pvtest::MCP_START_LIMIT));
  const auto stopped = Clock::now();
  stop = true;
  ASSERT_EQ(call.wait_for(WAIT_LIMIT), std::future_status::ready);
  EXPECT_LT(seconds_since(stopped), within(5.0));
  const McpCallResult r = call.get();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.text, "MCP 工具失败:server=odd;tool=hang;error=已停止");
  ASSERT_TRUE(pvtest::eventually(
      [&] { return !odd_requests("odd", "notifications/cancelled").empty(); }, WAIT_LIMIT));
  EXPECT_EQ(odd_requests("odd", "notifications/cancelled")[0]["params"],
            (Json{{"reason", "stopped by the user"},
                  {"requestId", odd_requests("odd", "tools/call")[0]["id"]}}));
  // The server was told, not ended: the next call goes to it.
  EXPECT_TRUE(call_mcp_tool("mcp__odd__echo", Json::object()).ok);
  EXPECT_EQ(pvtest::read_mcp_pids().size(), 1u);
}

TEST_F(McpHostileTest, StopEndsTheStartOfSilentServersAtOnce) {
  pvtest::write_mcp_servers({pvtest::hostile_entry("s1", HostileServer::SilentInitialize),
                             pvtest::hostile_entry("s2", HostileServer::SilentInitialize),
                             pvtest::hostile_entry("s3", HostileServer::SilentInitialize)});
  std::atomic<bool> stop{false};
  auto listing = std::async(std::launch::async, [&] { return mcp_tool_definitions(&stop); });
  ASSERT_TRUE(pvtest::eventually([] { return pvtest::read_mcp_pids().size() == 3; }, WAIT_LIMIT));
  const auto stopped = Clock::now();
  stop = true;
  ASSERT_EQ(listing.wait_for(WAIT_LIMIT), std::future_status::ready);
  EXPECT_LT(seconds_since(stopped), within(5.0));
  EXPECT_TRUE(listing.get().empty());
  for (const int pid : pvtest::read_mcp_pids()) EXPECT_TRUE(pvtest::process_group_gone(pid));
  // A stop is no failure of the servers: nothing is logged or remembered.
  EXPECT_TRUE(pvtest::mcp_log_events("mcp_server_unavailable").empty());
  ScopedReplyWait handshake(300ms, /*handshake=*/true);
  EXPECT_EQ(test_mcp_server("s1")["error"], "initialize timed out");
}

TEST_F(McpHostileTest, ServersStartTogetherAndAFailedStartIsNotTriedAgainForAWhile) {
  std::vector<Json> entries;
  for (const char* name : {"s1", "s2", "s3", "s4"}) {
    entries.push_back(pvtest::hostile_entry(name, HostileServer::SilentInitialize));
  }
  entries.push_back(pvtest::hostile_entry("fine", HostileServer::StopsReading));
  pvtest::write_mcp_servers(entries);
  // Long against a start on a busy machine, so that four waits one after another are told
  // apart from four at once.
  const std::chrono::milliseconds wait = pvtest::scaled(std::chrono::milliseconds(4s));
  const double wait_s = std::chrono::duration<double>(wait).count();
  ScopedReplyWait handshake(wait, /*handshake=*/true);

  auto started = Clock::now();
  std::vector<Json> defs = mcp_tool_definitions();
  // One after another the four would take four waits.
  EXPECT_LT(seconds_since(started), 3 * wait_s);
  ASSERT_EQ(defs.size(), 1u);
  EXPECT_EQ(defs[0]["function"]["name"], "mcp__fine__t");
  std::vector<Json> unavailable = pvtest::mcp_log_events("mcp_server_unavailable");
  ASSERT_EQ(unavailable.size(), 4u);
  for (const Json& u : unavailable) EXPECT_EQ(u["error"], "initialize timed out");
  const std::size_t pid_lines = pvtest::read_mcp_pids().size();
  EXPECT_EQ(pid_lines, 5u);

  // The next task does not start them again, and the log and the test say why.
  started = Clock::now();
  defs = mcp_tool_definitions();
  // Less than one handshake wait.
  EXPECT_LT(seconds_since(started), wait_s);
  EXPECT_EQ(defs.size(), 1u);
  EXPECT_EQ(pvtest::read_mcp_pids().size(), pid_lines);
  unavailable = pvtest::mcp_log_events("mcp_server_unavailable");
  ASSERT_EQ(unavailable.size(), 8u);
  const std::string remembered = unavailable[7]["error"].get<std::string>();
  EXPECT_TRUE(remembered.starts_with("启动失败,")) << remembered;
  EXPECT_TRUE(remembered.ends_with(" 秒内不再重试:initialize timed out")) << remembered;
  const Json tested = test_mcp_server("s2");
  EXPECT_EQ(tested["ok"], false);
  EXPECT_TRUE(tested["error"].get<std::string>().ends_with(" 秒内不再重试:initialize timed out"))
      << tested;
  EXPECT_EQ(pvtest::read_mcp_pids().size(), pid_lines);

  // Once the time is up it is tried again.
  set_mcp_start_retry_after(0ms);
  EXPECT_EQ(test_mcp_server("s2")["error"], "initialize timed out");
  EXPECT_EQ(pvtest::read_mcp_pids().size(), pid_lines + 1);
}

TEST_F(McpHostileTest, FailedServerShowsTheEndOfItsStderrMasked) {
  pvtest::write_mcp_servers({pvtest::hostile_entry("brave", HostileServer::StderrAndExit)});
  const auto check = [](const std::string& error) {
    SCOPED_TRACE(error);
    const std::size_t at = error.find("\nstderr:\n");
    ASSERT_NE(at, std::string::npos);
    const std::string tail = error.substr(at + 9);
    EXPECT_LE(tail.size(), MCP_STDERR_TAIL_BYTES);
    EXPECT_TRUE(tail.ends_with(std::string("token is ***\n") + pvtest::HOSTILE_LAST_STDERR_LINE));
    EXPECT_TRUE(tail.starts_with("noise line ")) << "the tail starts with a whole line";
    EXPECT_EQ(tail.find("noise line 0\n"), std::string::npos);
    EXPECT_EQ(error.find(pvtest::HOSTILE_TOKEN), std::string::npos);
  };
  const Json tested = test_mcp_server("brave");
  EXPECT_EQ(tested["ok"], false);
  check(tested["error"].get<std::string>());
  // The task's listing logs it, masked like every log line (after the time of remembering).
  set_mcp_start_retry_after(0ms);
  EXPECT_TRUE(mcp_tool_definitions().empty());
  const std::vector<Json> unavailable = pvtest::mcp_log_events("mcp_server_unavailable");
  ASSERT_EQ(unavailable.size(), 1u);
  check(unavailable[0]["error"].get<std::string>());
}

}  // namespace
}  // namespace pv
