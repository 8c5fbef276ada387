// Server connections against real node servers: the handshake on the wire, reuse and restart,
// start failures, the reply wait, odd output, the server's own requests, the environment a
// server gets, process groups and the clean-up of leftovers.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <optional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "fakes/mcp_servers.hpp"
#include "mcp/mcp_commands.hpp"
#include "mcp/mcp_config.hpp"
#include "mcp/mcp_connection.hpp"
#include "platform/env.hpp"
#include "platform/sandbox.hpp"
#include "platform/spawn.hpp"
#include "store/data_dir.hpp"

namespace pv {
namespace {

using pvtest::McpServersTest;
using pvtest::ScopedReplyWait;
using namespace std::chrono_literals;

McpServerConfig config_of(const Json& entry) {
  std::optional<McpServerConfig> c = parse_mcp_server(entry);
  if (!c) throw std::runtime_error("invalid entry " + json_dump(entry));
  return *c;
}

std::vector<std::string> raw_lines(const std::string& path) {
  std::vector<std::string> lines;
  std::string text = pvtest::exists(path) ? pvtest::read_file(path) : "";
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t nl = text.find('\n', start);
    lines.push_back(text.substr(start, nl - start));
    start = nl == std::string::npos ? text.size() : nl + 1;
  }
  return lines;
}

Result<Json> call(const McpConnectionRef& conn, const std::string& tool,
                  Json arguments = Json::object()) {
  MutexLock lk(conn->lock);
  return mcp_request(*conn, "tools/call",
                     Json{{"arguments", std::move(arguments)}, {"name", tool}});
}

bool wait_exited(const McpConnection& conn, std::chrono::milliseconds limit = pvtest::scaled(20s)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!mcp_server_exited(conn)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

class McpConnectionTest : public McpServersTest {};

TEST_F(McpConnectionTest, HandshakeLinesAreExactAndRequestIdsCountOnFromTwo) {
  const McpServerConfig cfg = config_of(odd_entry("odd", Json::object()));
  Result<McpConnectionRef> conn = ensure_mcp_server(cfg);
  ASSERT_TRUE(conn) << conn.error();
  {
    MutexLock lk((*conn)->lock);
    ASSERT_TRUE(mcp_request(**conn, "tools/list", Json::object()));
  }
  ASSERT_TRUE(call(*conn, "echo"));

  const std::vector<std::string> lines = raw_lines(odd_log_path("odd"));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0],
            R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},)"
            R"("clientInfo":{"name":"Pivora","version":"0.4.0"},"protocolVersion":"2025-06-18"}})");
  EXPECT_EQ(lines[1], R"({"jsonrpc":"2.0","method":"notifications/initialized","params":{}})");
  EXPECT_EQ(lines[2], R"({"id":2,"jsonrpc":"2.0","method":"tools/list","params":{}})");
  EXPECT_EQ(
      lines[3],
      R"({"id":3,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{},"name":"echo"}})");

  const std::vector<int> pids = pvtest::read_mcp_pids();
  ASSERT_EQ(pids.size(), 1u);
  EXPECT_EQ(pids[0], mcp_server_pid(**conn));
  const std::vector<Json> log = pvtest::read_mcp_log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0], (Json{{"event", "mcp_server_spawned"}, {"pid", pids[0]}, {"server", "odd"}}));
  // The server's own name for itself, not the configured one.
  EXPECT_EQ(log[1], (Json{{"event", "mcp_server_initialized"},
                          {"protocolVersion", "2025-06-18"},
                          {"server", "odd"}}));
}

TEST_F(McpConnectionTest, ReferenceServerHandshakeIsLogged) {
  Result<McpConnectionRef> conn = ensure_mcp_server(config_of(everything_entry("Every Thing")));
  ASSERT_TRUE(conn) << conn.error();
  const std::vector<Json> init = pvtest::mcp_log_events("mcp_server_initialized");
  ASSERT_EQ(init.size(), 1u);
  EXPECT_EQ(init[0]["server"], "mcp-servers/everything");
  EXPECT_TRUE(init[0]["protocolVersion"].is_string());
  EXPECT_EQ(pvtest::mcp_log_events("mcp_server_spawned")[0]["server"], "Every Thing");
}

