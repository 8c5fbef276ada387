#pragma once
// Running MCP servers: each configured server is a child process that speaks JSON-RPC 2.0 over
// its standard streams, one compact JSON message per line. MCP_SERVERS maps a server id to its
// running connection; ensure_mcp_server starts a server (with the initialize handshake) when no
// usable connection exists, mcp_request sends one request and waits for its reply.
//
// Locks: the map lock guards MCP_SERVERS and is held only for lookups and updates of the map,
// never while a connection lock is awaited, a process is awaited or a server starts, so the
// UI thread (saving, removing, closing) never waits behind a running call. A connection's own
// lock is held by its user for one whole exchange (a tools/call, a whole tools/list listing).
// The child process and the input pipe have small locks of their own, so a server can be ended
// (its whole process group killed) without the connection lock.
//
// A server runs as the leader of its own process group with PIVORA_MCP_OWNER set to the data
// folder, so that kill_orphan_mcp_servers can end exactly the leftovers of this data folder.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "mcp/mcp_config.hpp"

namespace pv {

inline constexpr const char* MCP_PROTOCOL_VERSION = "2025-06-18";
inline constexpr const char* MCP_CLIENT_NAME = "Pivora";
inline constexpr const char* MCP_CLIENT_VERSION = "0.4.0";
inline constexpr std::chrono::milliseconds MCP_REPLY_TIMEOUT{20000};
// Names the data folder in every server's environment; kill_orphan_mcp_servers checks it.
inline constexpr const char* MCP_OWNER_ENV = "PIVORA_MCP_OWNER";
// The folders put before the inherited PATH of a server ("{}" is the home folder).
inline constexpr const char* MCP_PATH_DIRS[] = {
    "/opt/homebrew/bin", "/usr/local/bin", "/usr/bin",    "/bin",          "/opt/homebrew/sbin",
    "{}/.local/bin",     "{}/.cargo/bin",  "{}/.bun/bin", "{}/.volta/bin", "{}/.npm-global/bin"};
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
// One line from a server is at most this long: a longer one is dropped and its server ended.
inline constexpr std::size_t MCP_MAX_LINE_BYTES = std::size_t{64} << 20;
// One line from a server makes at most this many items (json_item_count) as a tree: a line of
// more, which would take many times its own size (a list of a million empty objects), is
// refused unread. A reply refused so fails its request; a second refused line of a connection
// gives the server up.
inline constexpr std::size_t MCP_MAX_LINE_ITEMS = 500000;
inline constexpr const char* MCP_LINE_TOO_MANY_ITEMS =
    "the server's reply holds more than 500000 JSON items; it was refused";
inline constexpr const char* MCP_LINES_TOO_MANY_ITEMS =
    "the server wrote a second line of more than 500000 JSON items; the server was ended";
// Answers to the server's own requests wait here while it does not read its input; past this
// they are dropped (a server that does not read would never get them).
inline constexpr std::size_t MCP_MAX_PENDING_ANSWERS = std::size_t{1} << 20;
// How much of the end of a server's standard error a failure text shows.
inline constexpr std::size_t MCP_STDERR_TAIL_BYTES = 2048;
// A server whose start failed is not started again with the same configuration for this long.
inline constexpr std::chrono::seconds MCP_START_RETRY_AFTER{60};
// How often a wait looks at the task's stop flag.
inline constexpr std::chrono::milliseconds MCP_STOP_POLL{50};
// The error of a start that failed within MCP_START_RETRY_AFTER of an earlier failed start:
// the seconds left, then the earlier error.
inline constexpr const char* MCP_START_FAILED_RECENTLY = "启动失败,{} 秒内不再重试:{}";
// The reason a connection is given up (after "{method} failed: " in a request's error, of kind
// Other: it is not retried, since the server may have acted on the request).
inline constexpr const char* MCP_LINE_TOO_LONG =
    "the server wrote a line over 64 MiB; it was dropped and the server ended";
// The reason a server is given up whose standard output ended while its process ran on.
inline constexpr const char* MCP_OUTPUT_ENDED =
    "the server closed its output but kept running; it was ended";
// The error of a request whose line the server did not take within the request's wait.
inline constexpr const char* MCP_NOT_READING = "{} not sent: the server stopped reading its input";

// The inactivity limit of mcp_request (how long it waits for the next message): one for
// "initialize", one for every other method. Tests make them short; everyone else leaves them at
// MCP_REPLY_TIMEOUT. Each setter returns the previous value.
std::chrono::milliseconds set_mcp_reply_wait(std::chrono::milliseconds wait);
std::chrono::milliseconds set_mcp_handshake_wait(std::chrono::milliseconds wait);
std::chrono::milliseconds mcp_reply_wait(std::string_view method);
// How long a failed start is remembered (MCP_START_RETRY_AFTER unless a test sets it).
std::chrono::milliseconds set_mcp_start_retry_after(std::chrono::milliseconds wait);

// The started server process (shared by its connection and its reader thread). Polling and
// signalling take its own short lock; the reader thread reaps it once its output has ended,
// and a reaped child is never signalled again.
class McpProcess;
// Where the reader thread hands over the reply to the one waiting request; what no request
// waits for is dropped.
class McpReplyQueue;
// The write end of the server's standard input; every write to it (requests, notifications and
// the reader thread's answers to the server's requests) happens under its write lock.
class McpPipeWriter;
// The last MCP_STDERR_TAIL_BYTES of the server's standard error, read by a thread of its own.
class McpStderrTail;

struct McpConnection {
  std::mutex lock;  // the connection lock: held for a whole exchange
  std::shared_ptr<McpProcess> child;
  std::shared_ptr<McpReplyQueue> replies;
  std::shared_ptr<McpPipeWriter> stdin_pipe;
  std::shared_ptr<McpStderrTail> stderr_tail;
  std::uint64_t next_id = 1;                     // under the connection lock
  std::string fingerprint;                       // fixed at start
  std::optional<std::vector<Json>> tools_cache;  // under the connection lock
  bool tools_cut = false;  // tools_cache stopped at the page cap while more were offered
  // Exported tool name -> listed name, made with tools_cache (under the connection lock).
  std::map<std::string, std::string> listed_names;

