#pragma once
// One running MCP server: its connection (the process, the wire and the tools listed on it),
// the requests sent on it, and what its failures say. The servers are child processes that
// speak JSON-RPC 2.0 over their standard streams (mcp_wire.hpp, mcp_process.hpp); the map of
// running servers, which starts them, is in mcp_registry.hpp. This header brings all of them.
//
// Locks: a connection's own lock is held by its user for one whole exchange (a tools/call, a
// whole tools/list listing) and guards what the exchange changes (the next request id, the
// listed tools). It is never held together with the map lock: ensure_mcp_server hands the
// connection out before it is locked, and a retirement follows the exchange. The child process
// and the input pipe have small locks of their own, taken under it, so a server can be ended
// (its whole process group killed) without the connection lock.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "base/thread_annotations.hpp"
#include "mcp/mcp_config.hpp"
#include "mcp/mcp_process.hpp"
#include "mcp/mcp_registry.hpp"
#include "mcp/mcp_wire.hpp"

namespace pv {

inline constexpr const char* MCP_PROTOCOL_VERSION = "2025-06-18";
inline constexpr const char* MCP_CLIENT_NAME = "Pivora";
inline constexpr const char* MCP_CLIENT_VERSION = "0.4.0";
inline constexpr std::chrono::milliseconds MCP_REPLY_TIMEOUT{20000};
// The error of a request on a server that a save, a removal or shutdown stopped (kind
// Cancelled): a stopped server is never restarted by the call that was running on it.
inline constexpr const char* MCP_SERVER_STOPPED = "server stopped";
// The error of a request or a start that the task's stop ended (kind Stopped).
inline constexpr const char* MCP_STOPPED = "已停止";
inline constexpr const char* MCP_SERVER_EXITED = "server exited";
inline Error mcp_server_stopped_error() {
  return fail(MCP_SERVER_STOPPED, ErrorKind::Cancelled);
}
inline Error mcp_stopped_error() {
  return fail(MCP_STOPPED, ErrorKind::Stopped);
}
inline Error mcp_server_exited_error() {
  return fail(MCP_SERVER_EXITED, ErrorKind::Transport);
}
// The task's stop and a stop of the server: neither is a failure of the server.
inline bool is_mcp_stop(ErrorKind kind) {
  return kind == ErrorKind::Stopped || kind == ErrorKind::Cancelled;
}
// The error of a request whose line the server did not take within the request's wait.
inline constexpr const char* MCP_NOT_READING = "{} not sent: the server stopped reading its input";

// The inactivity limit of mcp_request (how long it waits for the next message): one for
// "initialize", one for every other method. Tests make them short; everyone else leaves them at
// MCP_REPLY_TIMEOUT. Each setter returns the previous value.
std::chrono::milliseconds set_mcp_reply_wait(std::chrono::milliseconds wait);
std::chrono::milliseconds set_mcp_handshake_wait(std::chrono::milliseconds wait);
std::chrono::milliseconds mcp_reply_wait(std::string_view method);

struct McpConnection {
  Mutex lock;  // the connection lock: held for a whole exchange
  // Set at start, before the connection is shared.
  std::shared_ptr<McpProcess> child;
  std::shared_ptr<McpReplyQueue> replies;
  std::shared_ptr<McpPipeWriter> stdin_pipe;
  std::shared_ptr<McpStderrTail> stderr_tail;
  std::string fingerprint;
  std::uint64_t next_id PV_GUARDED_BY(lock) = 1;
  std::optional<std::vector<Json>> tools_cache PV_GUARDED_BY(lock);
  // Why tools_cache stopped before the server's last page.
  McpListCut tools_cut PV_GUARDED_BY(lock) = McpListCut::None;
  // Exported tool name -> listed name, made with tools_cache.
  std::map<std::string, std::string> listed_names PV_GUARDED_BY(lock);