TEST_F(McpConnectionTest, ReusedWhileConfigurationAndProcessStayRestartedOtherwise) {
  const Json entry = odd_entry("odd", Json::object());
  const McpServerConfig cfg = config_of(entry);
  Result<McpConnectionRef> first = ensure_mcp_server(cfg);
  ASSERT_TRUE(first) << first.error();

  // Same id, other name: the same server.
  McpServerConfig renamed = cfg;
  renamed.name = "ODD";
  Result<McpConnectionRef> again = ensure_mcp_server(renamed);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get(), first->get());
  EXPECT_EQ(pvtest::read_mcp_pids().size(), 1u);

  // Only the trust differs: a new process, the old group ends once released.
  McpServerConfig trusted = cfg;
  trusted.trust = "trusted";
  const int old_pid = mcp_server_pid(**first);
  Result<McpConnectionRef> restarted = ensure_mcp_server(trusted);
  ASSERT_TRUE(restarted) << restarted.error();
  EXPECT_NE(restarted->get(), first->get());
  first = fail("released");
  again = fail("released");
  EXPECT_TRUE(pvtest::process_group_gone(old_pid));

  // A process that has ended is started again: a second pid line for it.
  ::kill(mcp_server_pid(**restarted), SIGKILL);
  ASSERT_TRUE(wait_exited(**restarted));
  Result<McpConnectionRef> fresh = ensure_mcp_server(trusted);
  ASSERT_TRUE(fresh) << fresh.error();
  EXPECT_NE(fresh->get(), restarted->get());
  EXPECT_EQ(pvtest::read_mcp_pids().size(), 3u);
  EXPECT_TRUE(call(*fresh, "echo"));
}

TEST_F(McpConnectionTest, StartFailureLeavesNoPidLineAndNoLog) {
  for (const std::string command : {"/nonexistent/program", "pivora-no-such-program"}) {
    Result<McpConnectionRef> conn =
        ensure_mcp_server(config_of(pvtest::mcp_entry("x", command, {})));
    ASSERT_FALSE(conn);
    EXPECT_TRUE(conn.error().starts_with("spawn failed:")) << conn.error();
    EXPECT_NE(conn.error(), "spawn failed:");
  }
  EXPECT_FALSE(pvtest::exists(data_path("mcp.pids")));
  EXPECT_TRUE(pvtest::read_mcp_log().empty());
}

TEST_F(McpConnectionTest, SlowInitializeTimesOutAndEndsTheProcess) {
  ScopedReplyWait wait(300ms, /*handshake=*/true);
  const McpServerConfig cfg = config_of(odd_entry("slow", {{"initDelayMs", 5000}}));
  Result<McpConnectionRef> conn = ensure_mcp_server(cfg);
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error(), "initialize timed out");
  EXPECT_EQ(conn.error_kind(), ErrorKind::Timeout);
  const std::vector<int> pids = pvtest::read_mcp_pids();
  ASSERT_EQ(pids.size(), 1u);
  EXPECT_TRUE(pvtest::process_group_gone(pids[0]));
  const std::vector<Json> log = pvtest::read_mcp_log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["event"], "mcp_server_spawned");
}

