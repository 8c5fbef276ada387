#pragma once
// Helpers of the MCP tests: where the node packages and the odd test server are, writing
// mcp.json and the odd server's behaviour file, reading the MCP log and mcp.pids, and a test
// fixture that leaves no server process behind.

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "support/testkit.hpp"

namespace pvtest {

// The node program ("" when node is not installed).
std::string node_program();
// The entry script of an npm package under tests/node_modules/@modelcontextprotocol/.
std::string mcp_package_script(const std::string& package);
std::string odd_server_script();

// One raw mcp.json entry.
pv::Json mcp_entry(const std::string& name, const std::string& command,
                   const std::vector<std::string>& args, const std::string& trust = "ask",
                   const pv::Json& env = pv::Json::object());
// Writes {"servers": entries} to the data folder's mcp.json.
void write_mcp_servers(const std::vector<pv::Json>& entries);

std::vector<pv::Json> read_mcp_log();  // the "entry" objects, in order
std::vector<pv::Json> mcp_log_events(const std::string& event);
std::vector<int> read_mcp_pids();

// Servers that misbehave on purpose, as /bin/sh scripts (they start in milliseconds, also on a
// busy machine). All but SilentInitialize and StderrAndExit answer initialize and their first
// tools/list with the one tool "t" (ids 1 and 2, as this client sends them), then:
enum class HostileServer {
  StopsReading,      // read nothing more: a long request fills the pipe and stays there
  EndlessLine,       // on the tools/call, write 200 MiB without a line feed
  PingFlood,         // at once, without reading: 2,000,000 ping requests, then `done` is created
  SilentInitialize,  // never answer initialize
  ChattyInitialize,  // never answer initialize, but write a notifications/message every 0.2 s
  StderrFlood,       // write to stderr as fast as it can, for ever
  StderrAndExit,     // 200 noise lines, the value of $TOKEN and a last line on stderr; exit 1
  ClosesOutput,      // close its standard output and live on
  DetachesAndExits,  // on the tools/call, leave `sleep 3601` running in a session of its own
                     // (holding the output) and exit without an answer
};
// An entry running that server; `done` names the file PingFlood creates. The entry's env holds
// TOKEN=sekrit-token-value.
pv::Json hostile_entry(const std::string& name, HostileServer kind, const std::string& done = "");
inline constexpr const char* HOSTILE_TOKEN = "sekrit-token-value";
inline constexpr const char* HOSTILE_LAST_STDERR_LINE =
    "BRAVE_API_KEY environment variable is required";

// A server that answers initialize and then each tools/list with the next file of `pages`
// (each a whole reply line with its line feed: ids 2, 3, ... as this client sends them).
pv::Json canned_list_entry(const std::string& name, const std::vector<std::string>& pages);

// A server whose every tools/list reply is one line of about `bytes` bytes: a "tools" list of
// empty objects (a tree of many times the line's size), the first with id 2, the next with 3.
pv::Json item_flood_entry(const std::string& name, std::size_t bytes);

// The processes whose command lines end with these whole arguments (from /proc, so with the
// ids outside any PID namespace).
std::vector<int> processes_ending_with(const std::vector<std::string>& last_arguments);

// Whether no process of the process group is left (reaped included) within the limit.
bool process_group_gone(int pgid,
                        std::chrono::milliseconds limit = scaled(std::chrono::seconds(20)));
bool process_gone(int pid, std::chrono::milliseconds limit = scaled(std::chrono::seconds(20)));

// The growth of the peak resident size while `body` runs, in KiB; -1 where it cannot be told.
template <class F>
long peak_growth_kib(F body) {
  const bool reset = reset_peak_memory();
  const auto before = static_cast<long>(resident_memory_kib());
  body();
  return reset ? static_cast<long>(peak_memory_kib()) - before : -1;
}

// How long the tests let a server start: node loading the SDK can take over 20 s on a machine
// busy with a whole parallel test run, more than the client's own handshake wait, which no
// test but the one of a slow start is about.
inline constexpr std::chrono::seconds MCP_START_LIMIT{60};

// A data folder of its own, the node packages (skips without node), the handshake wait set to
// MCP_START_LIMIT, and at the end every server stopped and every process group of the test
// checked to be gone.
class McpServersTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // An entry running the everything / filesystem / memory reference server.
  pv::Json everything_entry(const std::string& name, const std::string& trust = "ask");
  // An entry running the odd server with a behaviour file written from `behaviour` (its
  // "log" set to odd_log_path(name) unless given).
  pv::Json odd_entry(const std::string& name, pv::Json behaviour, const std::string& trust = "ask");
  std::string odd_log_path(const std::string& name) const;
  // The requests the odd server of that name received, in order; of one method.
  std::vector<pv::Json> odd_requests(const std::string& name) const;
  std::vector<pv::Json> odd_requests(const std::string& name, const std::string& method) const;

  std::string node;
  TempHome home;
  std::vector<int> extra_groups;  // process groups to check at the end besides mcp.pids

 private:
  std::chrono::milliseconds saved_handshake_wait_{0};
  std::chrono::milliseconds saved_task_start_wait_{0};
  std::chrono::milliseconds saved_start_limit_{0};
};

// Sets the reply wait of mcp_request for one scope: of every method but "initialize", so that
// a slow start of node on a busy machine does not fail a test; or of "initialize" alone.
class ScopedReplyWait {
 public:
  explicit ScopedReplyWait(std::chrono::milliseconds wait, bool handshake = false);
  ~ScopedReplyWait();

 private:
  bool handshake_;
  std::chrono::milliseconds saved_;
};

}  // namespace pvtest
