#pragma once
// The process-wide map of running MCP servers (MCP_SERVERS): which connection serves a server
// id, the servers whose start runs, the stops of a save, removal or shutdown, and the failed
// starts that are not retried for a while. ensure_mcp_server hands out a usable connection or
// starts one.
//
// Locks: the spawn lock before the map lock. The map lock guards the map's state and is held
// only for lookups and updates of it, never while a connection lock is awaited, a process is
// awaited or a server starts, so the UI thread (saving, removing, closing) never waits behind a
// running call. The spawn lock is held while a server is spawned and its pid line written, and
// by shutdown while it deletes mcp.pids. A connection's own lock is never taken under either.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "base/result.hpp"
#include "base/thread_annotations.hpp"
#include "mcp/mcp_config.hpp"

namespace pv {

// A server whose start failed is not started again with the same configuration for this long.
inline constexpr std::chrono::seconds MCP_START_RETRY_AFTER{60};
// The error of a start that failed within MCP_START_RETRY_AFTER of an earlier failed start:
// the seconds left, then the earlier error.
inline constexpr const char* MCP_START_FAILED_RECENTLY = "启动失败,{} 秒内不再重试:{}";

// The longest a server's start (spawn, initialize, notifications/initialized and the first
// listing) may take however lively the server is, unless a test sets it. A task waits for the
// starts much less (MCP_TASK_START_WAIT, mcp_tools.hpp); the start goes on meanwhile.
inline constexpr std::chrono::seconds MCP_START_TOTAL_LIMIT{120};
std::chrono::milliseconds set_mcp_start_limit(std::chrono::milliseconds limit);
// The error of a start past its limit ("{}": the limit in seconds).
inline constexpr const char* MCP_START_LATE = "start not finished within {} s";
std::chrono::milliseconds mcp_start_limit();

// "npx" or "uvx" when one of these package launchers runs the server (it may first install the
// package, silently, for minutes), else empty.
std::string mcp_launcher_of(const McpServerConfig& config);

// How long a failed start is remembered (MCP_START_RETRY_AFTER unless a test sets it).
std::chrono::milliseconds set_mcp_start_retry_after(std::chrono::milliseconds wait);

struct McpConnection;  // mcp_connection.hpp
using McpConnectionRef = std::shared_ptr<McpConnection>;

struct McpServerMap {
  // A pid line is never written after shutdown deleted mcp.pids for a server that it missed.
  Mutex spawn_lock PV_ACQUIRED_BEFORE(lock);
  Mutex lock;  // the map lock
  std::map<std::string, McpConnectionRef> servers PV_GUARDED_BY(lock);
  // Bumped for an id by every stop of a save, removal or shutdown: a start that began before
  // such a stop does not put its server into the map.
  std::map<std::string, std::uint64_t> stops PV_GUARDED_BY(lock);
  std::uint64_t shutdowns PV_GUARDED_BY(lock) = 0;
  // Servers whose handshake runs: a stop ends them at once too.
  std::multimap<std::string, McpConnectionRef> starting PV_GUARDED_BY(lock);
  // The last failed start of an id, so that a server that cannot start does not cost every
  // task its start again. A save, removal or shutdown forgets it.
  struct StartFailure {
    std::string fingerprint;
    std::chrono::steady_clock::time_point at;
    std::string error;
  };
  std::map<std::string, StartFailure> start_failures PV_GUARDED_BY(lock);
};

// The process-wide map of running servers (never destroyed: servers outlive a normal close).
McpServerMap& MCP_SERVERS();

// The running connection of a configured server, started (spawn, pid line, reader thread,
// initialize, notifications/initialized) when there is none, its fingerprint differs, its
// process has ended or it was given up. Errors: "spawn failed:{}", "server stdin unavailable",
// "server stdout unavailable", a handshake request's error (followed by the end of the
// server's standard error when it wrote any), "server stopped" when a save, removal or
// shutdown stopped that id while it started, MCP_STOPPED when *stop turned true, and
// MCP_START_FAILED_RECENTLY within MCP_START_RETRY_AFTER of a failed start of the same
// configuration (nothing is started then). A start ends by `deadline` (its requests fail with
// kind Timeout then).
Result<McpConnectionRef> ensure_mcp_server(const McpServerConfig& config,
                                           const std::atomic<bool>* stop = nullptr);
// The same, failing with "server stopped" when the id was stopped by a save, removal or
// shutdown since mcp_stop_mark gave stop_mark: a tool call takes the mark once, so its second
// attempt never restarts a server that was removed meanwhile.
Result<McpConnectionRef> ensure_mcp_server(
    const McpServerConfig& config, std::uint64_t stop_mark, const std::atomic<bool>* stop = nullptr,
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());
std::uint64_t mcp_stop_mark(const std::string& id);

// Takes the id out of MCP_SERVERS and ends its server's process group at once (also when a
// call is running on it, or its handshake: that call or start fails with "server stopped").
// Never waits, never fails.
void stop_mcp_server(const std::string& id);

// Takes conn out of MCP_SERVERS (only if it is still the one under id) and ends its process
// group, after a transport failure. A request of another holder then fails with a transport
// error and may be retried on a fresh server.
void retire_mcp_connection(const std::string& id, const McpConnectionRef& conn);

// Stops every server, starting ones included, as stop_mcp_server does and deletes mcp.pids.
// Never waits (but for a spawn under way), never fails.
void shutdown_mcp_servers();

}  // namespace pv