TEST_F(McpConnectionTest, RepliesAndOddOutput) {
  const Json calls = {
      {"ids", {{"oddIds", true}}},
      {"hang", {{"hang", true}}},
      {"chatty", {{"notifyEveryMs", 200}, {"answerAfterMs", 5000}}},
      {"banner", {{"nonJson", true}}},
      {"error", {{"raw", R"({"error":{"message":"boom","code":-32000},"id":ID,"jsonrpc":"2.0"})"}}},
      {"nullError", {{"raw", R"({"jsonrpc":"2.0","id":ID,"error":null})"}}},
      {"bare", {{"raw", R"({"jsonrpc":"2.0","id":ID})"}}},
      {"crlf", {{"raw", "{\"jsonrpc\":\"2.0\",\"id\":ID,\"result\":{\"crlf\":true}}\r"}}},
      {"ping", {{"ping", true}}},
  };
  const Json entry = odd_entry("odd", {{"banner", "Starting odd server..."}, {"calls", calls}});
  Result<McpConnectionRef> conn = ensure_mcp_server(config_of(entry));
  ASSERT_TRUE(conn) << conn.error();

  struct Case {
    const char* tool;
    std::optional<Json> result;
    const char* error;
    ErrorKind kind = ErrorKind::Other;
    // The reply wait of the call; the usual one where zero, so that answers in time do not
    // depend on how busy the machine is.
    std::chrono::milliseconds wait{0};
  };
  const Case cases[] = {
      // A reply whose id is the string "3" or the number 3.0 is not the reply to request 3.
      {"ids", std::nullopt, "tools/call timed out", ErrorKind::Timeout, 1000ms},
      {"hang", std::nullopt, "tools/call timed out", ErrorKind::Timeout, 1000ms},
      // Each notification starts the wait afresh: the answer comes after 5 s.
      {"chatty", Json{{"content", {{{"text", "answered after notifications"}, {"type", "text"}}}}},
       "", ErrorKind::Other, 2000ms},
      {"banner",
       Json{{"content", {{{"text", R"({"name":"banner","arguments":{}})"}, {"type", "text"}}}}},
       ""},
      {"error", std::nullopt, R"(jsonrpc error:{"code":-32000,"message":"boom"})",
       ErrorKind::ServerReply},
      {"nullError", std::nullopt, "jsonrpc error:null", ErrorKind::ServerReply},
      {"bare", Json(nullptr), ""},
      {"crlf", Json{{"crlf", true}}, ""},
      // The server's ping gets an empty result, another method -32601.
      {"ping",
       Json{{"content", {{{"text", "ping {}; unknown method: error -32601"}, {"type", "text"}}}}},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool);
    std::optional<ScopedReplyWait> wait;
    if (c.wait.count() > 0) wait.emplace(c.wait);
    Result<Json> r = call(*conn, c.tool);
    wait.reset();
    if (c.result) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, *c.result);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
      EXPECT_EQ(r.error_kind(), c.kind);
    }
  }
  // A failed request leaves the connection in place.
  Result<McpConnectionRef> same = ensure_mcp_server(config_of(entry));
  ASSERT_TRUE(same);
  EXPECT_EQ(same->get(), conn->get());
}

bool wait_for_file(const std::string& path, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pvtest::exists(path)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

TEST_F(McpConnectionTest, NotificationsWhileNoRequestWaitsAreNotKept) {
#ifdef PVTEST_ADDRESS_SANITIZER
  GTEST_SKIP() << "the address sanitizer keeps freed memory in quarantine: the size says nothing";
#endif
  // About 20 MB of notifications on the wire, several times that once parsed.
  const std::string done = home.home() + "/flood.done";
  const Json entry =
      odd_entry("flood", {{"flood", {{"count", 10000}, {"width", 1000}, {"done", done}}}});
  const auto before = static_cast<long>(pvtest::resident_memory_kib());
  Result<McpConnectionRef> conn = ensure_mcp_server(config_of(entry));
  ASSERT_TRUE(conn) << conn.error();
  ASSERT_TRUE(wait_for_file(done, 120s));
  EXPECT_LT(static_cast<long>(pvtest::resident_memory_kib()) - before, 48 * 1024)
      << "KiB grown while no request waited";
  // The connection answers as before once the flood is over.
  Result<Json> r = call(*conn, "echo", Json{{"n", 1}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["content"][0]["text"], R"({"name":"echo","arguments":{"n":1}})");
}

TEST_F(McpConnectionTest, LineThatIsNotUtf8EndsTheReaderWhileTheProcessRuns) {
  const Json entry = odd_entry("odd", {{"calls", {{"bad", {{"badUtf8", true}}}}}});
  Result<McpConnectionRef> conn = ensure_mcp_server(config_of(entry));
  ASSERT_TRUE(conn) << conn.error();
  Result<Json> r = call(*conn, "bad");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "tools/call disconnected");
  EXPECT_FALSE(mcp_server_exited(**conn));
  Result<McpConnectionRef> same = ensure_mcp_server(config_of(entry));
  ASSERT_TRUE(same);
  EXPECT_EQ(same->get(), conn->get());
  r = call(*same, "echo");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "tools/call disconnected");
}

