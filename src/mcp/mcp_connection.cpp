/*
 * Runs one JSON-RPC conversation with an MCP server process over its standard input and a reply
 * queue. mcp_request checks that the connection is still usable, takes the next id, and registers
 * that id with the queue before it writes. It then writes the line with a deadline through the
 * pipe writer and waits in await_reply. Each pipe or wait outcome is mapped to an error, and a
 * timeout or user stop also sends a cancellation notice. mcp_handshake holds conn.lock, sends
 * initialize and then notifications/initialized, and on failure ends the process group and adds
 * the server's standard error. The reply and handshake waits are process-wide atomics read at
 * request time.
 */
#include "mcp/mcp_connection.hpp"

#include <algorithm>
#include <utility>

#include "base/os_error.hpp"
#include "base/text.hpp"

namespace pv {

namespace {

// Milliseconds, starting at MCP_REPLY_TIMEOUT; atomics so the setters can change them while
// requests on other threads read them.
std::atomic<std::int64_t> g_reply_wait_ms{MCP_REPLY_TIMEOUT.count()};
std::atomic<std::int64_t> g_handshake_wait_ms{MCP_REPLY_TIMEOUT.count()};

// Ends the connection for good: no request waits on it any more and its process group goes.
void give_up(McpConnection& conn, std::string reason) {
  // The queue is given up before the group ends, so waiters get the reason rather than an exit.
  conn.replies->give_up(std::move(reason));
  conn.child->end_group();
}

void send_cancelled(McpConnection& conn, const std::string& method, std::uint64_t id,
                    const char* reason) {
  // A client never cancels its initialize.
  if (method == "initialize") return;
  // The notice reuses the request's id as requestId so the server can match it to the request.
  conn.stdin_pipe->send_nowait(
      json_dump(Json{{"jsonrpc", "2.0"},
                     {"method", "notifications/cancelled"},
                     {"params", {{"reason", reason}, {"requestId", id}}}}) +
      "\n");
}

// The request's line on the server's input, by the end of its reply wait; a line the server
// did not take whole gives the connection up.
Status send_request(McpConnection& conn, const std::string& method, const std::string& line,
                    std::chrono::milliseconds wait, const std::atomic<bool>* stop) {
  const McpPipeWriter::Outcome w =
      conn.stdin_pipe->write_line(line, std::chrono::steady_clock::now() + wait, stop);
  if (w.end == McpPipeWriter::End::Done) return {};
  // Every outcome but Done forgets the request, and a stopped queue takes precedence over the
  // write outcome.
  conn.replies->forget();
  if (conn.replies->stopped()) return mcp_server_stopped_error();
  // An OS write error is reported as a transport error without giving the connection up.
  if (w.end == McpPipeWriter::End::Failed)
    return fail("write failed:" + error_text(w.error), ErrorKind::Transport);
  // A line cut off in the pipe leaves nothing that the server could read after it.
  std::string error = fill(MCP_NOT_READING, {method});
  give_up(conn, error);
  // A user stop still gives the connection up, because a partial line may already be in the pipe.
  if (w.end == McpPipeWriter::End::Cancelled) return mcp_stopped_error();
  return fail(std::move(error));
}

// The reply to request n once it came, or why none will.
Result<Json> await_reply(McpConnection& conn, const std::string& method, std::uint64_t n,
                         std::chrono::milliseconds wait, const McpRequestOptions& options) {
  const std::atomic<bool>* stop = options.stop;
  Json msg;
  std::string reason;
  switch (conn.replies->wait_reply(msg, wait, stop, reason, conn.child.get(), options.deadline)) {
    case McpReplyQueue::Wait::Stopped: return mcp_server_stopped_error();
    case McpReplyQueue::Wait::GivenUp:
    // Both outcomes carry the queue's reason in the same message.
    case McpReplyQueue::Wait::Refused: return fail(method + " failed: " + reason);
    case McpReplyQueue::Wait::Timeout:
      // Send_cancelled skips initialize, so a handshake timeout sends no notice.
      send_cancelled(conn, method, n, "timed out");
      return fail(method + " timed out", ErrorKind::Timeout);
    case McpReplyQueue::Wait::Cancelled:
      send_cancelled(conn, method, n, "stopped by the user");
      return mcp_stopped_error();
    case McpReplyQueue::Wait::Closed: return fail(method + " disconnected", ErrorKind::Transport);
    case McpReplyQueue::Wait::Exited: return mcp_server_exited_error();
    case McpReplyQueue::Wait::Message: break;
  }
  // The whole JSON-RPC message; mcp_request picks out "result" or "error".
  return msg;
}

void log_initialized(const Json& init) {
  Json protocol = nullptr;
  Json server_name = nullptr;
  if (init.is_object()) {
    // Copied whatever its type; a missing field stays null in the log event.
    if (auto it = init.find("protocolVersion"); it != init.end()) protocol = *it;
    if (auto info = init.find("serverInfo"); info != init.end() && info->is_object()) {
      if (auto n = info->find("name"); n != info->end()) server_name = *n;
    }
  }
  mcp_log(Json{{"event", "mcp_server_initialized"},
               {"protocolVersion", std::move(protocol)},
               {"server", std::move(server_name)}});
}

}  // namespace

std::chrono::milliseconds set_mcp_reply_wait(std::chrono::milliseconds wait) {
  // Returns the previous wait so a caller can restore it, for example setting 5000 ms and later
  // putting back the old value.
  return std::chrono::milliseconds(g_reply_wait_ms.exchange(wait.count()));
}

std::chrono::milliseconds set_mcp_handshake_wait(std::chrono::milliseconds wait) {
  return std::chrono::milliseconds(g_handshake_wait_ms.exchange(wait.count()));
}

std::chrono::milliseconds mcp_reply_wait(std::string_view method) {
  // Only initialize uses the handshake wait; every other method, notifications included, uses the
  // reply wait.
  return std::chrono::milliseconds(method == "initialize" ? g_handshake_wait_ms.load()
                                                          : g_reply_wait_ms.load());
}

McpConnection::~McpConnection() {
  // The queue stops first so waiters wake, then the process group ends and its input closes; each
  // member may be null.
  if (replies) replies->stop();
  if (child) child->end_group();
  if (stdin_pipe) stdin_pipe->close();
}

// Name and id are left out, so renaming a server keeps its fingerprint; env is a list of [name,
// value] pairs in config order.
std::string mcp_fingerprint(const McpServerConfig& config) {
  Json env = Json::array();
  for (const auto& [name, value] : config.env) env.push_back(Json::array({name, value}));
  return json_dump(Json{{"args", config.args},
                        {"command", config.command},
                        {"env", std::move(env)},
                        {"trust", config.trust}});
}

Status write_mcp_message(McpConnection& conn, Json message) {
  std::string line = json_dump(message);
  line += '\n';
  const std::string method = message.is_object() ? message.value("method", "") : "";
  // With no stop flag, only the deadline can end this write; stalled and cancelled writes both
  // give the connection up.
  const McpPipeWriter::Outcome w = conn.stdin_pipe->write_line(
      line, std::chrono::steady_clock::now() + mcp_reply_wait(method), nullptr);
  switch (w.end) {
    case McpPipeWriter::End::Done: return {};
    case McpPipeWriter::End::Failed:
      return fail("write failed:" + error_text(w.error), ErrorKind::Transport);
    case McpPipeWriter::End::Stalled:
    case McpPipeWriter::End::Cancelled: break;
  }
  std::string error = fill(MCP_NOT_READING, {method});
  give_up(conn, error);
  return fail(std::move(error));
}

Result<Json> mcp_request(McpConnection& conn, const std::string& method, Json params,
                         const McpRequestOptions& options) {
  // None of these checks uses up an id.
  if (conn.replies->stopped()) return mcp_server_stopped_error();
  if (auto reason = conn.replies->given_up()) return fail(method + " failed: " + *reason);
  if (conn.child->exited()) return mcp_server_exited_error();
  if (options.stop != nullptr && options.stop->load()) return mcp_stopped_error();
  // The id also serves as the progress token, and it increases by one per request on this
  // connection.
  const std::uint64_t n = conn.next_id++;
  // Added only when params is an object; it replaces any "_meta" the caller set.
  if (options.progress && params.is_object()) params["_meta"] = Json{{"progressToken", n}};
  // The id is registered before the line is sent, so the queue is already waiting for id n when
  // its reply arrives.
  conn.replies->await(n, options.list_budget);
  std::chrono::milliseconds wait = options.wait.value_or(mcp_reply_wait(method));
  const auto now = std::chrono::steady_clock::now();
  // Clamped to the deadline: with a 30000 ms wait and the deadline 2000 ms away, the wait is 2000
  // ms; a past deadline gives 0.
  if (options.deadline < now + wait)
    wait = std::max(std::chrono::milliseconds(0),
                    std::chrono::duration_cast<std::chrono::milliseconds>(options.deadline - now));
  std::string line = json_dump(
      Json{{"id", n}, {"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}});
  line += '\n';
  if (Status sent = send_request(conn, method, line, wait, options.stop); !sent)
    return std::move(sent).take_error();
  // The reply wait starts again after the write, and options.deadline goes to wait_reply as well.
  Result<Json> msg = await_reply(conn, method, n, wait, options);
  if (!msg) return msg;
  // Usage is reported only when a message arrived.
  if (options.usage != nullptr) *options.usage = conn.replies->reply_usage();
  // An "error" member wins over "result" and is returned as its compact JSON text.
  if (auto err = msg->find("error"); err != msg->end())
    return fail("jsonrpc error:" + json_dump(*err), ErrorKind::ServerReply);
  if (auto res = msg->find("result"); res != msg->end()) return std::move(*res);
  // A reply with neither member yields null.
  return Json(nullptr);
}

Status mcp_handshake(McpConnection& conn, const std::atomic<bool>* stop,
                     std::chrono::steady_clock::time_point deadline, bool launcher) {
  // The lock is held for the whole handshake, so other holders of conn.lock cannot send between
  // initialize and its notification.
  MutexLock lk(conn.lock);
  McpRequestOptions options;
  options.stop = stop;
  options.deadline = deadline;
  // For a launcher with a finite deadline, initialize waits for all the time left, for example
  // 10000 ms even if the handshake wait is 5000 ms.
  if (launcher && deadline != std::chrono::steady_clock::time_point::max()) {
    options.wait = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
  }
  Result<Json> init =
      mcp_request(conn, "initialize",
                  Json{{"capabilities", Json::object()},
                       {"clientInfo", {{"name", MCP_CLIENT_NAME}, {"version", MCP_CLIENT_VERSION}}},
                       {"protocolVersion", MCP_PROTOCOL_VERSION}},
                  options);
  if (!init) {
    // Stop errors are returned as they are, without ending the group or adding standard error.
    if (is_mcp_stop(init.error_kind())) return std::move(init).take_error();
    // The process ends first, so its standard error is complete.
    conn.child->end_group();
    return fail(mcp_with_stderr(*conn.stderr_tail, init.error()), init.error_kind());
  }
  log_initialized(*init);

  // A notification has no id, so no reply is expected; only the write can fail.
  Status sent = write_mcp_message(conn, Json{{"jsonrpc", "2.0"},
                                             {"method", "notifications/initialized"},
                                             {"params", Json::object()}});
  if (!sent) {
    conn.child->end_group();
    return fail(mcp_with_stderr(*conn.stderr_tail, sent.error()), sent.error_kind());
  }
  return {};
}

int mcp_server_pid(const McpConnection& conn) {
  // -1 when there is no child process.
  return conn.child ? conn.child->pid() : -1;
}

bool mcp_server_exited(const McpConnection& conn) {
  // A connection without a child counts as exited, and one without a queue counts as stopped.
  return !conn.child || conn.child->exited();
}

bool mcp_server_stopped(const McpConnection& conn) {
  return !conn.replies || conn.replies->stopped();
}

bool mcp_server_given_up(const McpConnection& conn) {
  return conn.replies && conn.replies->given_up().has_value();
}

std::string mcp_failure_text(const McpConnection& conn, std::string error) {
  if (!conn.stderr_tail || !conn.child || !conn.replies) return error;
  // Standard error is added only once the process exited or the queue ended; before that the error
  // comes back unchanged.
  if (!conn.child->exited() && !conn.replies->ended()) return error;
  return mcp_with_stderr(*conn.stderr_tail, std::move(error));
}

}  // namespace pv