  McpConnection() = default;
  McpConnection(const McpConnection&) = delete;
  McpConnection& operator=(const McpConnection&) = delete;
  // Releasing the last reference ends the server's process group and closes its input; the
  // reader thread reaps the process when its output ends. Nothing here waits.
  ~McpConnection();
};

using McpConnectionRef = std::shared_ptr<McpConnection>;

struct McpServerMap {
  std::mutex lock;  // the map lock
  std::map<std::string, McpConnectionRef> servers;
  // Bumped for an id by every stop of a save, removal or shutdown: a start that began before
  // such a stop does not put its server into the map.
  std::map<std::string, std::uint64_t> stops;
  std::uint64_t shutdowns = 0;
  // Servers whose handshake runs: a stop ends them at once too.
  std::multimap<std::string, McpConnectionRef> starting;
  // The last failed start of an id, so that a server that cannot start does not cost every
  // task its start again. A save, removal or shutdown forgets it.
  struct StartFailure {
    std::string fingerprint;
    std::chrono::steady_clock::time_point at;
    std::string error;
  };
  std::map<std::string, StartFailure> start_failures;
  // Held while a server is spawned and its pid line written, and by shutdown while it deletes
  // mcp.pids: a line is never written after the deletion for a server that shutdown missed.
  // Taken before the map lock.
  std::mutex spawn_lock;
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
// configuration (nothing is started then).
Result<McpConnectionRef> ensure_mcp_server(const McpServerConfig& config,
                                           const std::atomic<bool>* stop = nullptr);
// The same, failing with "server stopped" when the id was stopped by a save, removal or
// shutdown since mcp_stop_mark gave stop_mark: a tool call takes the mark once, so its second
// attempt never restarts a server that was removed meanwhile.
Result<McpConnectionRef> ensure_mcp_server(const McpServerConfig& config, std::uint64_t stop_mark,
                                           const std::atomic<bool>* stop = nullptr);
std::uint64_t mcp_stop_mark(const std::string& id);

struct McpRequestOptions {
  // The task's stop flag: when it turns true the request ends at once with MCP_STOPPED.
  const std::atomic<bool>* stop = nullptr;
  // Adds "_meta": {"progressToken": the request id} to the params (an object).
  bool progress = false;
};

// One request on a connection that the caller holds exclusively (its lock held, or not yet
// shared): the reply's "result" (null when absent), or "server stopped", "server exited",
// "write failed:{}", MCP_NOT_READING, "{method} timed out", "{method} disconnected",
// "{method} failed: {MCP_LINE_TOO_LONG}", "{method} failed: {MCP_LINE_TOO_MANY_ITEMS}" (or
// MCP_LINES_TOO_MANY_ITEMS, MCP_OUTPUT_ENDED), "jsonrpc error:{}", MCP_STOPPED. A server process
// that ends while the request waits ends the wait with "server exited". Their kinds:
// Transport for "server exited", "write failed" and "disconnected" (the server's end, or a
// line it never got), Timeout for "timed out", ServerReply for "jsonrpc error", Cancelled and
// Stopped for the two stops, Other for the rest.
// The whole line must be written within the method's reply wait; a line the server does not
// take in that time, or that a stop cuts off, gives the connection up (its process group is
// ended). A request other than initialize that a stop or its wait ends after it was written
// is followed by notifications/cancelled for it.
Result<Json> mcp_request(McpConnection& conn, const std::string& method, Json params,
                         const McpRequestOptions& options = {});

// One message as a line on the server's input; "write failed:{}" (Transport) on failure (or
// MCP_NOT_READING when the server takes no bytes within the reply wait).
Status write_mcp_message(McpConnection& conn, Json message);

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

// Ends the servers that an earlier run left in mcp.pids: only ids above 1, never our own,
// and only a process whose environment holds PIVORA_MCP_OWNER with this data folder (its
// process group when it leads one, else the process). A recorded group whose leader has ended
// is ended too when one of its members holds that marker. Then deletes mcp.pids. A file that
// cannot be read or is not valid UTF-8 kills nothing and stays.
void kill_orphan_mcp_servers();

// The ids kill_orphan_mcp_servers considers, from the text of mcp.pids: each line trimmed and
// read as a signed 32-bit decimal number ("+" or "-" allowed), other lines skipped.
std::vector<std::int32_t> parse_mcp_pids(std::string_view text);

// The body of a server's reader thread: reads the server's output line by line (a line that is
// not JSON is skipped, one that is not UTF-8 ends the thread, one over MCP_MAX_LINE_BYTES is
// dropped and gives the connection up: its process group is ended and "mcp_server_retired"
// logged for server_name; one of more than MCP_MAX_LINE_ITEMS items is refused and logged as
// "mcp_line_refused", a second one gives the connection up likewise; output that ends while
// the process runs on gives it up with MCP_OUTPUT_ENDED), answers the server's own requests
// ("ping" with an empty result, others with -32601), queues every message, and when the output
// ends closes the queue and reaps the process.
void mcp_reader_thread(int stdout_fd, std::shared_ptr<McpReplyQueue> replies,
                       std::shared_ptr<McpPipeWriter> answers, std::shared_ptr<McpProcess> child,
                       std::string server_name);

// The compact JSON of {"args", "command", "env": [[name, value]...], "trust"} of a server:
// the same text means the same running configuration.
std::string mcp_fingerprint(const McpServerConfig& config);

// The PATH a server gets: MCP_PATH_DIRS joined with ':', then ':' and the inherited PATH when
// that is not empty.
std::string mcp_server_path();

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