TEST_F(McpConnectionTest, ServerGetsOwnerPathAndConfiguredEnvironment) {
  pvtest::ScopedEnv env;
  env.set("PATH", "/usr/bin:/bin:/inherited/a");
  const Json entry =
      pvtest::mcp_entry("env", "node", {pvtest::mcp_package_script("server-everything")}, "ask",
                        {{"PATH", "/from/config"}, {"ZZ_TOKEN", "v1"}});
  // "node" is found through the PATH that the server gets.
  Result<McpConnectionRef> conn = ensure_mcp_server(config_of(entry));
  ASSERT_TRUE(conn) << conn.error();
  Result<Json> r = call(*conn, "get-env");
  ASSERT_TRUE(r) << r.error();
  const Json vars = json_parse_lenient((*r)["content"][0]["text"].get<std::string>());
  EXPECT_EQ(vars["PIVORA_MCP_OWNER"], data_dir());
  EXPECT_EQ(vars["ZZ_TOKEN"], "v1");
  const std::string home = home_dir();
  EXPECT_EQ(vars["PATH"],
            "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/opt/homebrew/sbin:" + home +
                "/.local/bin:" + home + "/.cargo/bin:" + home + "/.bun/bin:" + home +
                "/.volta/bin:" + home + "/.npm-global/bin:/usr/bin:/bin:/inherited/a");
  // The log never holds the environment.
  EXPECT_EQ(pvtest::read_file(data_path("mcp.log.jsonl")).find("v1"), std::string::npos);
}

TEST_F(McpConnectionTest, StoppingEndsTheWholeProcessGroupGrandchildIncluded) {
  const Json entry = odd_entry("odd", {{"calls", {{"spawn", {{"grandchild", true}}}}}});
  const McpServerConfig cfg = config_of(entry);
  Result<McpConnectionRef> conn = ensure_mcp_server(cfg);
  ASSERT_TRUE(conn) << conn.error();
  Result<Json> r = call(*conn, "spawn");
  ASSERT_TRUE(r) << r.error();
  // The pid it reports is that of its own PID namespace in the sandbox: the grandchild is
  // found by its last argument.
  const std::vector<int> found = pvtest::processes_ending_with({"odd-grandchild"});
  const int grandchild = found.empty() ? 0 : found[0];
  if (!sandbox_status()) {
    ASSERT_GT(grandchild, 1);
  }
  // The server exits; its grandchild keeps the output pipe open, unless the sandbox's PID
  // namespace ends it with the server.
  ASSERT_TRUE(wait_exited(**conn));
  if (!sandbox_status()) {
    EXPECT_FALSE(pvtest::process_gone(grandchild, 300ms));
  }
  Result<Json> after = call(*conn, "echo");
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(), "server exited");
  EXPECT_EQ(after.error_kind(), ErrorKind::Transport);

  const int pid = mcp_server_pid(**conn);
  const auto started = std::chrono::steady_clock::now();
  stop_mcp_server(cfg.id);
  // Not waiting for the pipe that the grandchild holds for good.
  EXPECT_LT(std::chrono::steady_clock::now() - started, pvtest::scaled(10s));
  if (grandchild > 1) {
    EXPECT_TRUE(pvtest::process_gone(grandchild));
  }
  EXPECT_TRUE(pvtest::processes_ending_with({"odd-grandchild"}).empty());
  EXPECT_TRUE(pvtest::process_group_gone(pid));
  EXPECT_TRUE(mcp_server_stopped(**conn));
}