  McpConnection() = default;
  McpConnection(const McpConnection&) = delete;
  McpConnection& operator=(const McpConnection&) = delete;
  // Releasing the last reference ends the server's process group and closes its input; the
  // reader thread reaps the process when its output ends. Nothing here waits.
  ~McpConnection();
};

struct McpRequestOptions {
  // The task's stop flag: when it turns true the request ends at once with MCP_STOPPED.
  const std::atomic<bool>* stop = nullptr;
  // Adds "_meta": {"progressToken": the request id} to the params (an object).
  bool progress = false;
  // The end of the server's start: past it the request ends with "{method} timed out" (kind
  // Timeout) however lively the server is.
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  // In place of mcp_reply_wait(method).
  std::optional<std::chrono::milliseconds> wait;
  // A listing's request: the reply keeps its tools within the budget, and `usage` tells what
  // they took.
  std::optional<McpListBudget> list_budget;
  McpListUsage* usage = nullptr;
};

// One request on a connection whose lock the caller holds: the reply's "result" (null when
// absent), or "server stopped", "server exited", "write failed:{}", MCP_NOT_READING,
// "{method} timed out", "{method} disconnected", "{method} failed: {MCP_LINE_TOO_LONG}",
// "{method} failed: {MCP_LINE_TOO_MANY_ITEMS}" (or MCP_LINES_TOO_MANY_ITEMS, MCP_OUTPUT_ENDED),
// "jsonrpc error:{}", MCP_STOPPED. A server process that ends while the request waits ends the
// wait with "server exited". Their kinds: Transport for "server exited", "write failed" and
// "disconnected" (the server's end, or a line it never got), Timeout for "timed out",
// ServerReply for "jsonrpc error", Cancelled and Stopped for the two stops, Other for the rest.
// The whole line must be written within the method's reply wait; a line the server does not
// take in that time, or that a stop cuts off, gives the connection up (its process group is
// ended). A request other than initialize that a stop or its wait ends after it was written
// is followed by notifications/cancelled for it.
Result<Json> mcp_request(McpConnection& conn, const std::string& method, Json params,
                         const McpRequestOptions& options = {}) PV_REQUIRES(conn.lock);

// The handshake of a server just started: initialize (its reply logged as
// "mcp_server_initialized"), then notifications/initialized, both by `deadline`. The wait for
// initialize is mcp_reply_wait("initialize"), or all the time to the deadline for a server that
// a package launcher starts (it installs the package first, saying nothing). A failure that is
// not a stop ends the server's process group and adds the end of its standard error to the error.
Status mcp_handshake(McpConnection& conn, const std::atomic<bool>* stop,
                     std::chrono::steady_clock::time_point deadline, bool launcher)
    PV_EXCLUDES(conn.lock);

// One message as a line on the server's input; "write failed:{}" (Transport) on failure (or
// MCP_NOT_READING when the server takes no bytes within the reply wait).
Status write_mcp_message(McpConnection& conn, Json message);

// The compact JSON of {"args", "command", "env": [[name, value]...], "trust"} of a server:
// the same text means the same running configuration.
std::string mcp_fingerprint(const McpServerConfig& config);

// The process id of the connection's server (its process group id too); -1 when unknown.
int mcp_server_pid(const McpConnection& conn);
// Whether the server process has ended (without reaping it).
bool mcp_server_exited(const McpConnection& conn);
// Whether a save, removal or shutdown stopped this connection.
bool mcp_server_stopped(const McpConnection& conn);
// Whether the connection was given up (a line too long, a request the server did not take or
// that a stop cut off): it is never handed out again.
bool mcp_server_given_up(const McpConnection& conn);

// error, followed by "\nstderr:\n" and the last lines (up to MCP_STDERR_TAIL_BYTES) of what
// the server wrote to its standard error, with the values of the configured environments
// masked, when the server has ended or its output has; error alone otherwise or when it wrote
// nothing there. Waits a moment for the rest of the standard error of a server that ended.
std::string mcp_failure_text(const McpConnection& conn, std::string error);

}  // namespace pv
