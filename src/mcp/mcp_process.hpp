#pragma once
// The process of an MCP server: the spawned child (McpProcess), the tail of its standard error
// (McpStderrTail), how its command is made (sandbox, PATH, owner mark), the pid lines of
// mcp.pids, and the ending of what an earlier run or a server's own sessions left behind.
//
// A server runs as the leader of its own process group with PIVORA_MCP_OWNER set to the data
// folder, so that kill_orphan_mcp_servers can end exactly the leftovers of this data folder.
//
// Locks: McpProcess and McpStderrTail each have one short lock of their own, never held while
// another lock is taken or while the process is waited for; so a server can be ended (its whole
// process group killed) from any thread at any time. Writing a pid line and deleting mcp.pids
// are kept apart by McpServerMap::spawn_lock, which their callers hold.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/thread_annotations.hpp"
#include "mcp/mcp_config.hpp"
#include "platform/sandbox.hpp"
#include "platform/spawn.hpp"

namespace pv {

// Names the data folder in every server's environment; kill_orphan_mcp_servers checks it.
inline constexpr const char* MCP_OWNER_ENV = "PIVORA_MCP_OWNER";
// The folders put before the inherited PATH of a server ("{}" is the home folder).
inline constexpr const char* MCP_PATH_DIRS[] = {
    "/opt/homebrew/bin", "/usr/local/bin", "/usr/bin",    "/bin",          "/opt/homebrew/sbin",
    "{}/.local/bin",     "{}/.cargo/bin",  "{}/.bun/bin", "{}/.volta/bin", "{}/.npm-global/bin"};
// How much of the end of a server's standard error a failure text shows.
inline constexpr std::size_t MCP_STDERR_TAIL_BYTES = 2048;
// The most of a server's standard error read in a second; the rest waits in its pipe.
inline constexpr std::size_t MCP_STDERR_READ_RATE = std::size_t{1} << 20;

// The started server process (shared by its connection and its reader thread). Polling and
// signalling take its own short lock; the reader thread reaps it once its output has ended,
// and a reaped child is never signalled again.
class McpProcess {
 public:
  explicit McpProcess(ChildProcess child);

  int pid() const { return pid_; }

  // Whether the process has ended, without reaping it: an unreaped process keeps its id (and
  // its group's id) from being reused, so ending the group stays safe until it is reaped.
  bool exited() PV_EXCLUDES(m_);
  // Kills the whole process group (npx starts npm, a shell and node; all of them hold the
  // pipes). Nothing happens once the leader has been reaped.
  void end_group() PV_EXCLUDES(m_);
  // Whether the process ends within the limit (looked at every few milliseconds).
  bool ends_within(std::chrono::milliseconds limit) PV_EXCLUDES(m_);
  // Blocks until the process has ended, then reaps it and keeps its status.
  void reap() PV_EXCLUDES(m_);

 private:
  bool reap_once() PV_EXCLUDES(m_);

  Mutex m_;
  ChildProcess child_ PV_GUARDED_BY(m_);
  const int pid_;
};

// The last MCP_STDERR_TAIL_BYTES of the server's standard error, read by a thread of its own
// (mcp_stderr_thread). Its lock guards the bytes and the end mark.
class McpStderrTail {
 public:
  void append(std::string_view bytes) PV_EXCLUDES(m_);
  // The standard error has ended (or will never be read).
  void end() PV_EXCLUDES(m_);
  void wait_end(std::chrono::milliseconds limit) PV_EXCLUDES(m_);
  // The last lines, at most MCP_STDERR_TAIL_BYTES, without trailing white space.
  std::string text() PV_EXCLUDES(m_);

 private:
  Mutex m_;
  CondVar cv_;
  std::string data_ PV_GUARDED_BY(m_);
  bool cut_ PV_GUARDED_BY(m_) = false;
  bool ended_ PV_GUARDED_BY(m_) = false;
};

// The body of the thread that reads a server's standard error into its tail until it ends;
// closes fd.
void mcp_stderr_thread(int fd, std::shared_ptr<McpStderrTail> tail);

// error, followed by "\nstderr:\n" and the tail's text with the configured secrets masked when
// the server wrote any; waits a moment for the rest of a standard error that has not ended.
std::string mcp_with_stderr(McpStderrTail& tail, std::string error);

// A server's command made ready to spawn. In the sandbox the server's standard output comes
// through a pipe of its own: output_read is its read end, closed with the launch unless taken.
struct McpLaunch {
  ProcessCommand command;
  SpawnOptions options;
  std::optional<SandboxedCommand> sandbox;
  int output_read = -1;

  McpLaunch() = default;
  McpLaunch(McpLaunch&& other) noexcept;
  McpLaunch& operator=(McpLaunch&&) = delete;
  ~McpLaunch();
};

// The command of a configured server with its PATH and owner mark, all three standard streams
// piped, run in the sandbox (the data folder read-only, its secret files hidden) when there is
// one: a program that does not exist fails here then. Errors: "spawn failed:{}".
Result<McpLaunch> prepare_mcp_launch(const McpServerConfig& config);

// Spawns the launch and appends the server's pid line to mcp.pids; the sandbox's copies of what
// it passed are closed at once (the output's write end is the server's alone). The caller holds
// McpServerMap::spawn_lock. Errors: "spawn failed:{}".
Result<ChildProcess> spawn_mcp_process(McpLaunch& launch);

// The PATH a server gets: MCP_PATH_DIRS joined with ':', then ':' and the inherited PATH when
// that is not empty.
std::string mcp_server_path();

// Ends the processes of this data folder's servers that left their process group (a session of
// their own); without the sandbox's PID namespace they are found by the owner mark.
void end_detached_mcp_leftovers();

// Deletes mcp.pids. The caller holds McpServerMap::spawn_lock.
void remove_mcp_pids_file();

// Ends the servers that an earlier run left in mcp.pids: only ids above 1, never our own,
// and only a process whose environment holds PIVORA_MCP_OWNER with this data folder (its
// process group when it leads one, else the process). A recorded group whose leader has ended
// is ended too when one of its members holds that marker. Then deletes mcp.pids. A file that
// cannot be read or is not valid UTF-8 kills nothing and stays.
void kill_orphan_mcp_servers();

// The ids kill_orphan_mcp_servers considers, from the text of mcp.pids: each line trimmed and
// read as a signed 32-bit decimal number ("+" or "-" allowed), other lines skipped.
std::vector<std::int32_t> parse_mcp_pids(std::string_view text);

}  // namespace pv