TEST_F(McpConnectionTest, StopWhileStartingEndsTheServerAndTheStartAtOnce) {
  struct Case {
    const char* name;
    std::function<void(const McpServerConfig&)> stop;
  };
  const Case cases[] = {
      {"stop", [](const McpServerConfig& c) { stop_mcp_server(c.id); }},
      {"save",
       [](const McpServerConfig& c) { ASSERT_TRUE(save_mcp_server(c.name, "node x", "", "ask")); }},
      {"remove", [](const McpServerConfig& c) { ASSERT_TRUE(remove_mcp_server(c.name)); }},
      {"shutdown", [](const McpServerConfig&) { shutdown_mcp_servers(); }},
  };
  // A start that outlived the stop would end only at the handshake's limit, far past the waits
  // below; the handshake itself would take longer still.
  ScopedReplyWait handshake(pvtest::scaled(120s), /*handshake=*/true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json entry = odd_entry(c.name, {{"initDelayMs", 3600000}});
    pvtest::write_mcp_servers({entry});
    const McpServerConfig cfg = config_of(entry);
    const std::size_t lines_before = pvtest::read_mcp_pids().size();
    std::future<Result<McpConnectionRef>> start =
        std::async(std::launch::async, [&cfg] { return ensure_mcp_server(cfg); });
    // The pid line is written right after the process has started, before the handshake.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (pvtest::read_mcp_pids().size() == lines_before &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    const std::vector<int> pids = pvtest::read_mcp_pids();
    ASSERT_EQ(pids.size(), lines_before + 1);
    extra_groups.push_back(pids.back());

    c.stop(cfg);
    ASSERT_EQ(start.wait_for(pvtest::scaled(15s)), std::future_status::ready)
        << "the start outlived the stop";
    Result<McpConnectionRef> started = start.get();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "server stopped");
    EXPECT_EQ(started.error_kind(), ErrorKind::Cancelled);
    EXPECT_TRUE(pvtest::process_group_gone(pids.back()));
  }
}

TEST_F(McpConnectionTest, StopAndShutdownWithoutServersDoNothingVisible) {
  stop_mcp_server("nothing");
  shutdown_mcp_servers();
  EXPECT_FALSE(pvtest::exists(data_path("mcp.pids")));
  EXPECT_FALSE(pvtest::exists(data_path("mcp.log.jsonl")));
}

TEST_F(McpConnectionTest, ShutdownEndsEveryServerAndDeletesThePidFile) {
  Result<McpConnectionRef> a = ensure_mcp_server(config_of(odd_entry("a", Json::object())));
  Result<McpConnectionRef> b = ensure_mcp_server(config_of(odd_entry("b", Json::object())));
  ASSERT_TRUE(a && b);
  const int pa = mcp_server_pid(**a);
  const int pb = mcp_server_pid(**b);
  shutdown_mcp_servers();
  EXPECT_FALSE(pvtest::exists(data_path("mcp.pids")));
  EXPECT_TRUE(pvtest::process_group_gone(pa));
  EXPECT_TRUE(pvtest::process_group_gone(pb));
  extra_groups = {pa, pb};
  // A start after shutdown is a fresh server again.
  Result<McpConnectionRef> c = ensure_mcp_server(config_of(odd_entry("a", Json::object())));
  ASSERT_TRUE(c) << c.error();
  EXPECT_NE(c->get(), a->get());
}

// ---------------------------------------------------------------------------------------------

struct Sleeper {
  ChildProcess child;
};

Sleeper start_sleeper(std::optional<std::string> owner, bool with_grandchild = false) {
  ProcessCommand cmd;
  cmd.program = "/bin/sh";
  cmd.args = {"-c", with_grandchild ? "sleep 60 & sleep 60" : "exec sleep 60"};
  cmd.env.emplace_back(MCP_OWNER_ENV, owner);
  SpawnOptions options;
  options.out = StdStream::Null;
  options.err = StdStream::Null;
  Result<ChildProcess> c = spawn_child(cmd, options);
  if (!c) throw std::runtime_error(c.error());
  return Sleeper{std::move(c).value()};
}

TEST(McpOrphans, OnlyServersOfThisDataFolderAreKilled) {
  pvtest::TempHome home;
  Sleeper ours = start_sleeper(data_dir(), /*with_grandchild=*/true);
  Sleeper other_folder = start_sleeper(std::string("/some/other/folder"));
  Sleeper plain = start_sleeper(std::nullopt);
  const std::string self = std::to_string(::getpid());
  pvtest::write_file(data_path("mcp.pids"),
                     "1\n" + self + "\n  " + std::to_string(plain.child.pid) + "  \nabc\n\n" +
                         std::to_string(other_folder.child.pid) + "\r\n-7\n99999999999\n" +
                         std::to_string(ours.child.pid) + "\n");
  kill_orphan_mcp_servers();
  EXPECT_FALSE(pvtest::exists(data_path("mcp.pids")));
  Result<int> ended = wait_child(ours.child);
  ASSERT_TRUE(ended);
  EXPECT_EQ(*ended, 128 + SIGKILL);
  EXPECT_TRUE(pvtest::process_group_gone(ours.child.pid));
  for (Sleeper* s : {&other_folder, &plain}) {
    Result<std::optional<int>> st = try_wait(s->child);
    ASSERT_TRUE(st);
    EXPECT_FALSE(st->has_value()) << "pid " << s->child.pid << " was killed";
    kill_process_group(s->child, SIGKILL);
    (void)wait_child(s->child);
  }
}

TEST(McpOrphans, GroupWhoseLeaderHasEndedIsCleanedToo) {
  pvtest::TempHome home;
  // Each leader leaves a child in its group and ends; only the pid of the leader is recorded.
  const auto group_left_by_ended_leader = [](std::optional<std::string> owner) {
    ProcessCommand cmd;
    cmd.program = "/bin/sh";
    cmd.args = {"-c", "sleep 60 & exit 0"};
    cmd.env.emplace_back(MCP_OWNER_ENV, owner);
    SpawnOptions options;
    options.out = StdStream::Null;
    options.err = StdStream::Null;
    Result<ChildProcess> c = spawn_child(cmd, options);
    if (!c) throw std::runtime_error(c.error());
    const int pgid = c->pid;
    (void)wait_child(*c);
    return pgid;
  };
  const int ours = group_left_by_ended_leader(data_dir());
  const int other_folder = group_left_by_ended_leader(std::string("/some/other/folder"));
  ASSERT_EQ(::kill(-ours, 0), 0);
  ASSERT_EQ(::kill(-other_folder, 0), 0);
  pvtest::write_file(data_path("mcp.pids"),
                     std::to_string(ours) + "\n" + std::to_string(other_folder) + "\n");
  kill_orphan_mcp_servers();
  EXPECT_FALSE(pvtest::exists(data_path("mcp.pids")));
  EXPECT_TRUE(pvtest::process_group_gone(ours));
  EXPECT_EQ(::kill(-other_folder, 0), 0) << "a group of another data folder was killed";
  ::kill(-other_folder, SIGKILL);
  EXPECT_TRUE(pvtest::process_group_gone(other_folder));
}

TEST(McpOrphans, UnreadableOrNonUtf8PidFileKillsNothingAndStays) {
  pvtest::TempHome home;
  kill_orphan_mcp_servers();  // no file: nothing happens
  Sleeper ours = start_sleeper(data_dir());
  pvtest::write_file(data_path("mcp.pids"), std::to_string(ours.child.pid) + "\n\xff\n");
  kill_orphan_mcp_servers();
  EXPECT_TRUE(pvtest::exists(data_path("mcp.pids")));
  Result<std::optional<int>> st = try_wait(ours.child);
  ASSERT_TRUE(st);
  EXPECT_FALSE(st->has_value());
  kill_process_group(ours.child, SIGKILL);
  (void)wait_child(ours.child);
}

}  // namespace
}  // namespace pv
