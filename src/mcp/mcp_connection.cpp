#include "mcp/mcp_connection.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <set>
#include <thread>
#include <utility>

#include "base/os_error.hpp"
#include "base/text.hpp"
#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "platform/proc.hpp"
#include "platform/sandbox.hpp"
#include "platform/spawn.hpp"
#include "store/data_dir.hpp"

namespace pv {

// ---------------------------------------------------------------------------------------------
// The pieces shared between a connection and its reader thread.

class McpProcess {
 public:
  explicit McpProcess(ChildProcess child) : child_(std::move(child)), pid_(child_.pid) {}

  int pid() const { return pid_; }

  // Whether the process has ended, without reaping it: an unreaped process keeps its id (and
  // its group's id) from being reused, so ending the group stays safe until it is reaped.
  bool exited() {
    std::lock_guard<std::mutex> lk(m_);
    return child_.exit_code || child_has_ended(pid_, child_.pidfd);
  }

  // Kills the whole process group (npx starts npm, a shell and node; all of them hold the
  // pipes). Nothing happens once the leader has been reaped.
  void end_group() {
    std::lock_guard<std::mutex> lk(m_);
    kill_process_group(child_, SIGKILL);
  }

  // Whether the process ends within the limit (looked at every few milliseconds).
  bool ends_within(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!exited()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  // Blocks until the process has ended, then reaps it and keeps its status.
  void reap() {
    while (!reap_once()) {
    }
  }

 private:
  bool reap_once() {
    int pidfd = -1;
    {
      std::lock_guard<std::mutex> lk(m_);
      if (child_.exit_code) return true;
      pidfd = child_.pidfd;
    }
    wait_child_end(pid_, pidfd);
    std::lock_guard<std::mutex> lk(m_);
    Result<std::optional<int>> r = try_wait(child_);
    // A child that cannot be waited for counts as reaped, so it is never signalled.
    if (!r) child_.exit_code = -1;
    return child_.exit_code.has_value();
  }

  std::mutex m_;
  ChildProcess child_;
  const int pid_;
};

namespace {

// How long a request still waits for its reply after the server's process ended.
constexpr std::chrono::milliseconds REPLY_AFTER_EXIT{250};
// How long the reader waits, once the output has ended, for the process to end with it before
// it takes the server for one that closed its output and lives on.
constexpr std::chrono::milliseconds EXIT_AFTER_OUTPUT{1000};

bool is_reply_to(const Json& msg, std::uint64_t n) {
  if (!msg.is_object() || msg.contains("method")) return false;
  const auto it = msg.find("id");
  if (it == msg.end()) return false;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>() == n;
  if (it->is_number_integer()) {
    const std::int64_t v = it->get<std::int64_t>();
    return v >= 0 && static_cast<std::uint64_t>(v) == n;
  }
  return false;
}

}  // namespace

// Only a waiting request wants anything from the server: its reply, and any other message as
// a sign of life that starts its wait afresh. So the reader keeps at most that one reply and a
// count of the other messages; whatever arrives while no request waits (a flood of
// notifications, a late reply) is dropped at once and memory stays flat.
class McpReplyQueue {
 public:
  enum class Wait { Message, Timeout, Closed, Stopped, GivenUp, Cancelled, Refused, Exited };

  void push(Json message) {
    {
      std::lock_guard<std::mutex> lk(m_);
      if (stopped_ || given_up_ || !awaited_) return;
      if (is_reply_to(message, *awaited_)) {
        if (!reply_) reply_ = std::move(message);
      } else {
        ++activity_;
      }
    }
    cv_.notify_all();
  }

  // A line that was not parsed: when it is the reply to the awaited request (by its id), the
  // request fails with the reason; anything else counts as a sign of life.
  void refuse(std::optional<std::uint64_t> id, std::string reason) {
    {
      std::lock_guard<std::mutex> lk(m_);
      if (stopped_ || given_up_ || !awaited_) return;
      if (id && *id == *awaited_) {
        if (!reply_ && !refused_) refused_ = std::move(reason);
      } else {
        ++activity_;
      }
    }
    cv_.notify_all();
  }

  // Before the request goes out, so that a quick reply is not missed.
  void await(std::uint64_t id) {
    std::lock_guard<std::mutex> lk(m_);
    awaited_ = id;
    reply_.reset();
    refused_.reset();
  }

  void forget() {
    std::lock_guard<std::mutex> lk(m_);
    awaited_.reset();
    reply_.reset();
    refused_.reset();
  }

  void close() {
    {
      std::lock_guard<std::mutex> lk(m_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  void stop() {
    {
      std::lock_guard<std::mutex> lk(m_);
      stopped_ = true;
      awaited_.reset();
      reply_.reset();
    }
    cv_.notify_all();
  }

  bool stopped() {
    std::lock_guard<std::mutex> lk(m_);
    return stopped_;
  }

  // The connection cannot be used any more; every wait ends with the reason.
  void give_up(std::string reason) {
    {
      std::lock_guard<std::mutex> lk(m_);
      if (!given_up_) given_up_ = std::move(reason);
      awaited_.reset();
      reply_.reset();
    }
    cv_.notify_all();
  }

  std::optional<std::string> given_up() {
    std::lock_guard<std::mutex> lk(m_);
    return given_up_;
  }

  // Whether the reader has ended or the connection was given up.
  bool ended() {
    std::lock_guard<std::mutex> lk(m_);
    return closed_ || given_up_.has_value();
  }

  // Waits for the reply to the awaited request; `limit` is an inactivity limit: every other
  // message of the server starts it afresh. A true *cancel ends the wait within MCP_STOP_POLL.
  // The end of `child` ends the wait too, once a reply it wrote just before has had a moment
  // to arrive: a process that it left behind may keep the output open, so the output's end may
  // never come.
  Wait wait_reply(Json& out, std::chrono::milliseconds limit, const std::atomic<bool>* cancel,
                  std::string& reason, McpProcess* child) {
    using Clock = std::chrono::steady_clock;
    std::unique_lock<std::mutex> lk(m_);
    std::uint64_t seen = activity_;
    Clock::time_point deadline = Clock::now() + limit;
    std::optional<Clock::time_point> exited_at;
    for (;;) {
      Clock::time_point until = deadline;
      if (cancel != nullptr || child != nullptr)
        until = std::min(until, Clock::now() + MCP_STOP_POLL);
      cv_.wait_until(lk, until, [&] {
        return stopped_ || given_up_ || reply_ || refused_ || closed_ || activity_ != seen;
      });
      if (stopped_) return Wait::Stopped;
      if (given_up_) {
        reason = *given_up_;
        return Wait::GivenUp;
      }
      if (refused_) {
        reason = std::exchange(*refused_, std::string());
        refused_.reset();
        awaited_.reset();
        return Wait::Refused;
      }
      if (reply_) {
        out = std::move(*reply_);
        reply_.reset();
        awaited_.reset();
        return Wait::Message;
      }
      if (closed_) {
        awaited_.reset();
        return Wait::Closed;
      }
      const Clock::time_point now = Clock::now();
      if (activity_ != seen) {
        seen = activity_;
        deadline = now + limit;
        continue;
      }
      if (cancel != nullptr && cancel->load()) {
        awaited_.reset();
        return Wait::Cancelled;
      }
      if (child != nullptr && !exited_at && child->exited()) exited_at = now;
      if (exited_at && now >= *exited_at + REPLY_AFTER_EXIT) {
        awaited_.reset();
        return Wait::Exited;
      }
      if (now >= deadline) {
        awaited_.reset();
        return Wait::Timeout;
      }
    }
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::optional<std::uint64_t> awaited_;
  std::optional<Json> reply_;
  std::optional<std::string> refused_;  // why the awaited reply was not parsed
  std::uint64_t activity_ = 0;
  bool closed_ = false;
  bool stopped_ = false;
  std::optional<std::string> given_up_;
};

class McpPipeWriter {
 public:
  enum class End { Done, Failed, Stalled, Cancelled };
  struct Outcome {
    End end = End::Done;
    int error = 0;  // of Failed
  };

  // The descriptor is made non-blocking: the reader thread's answers must never block (a
  // server that writes to a full output pipe stops reading its input), the requester waits
  // for room with poll instead.
  explicit McpPipeWriter(int fd) : fd_(fd) {
    if (fd_ >= 0) ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
  }
  ~McpPipeWriter() { close(); }

  // Writes one whole line, after whatever answers are still pending, by the deadline; a true
  // *cancel ends the wait for room within MCP_STOP_POLL.
  Outcome write_line(std::string_view line, std::chrono::steady_clock::time_point deadline,
                     const std::atomic<bool>* cancel) {
    Outcome out;
    {
      std::lock_guard<std::mutex> lk(write_m_);
      std::string pending = take_pending();
      if (pending.empty()) {
        out = write_until(line, deadline, cancel);
      } else {
        pending.append(line);
        out = write_until(pending, deadline, cancel);
      }
    }
    flush_pending();
    return out;
  }

  // Queues a line and writes as much as the pipe takes now; never blocks for long. Past
  // MCP_MAX_PENDING_ANSWERS queued bytes the line is dropped.
  void send_nowait(std::string_view line) {
    {
      std::lock_guard<std::mutex> lk(pending_m_);
      if (pending_.size() + line.size() > MCP_MAX_PENDING_ANSWERS) return;
      pending_ += line;
    }
    flush_pending();
  }

  void close() {
    std::lock_guard<std::mutex> lk(write_m_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  std::string take_pending() {
    std::lock_guard<std::mutex> lk(pending_m_);
    return std::exchange(pending_, std::string());
  }

  Outcome write_until(std::string_view buf, std::chrono::steady_clock::time_point deadline,
                      const std::atomic<bool>* cancel) {
    using Clock = std::chrono::steady_clock;
    std::size_t off = 0;
    while (off < buf.size()) {
      if (fd_ < 0) return {End::Failed, EBADF};
      const ssize_t n = ::write(fd_, buf.data() + off, buf.size() - off);
      if (n > 0) {
        off += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) {
        if (cancel != nullptr && cancel->load()) return {End::Cancelled, 0};
        const Clock::time_point now = Clock::now();
        if (now >= deadline) return {End::Stalled, 0};
        auto slice = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) +
                     std::chrono::milliseconds(1);
        if (cancel != nullptr) slice = std::min(slice, MCP_STOP_POLL);
        pollfd p{fd_, POLLOUT, 0};
        ::poll(&p, 1, static_cast<int>(slice.count()));
        continue;
      }
      return {End::Failed, n < 0 ? errno : EIO};
    }
    return {};
  }

  // Writes pending answers without waiting for room. Whoever holds the write lock flushes
  // after letting go, so an answer queued meanwhile is not left behind.
  void flush_pending() {
    for (;;) {
      std::unique_lock<std::mutex> lk(write_m_, std::try_to_lock);
      if (!lk.owns_lock()) return;
      std::lock_guard<std::mutex> pk(pending_m_);
      if (pending_.empty() || fd_ < 0) return;
      while (!pending_.empty()) {
        const ssize_t n = ::write(fd_, pending_.data(), pending_.size());
        if (n > 0) {
          pending_.erase(0, static_cast<std::size_t>(n));
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return;  // the next request writes the rest first
        pending_.clear();                      // the server has gone
        return;
      }
    }
  }

  std::mutex write_m_;
  int fd_;
  std::mutex pending_m_;
  std::string pending_;
};

class McpStderrTail {
 public:
  void append(std::string_view bytes) {
    std::lock_guard<std::mutex> lk(m_);
    data_.append(bytes);
    if (data_.size() > 2 * MCP_STDERR_TAIL_BYTES) {
      data_.erase(0, data_.size() - MCP_STDERR_TAIL_BYTES);
      cut_ = true;
    }
  }

  void end() {
    {
      std::lock_guard<std::mutex> lk(m_);
      ended_ = true;
    }
    cv_.notify_all();
  }

  void wait_end(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lk(m_);
    cv_.wait_for(lk, limit, [&] { return ended_; });
  }

  // The last lines, at most MCP_STDERR_TAIL_BYTES, without trailing white space.
  std::string text() {
    std::string t;
    bool cut = false;
    {
      std::lock_guard<std::mutex> lk(m_);
      cut = cut_ || data_.size() > MCP_STDERR_TAIL_BYTES;
      t = data_.size() > MCP_STDERR_TAIL_BYTES ? data_.substr(data_.size() - MCP_STDERR_TAIL_BYTES)
                                               : data_;
    }
    // A cut start is the rest of a line: the tail begins with the next whole one.
    if (cut) {
      const std::size_t nl = t.find('\n');
      if (nl != std::string::npos && nl + 1 < t.size()) t.erase(0, nl + 1);
    }
    while (!t.empty() &&
           (t.back() == '\n' || t.back() == '\r' || t.back() == ' ' || t.back() == '\t')) {
      t.pop_back();
    }
    return utf8_valid(t) ? t : utf8_lossy(t);
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::string data_;
  bool cut_ = false;
  bool ended_ = false;
};

// ---------------------------------------------------------------------------------------------

namespace {

std::atomic<std::int64_t> g_reply_wait_ms{MCP_REPLY_TIMEOUT.count()};
std::atomic<std::int64_t> g_handshake_wait_ms{MCP_REPLY_TIMEOUT.count()};
std::atomic<std::int64_t> g_start_retry_after_ms{
    std::chrono::duration_cast<std::chrono::milliseconds>(MCP_START_RETRY_AFTER).count()};
// How long a failure text waits for the rest of the standard error of a server that ended.
constexpr std::chrono::milliseconds STDERR_END_WAIT{500};
// The reader's line buffer takes room for a whole line at once past this size, so that a long
// line is never copied while it grows.
constexpr std::size_t LINE_BUFFER_STEP = std::size_t{1} << 20;

std::string pids_path() {
  return data_path("mcp.pids");
}

void append_pid_line(int pid) {
  // One write per line, so lines of concurrent starts never mix.
  (void)append_to_file(pids_path(), PRIVATE_FILE_MODE, std::to_string(pid) + "\n");
}

std::uint64_t stop_mark_locked(McpServerMap& map, const std::string& id) {
  const auto it = map.stops.find(id);
  return (it == map.stops.end() ? 0 : it->second) + map.shutdowns;
}

// Stop first, so a running call or handshake reads "server stopped" rather than a transport
// error; then the process group goes.
void end_connection(McpConnection& conn) {
  conn.replies->stop();
  conn.child->end_group();
}

// What the reader thread answers to a request of the server.
std::string answer_to_request(const Json& request) {
  Json reply = {{"id", request.at("id")}, {"jsonrpc", "2.0"}};
  const auto method = request.find("method");
  if (method->is_string() && method->get<std::string>() == "ping") {
    reply["result"] = Json::object();
  } else {
    reply["error"] = {{"code", -32601}, {"message", "method not found"}};
  }
  return json_dump(reply) + "\n";
}

// The id of a reply (a message with an unsigned "id" and no "method"), found without making
// the message's tree.
std::optional<std::uint64_t> reply_id_of(std::string_view line) {
  JsonReader r(line, JSON_MAX_DEPTH);
  if (r.peek() != JsonReader::Kind::Object || !r.begin_object()) return std::nullopt;
  std::optional<std::uint64_t> id;
  bool method = false;
  std::string key;
  while (r.next_key(key)) {
    std::uint64_t n = 0;
    if (key == "id" && r.peek() == JsonReader::Kind::Number && r.read_uint(n)) {
      id = n;
      continue;
    }
    if (r.failed()) return std::nullopt;
    if (key == "method") method = true;
    if (!r.skip_value()) return std::nullopt;
  }
  if (r.failed() || method) return std::nullopt;
  return id;
}

void handle_line(std::string_view line, McpReplyQueue& replies, McpPipeWriter& answers) {
  Json msg = json_parse_lenient(line);
  if (msg.is_discarded()) return;
  if (msg.is_object() && msg.contains("method") && msg.contains("id")) {
    answers.send_nowait(answer_to_request(msg));
  }
  replies.push(std::move(msg));
}

void mcp_stderr_thread(int fd, std::shared_ptr<McpStderrTail> tail) {
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    tail->append(std::string_view(chunk, static_cast<std::size_t>(n)));
  }
  ::close(fd);
  tail->end();
}

std::string with_stderr(McpStderrTail& tail, std::string error) {
  tail.wait_end(STDERR_END_WAIT);
  const std::string text = tail.text();
  if (text.empty()) return error;
  return error + "\nstderr:\n" + mask_mcp_secrets(text);
}

// The task's stop and a stop of the server: neither is a failure of the server.
bool is_a_stop(ErrorKind kind) {
  return kind == ErrorKind::Stopped || kind == ErrorKind::Cancelled;
}

// Ends the connection for good: no request waits on it any more and its process group goes.
void give_up(McpConnection& conn, std::string reason) {
  conn.replies->give_up(std::move(reason));
  conn.child->end_group();
}

void send_cancelled(McpConnection& conn, const std::string& method, std::uint64_t id,
                    const char* reason) {
  // A client never cancels its initialize.
  if (method == "initialize") return;
  conn.stdin_pipe->send_nowait(
      json_dump(Json{{"jsonrpc", "2.0"},
                     {"method", "notifications/cancelled"},
                     {"params", {{"reason", reason}, {"requestId", id}}}}) +
      "\n");
}

// Spawns the server, writes its pid line and registers it as starting (in `registered`, which
// the caller takes out of the map again), then runs the handshake. A stop of the id since
// stop_mark was taken ends it at any point; nothing is spawned after such a stop. A true *stop
// ends the handshake at once.
Result<McpConnectionRef> start_server(const McpServerConfig& config, std::string fingerprint,
                                      std::uint64_t stop_mark, McpConnectionRef& registered,
                                      const std::atomic<bool>* stop) {
  ProcessCommand cmd;
  cmd.program = config.command;
  cmd.args = config.args;
  for (const auto& [name, value] : config.env) cmd.env.emplace_back(name, value);
  cmd.env.emplace_back("PATH", mcp_server_path());
  cmd.env.emplace_back(MCP_OWNER_ENV, data_dir());
  SpawnOptions options;
  options.in = StdStream::Pipe;
  options.out = StdStream::Pipe;
  options.err = StdStream::Pipe;
  // The server runs in the sandbox, with the data folder read-only and its secret files hidden;
  // a program that does not exist still fails here, as a start failure.
  std::optional<SandboxedCommand> sandbox;
  int output_read = -1;  // the server's standard output, when the sandbox passes it
  if (sandbox_status()) {
    Result<std::string> program = find_program(cmd.program, cmd.cwd, child_environment(cmd));
    if (!program) return fail("spawn failed:" + program.error());
    // A path is taken as given: it must name a program here as it would for exec.
    if (::access(program->c_str(), X_OK) != 0) return fail("spawn failed:" + last_error_text());
    cmd.program = *program;
    SandboxRules rules;
    rules.protected_dir = data_dir();
    rules.hidden = is_secret_data_file_name;
    // What a server leaves behind ends with it, and its output ends when it closes it (not
    // only when bubblewrap exits).
    rules.own_pids = true;
    int output[2];
    if (::pipe2(output, O_CLOEXEC) != 0) return fail("spawn failed:" + last_error_text());
    output_read = output[0];
    rules.output_fd = output[1];
    Result<SandboxedCommand> prepared = sandboxed(SANDBOX_PROGRAM, cmd, rules);
    if (!prepared) {
      ::close(output_read);
      return fail("spawn failed:" + prepared.error());
    }
    sandbox.emplace(std::move(*prepared));
    options.pass_fds = sandbox->pass_fds;
    options.out = StdStream::Null;
  }

  McpServerMap& map = MCP_SERVERS();
  auto conn = std::make_shared<McpConnection>();
  int out_fd = -1;
  int in_fd = -1;
  int err_fd = -1;
  int pid = -1;
  {
    std::lock_guard<std::mutex> spawning(map.spawn_lock);
    {
      std::lock_guard<std::mutex> lk(map.lock);
      if (stop_mark_locked(map, config.id) != stop_mark) {
        if (output_read >= 0) ::close(output_read);
        return mcp_server_stopped_error();
      }
    }
    Result<ChildProcess> spawned = spawn_child(sandbox ? sandbox->command : cmd, options);
    // Our copies of what the sandbox passed go now: the output's write end is the server's alone.
    sandbox.reset();
    if (!spawned) {
      if (output_read >= 0) ::close(output_read);
      return fail("spawn failed:" + spawned.error());
    }
    ChildProcess child = std::move(spawned).value();
    pid = child.pid;
    append_pid_line(pid);
    in_fd = std::exchange(child.stdin_fd, -1);
    out_fd = output_read >= 0 ? output_read : std::exchange(child.stdout_fd, -1);
    err_fd = std::exchange(child.stderr_fd, -1);
    conn->child = std::make_shared<McpProcess>(std::move(child));
    conn->stdin_pipe = std::make_shared<McpPipeWriter>(in_fd);
    conn->replies = std::make_shared<McpReplyQueue>();
    conn->stderr_tail = std::make_shared<McpStderrTail>();
    conn->fingerprint = std::move(fingerprint);
    std::lock_guard<std::mutex> lk(map.lock);
    // A stop that came after the check above (shutdown cannot: it waits for the spawn lock).
    if (stop_mark_locked(map, config.id) != stop_mark) {
      conn->replies->stop();
    } else {
      map.starting.emplace(config.id, conn);
      registered = conn;
    }
  }
  mcp_log(Json{{"event", "mcp_server_spawned"}, {"pid", pid}, {"server", config.name}});

  if (err_fd >= 0) {
    try {
      std::thread(mcp_stderr_thread, err_fd, conn->stderr_tail).detach();
    } catch (const std::exception&) {
      discard_pipe_in_background(err_fd);  // the server must never block on a full pipe
      conn->stderr_tail->end();
    }
  } else {
    conn->stderr_tail->end();
  }
  if (in_fd < 0 || out_fd < 0 || conn->replies->stopped()) {
    if (out_fd >= 0) ::close(out_fd);
    conn->child->end_group();
    conn->child->reap();  // no reader thread will
    if (conn->replies->stopped()) return mcp_server_stopped_error();
    return fail(in_fd < 0 ? "server stdin unavailable" : "server stdout unavailable");
  }
  try {
    std::thread(mcp_reader_thread, out_fd, conn->replies, conn->stdin_pipe, conn->child,
                config.name)
        .detach();
  } catch (const std::exception& e) {
    ::close(out_fd);
    conn->child->end_group();
    conn->child->reap();
    return fail(std::string("reader thread failed:") + e.what());
  }

  Result<Json> init =
      mcp_request(*conn, "initialize",
                  Json{{"capabilities", Json::object()},
                       {"clientInfo", {{"name", MCP_CLIENT_NAME}, {"version", MCP_CLIENT_VERSION}}},
                       {"protocolVersion", MCP_PROTOCOL_VERSION}},
                  McpRequestOptions{stop, false});
  if (!init) {
    if (is_a_stop(init.error_kind())) return std::move(init).take_error();
    // The process ends first, so its standard error is complete.
    conn->child->end_group();
    return fail(with_stderr(*conn->stderr_tail, init.error()), init.error_kind());
  }

  Json protocol = nullptr;
  Json server_name = nullptr;
  if (init->is_object()) {
    if (auto it = init->find("protocolVersion"); it != init->end()) protocol = *it;
    if (auto info = init->find("serverInfo"); info != init->end() && info->is_object()) {
      if (auto n = info->find("name"); n != info->end()) server_name = *n;
    }
  }
  mcp_log(Json{{"event", "mcp_server_initialized"},
               {"protocolVersion", std::move(protocol)},
               {"server", std::move(server_name)}});

  Status sent = write_mcp_message(*conn, Json{{"jsonrpc", "2.0"},
                                              {"method", "notifications/initialized"},
                                              {"params", Json::object()}});
  if (!sent) {
    conn->child->end_group();
    return fail(with_stderr(*conn->stderr_tail, sent.error()), sent.error_kind());
  }
  return conn;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

std::chrono::milliseconds set_mcp_reply_wait(std::chrono::milliseconds wait) {
  return std::chrono::milliseconds(g_reply_wait_ms.exchange(wait.count()));
}

std::chrono::milliseconds set_mcp_handshake_wait(std::chrono::milliseconds wait) {
  return std::chrono::milliseconds(g_handshake_wait_ms.exchange(wait.count()));
}

std::chrono::milliseconds mcp_reply_wait(std::string_view method) {
  return std::chrono::milliseconds(method == "initialize" ? g_handshake_wait_ms.load()
                                                          : g_reply_wait_ms.load());
}

std::chrono::milliseconds set_mcp_start_retry_after(std::chrono::milliseconds wait) {
  return std::chrono::milliseconds(g_start_retry_after_ms.exchange(wait.count()));
}

McpConnection::~McpConnection() {
  if (replies) replies->stop();
  if (child) child->end_group();
  if (stdin_pipe) stdin_pipe->close();
}

McpServerMap& MCP_SERVERS() {
  static McpServerMap* map = new McpServerMap();  // servers outlive a normal close
  return *map;
}

std::string mcp_fingerprint(const McpServerConfig& config) {
  Json env = Json::array();
  for (const auto& [name, value] : config.env) env.push_back(Json::array({name, value}));
  return json_dump(Json{{"args", config.args},
                        {"command", config.command},
                        {"env", std::move(env)},
                        {"trust", config.trust}});
}

std::string mcp_server_path() {
  const std::string home = home_dir();
  std::string path;
  for (const char* dir : MCP_PATH_DIRS) {
    std::string d = dir;
    if (d.starts_with("{}")) d = home + d.substr(2);
    if (!path.empty()) path += ':';
    path += d;
  }
  const std::string inherited = env_get("PATH").value_or("");
  if (!inherited.empty()) path += ":" + inherited;
  return path;
}

std::uint64_t mcp_stop_mark(const std::string& id) {
  McpServerMap& map = MCP_SERVERS();
  std::lock_guard<std::mutex> lk(map.lock);
  return stop_mark_locked(map, id);
}

Result<McpConnectionRef> ensure_mcp_server(const McpServerConfig& config,
                                           const std::atomic<bool>* stop) {
  return ensure_mcp_server(config, mcp_stop_mark(config.id), stop);
}

Result<McpConnectionRef> ensure_mcp_server(const McpServerConfig& config, std::uint64_t stop_mark,
                                           const std::atomic<bool>* stop) {
  using Clock = std::chrono::steady_clock;
  std::string fingerprint = mcp_fingerprint(config);
  McpServerMap& map = MCP_SERVERS();
  McpConnectionRef existing;
  {
    std::lock_guard<std::mutex> lk(map.lock);
    if (stop_mark_locked(map, config.id) != stop_mark) return mcp_server_stopped_error();
    if (auto it = map.servers.find(config.id); it != map.servers.end()) existing = it->second;
  }
  // The fingerprint never changes and the process has a lock of its own, so the check needs
  // neither the map lock nor the connection lock.
  if (existing && existing->fingerprint == fingerprint && !existing->replies->stopped() &&
      !existing->replies->given_up() && !existing->child->exited()) {
    return existing;
  }
  if (existing) {
    std::lock_guard<std::mutex> lk(map.lock);
    if (auto it = map.servers.find(config.id); it != map.servers.end() && it->second == existing)
      map.servers.erase(it);
  }
  existing.reset();  // a holder that still uses it ends it when done
  if (stop != nullptr && stop->load()) return mcp_stopped_error();
  {
    std::lock_guard<std::mutex> lk(map.lock);
    if (auto it = map.start_failures.find(config.id);
        it != map.start_failures.end() && it->second.fingerprint == fingerprint) {
      const auto left =
          std::chrono::milliseconds(g_start_retry_after_ms.load()) - (Clock::now() - it->second.at);
      if (left > Clock::duration::zero()) {
        const auto seconds = std::chrono::ceil<std::chrono::seconds>(left).count();
        return fail(fill(MCP_START_FAILED_RECENTLY, {std::to_string(seconds), it->second.error}));
      }
    }
  }

  McpConnectionRef registered;
  Result<McpConnectionRef> started = start_server(config, fingerprint, stop_mark, registered, stop);
  McpConnectionRef replaced;
  {
    std::lock_guard<std::mutex> lk(map.lock);
    // Out of the starting servers and into the map in one step, so a stop finds it in one of
    // the two.
    const auto [first, last] = map.starting.equal_range(config.id);
    for (auto it = first; it != last; ++it) {
      if (it->second == registered) {
        map.starting.erase(it);
        break;
      }
    }
    const bool stopped_meanwhile = stop_mark_locked(map, config.id) != stop_mark;
    if (started) {
      map.start_failures.erase(config.id);
      if (stopped_meanwhile) {
        // Saved, removed or shut down while it started: never put a stopped server back.
        started.value()->replies->stop();
      } else {
        McpConnectionRef& slot = map.servers[config.id];
        replaced = std::exchange(slot, started.value());
      }
    } else if (!stopped_meanwhile && !is_a_stop(started.error_kind())) {
      map.start_failures[config.id] = {fingerprint, Clock::now(), started.error()};
    }
  }
  if (!started) return started;
  if (started.value()->replies->stopped()) return mcp_server_stopped_error();
  return started;
}

Status write_mcp_message(McpConnection& conn, Json message) {
  std::string line = json_dump(message);
  line += '\n';
  const std::string method = message.is_object() ? message.value("method", "") : "";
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
  if (conn.replies->stopped()) return mcp_server_stopped_error();
  if (auto reason = conn.replies->given_up()) return fail(method + " failed: " + *reason);
  if (conn.child->exited()) return mcp_server_exited_error();
  if (options.stop != nullptr && options.stop->load()) return mcp_stopped_error();
  const std::uint64_t n = conn.next_id++;
  if (options.progress && params.is_object()) params["_meta"] = Json{{"progressToken", n}};
  conn.replies->await(n);
  const std::chrono::milliseconds wait = mcp_reply_wait(method);
  std::string line = json_dump(
      Json{{"id", n}, {"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}});
  line += '\n';
  const McpPipeWriter::Outcome w =
      conn.stdin_pipe->write_line(line, std::chrono::steady_clock::now() + wait, options.stop);
  if (w.end != McpPipeWriter::End::Done) {
    conn.replies->forget();
    if (conn.replies->stopped()) return mcp_server_stopped_error();
    if (w.end == McpPipeWriter::End::Failed)
      return fail("write failed:" + error_text(w.error), ErrorKind::Transport);
    // A line cut off in the pipe leaves nothing that the server could read after it.
    std::string error = fill(MCP_NOT_READING, {method});
    give_up(conn, error);
    if (w.end == McpPipeWriter::End::Cancelled) return mcp_stopped_error();
    return fail(std::move(error));
  }
  Json msg;
  std::string reason;
  switch (conn.replies->wait_reply(msg, wait, options.stop, reason, conn.child.get())) {
    case McpReplyQueue::Wait::Stopped: return mcp_server_stopped_error();
    case McpReplyQueue::Wait::GivenUp:
    case McpReplyQueue::Wait::Refused: return fail(method + " failed: " + reason);
    case McpReplyQueue::Wait::Timeout:
      send_cancelled(conn, method, n, "timed out");
      return fail(method + " timed out", ErrorKind::Timeout);
    case McpReplyQueue::Wait::Cancelled:
      send_cancelled(conn, method, n, "stopped by the user");
      return mcp_stopped_error();
    case McpReplyQueue::Wait::Closed: return fail(method + " disconnected", ErrorKind::Transport);
    case McpReplyQueue::Wait::Exited: return mcp_server_exited_error();
    case McpReplyQueue::Wait::Message: break;
  }
  if (auto err = msg.find("error"); err != msg.end())
    return fail("jsonrpc error:" + json_dump(*err), ErrorKind::ServerReply);
  if (auto res = msg.find("result"); res != msg.end()) return std::move(*res);
  return Json(nullptr);
}

void stop_mcp_server(const std::string& id) {
  McpServerMap& map = MCP_SERVERS();
  std::vector<McpConnectionRef> ended;
  {
    std::lock_guard<std::mutex> lk(map.lock);
    ++map.stops[id];
    map.start_failures.erase(id);
    if (auto it = map.servers.find(id); it != map.servers.end()) {
      ended.push_back(std::move(it->second));
      map.servers.erase(it);
    }
    const auto [first, last] = map.starting.equal_range(id);
    for (auto it = first; it != last; ++it) ended.push_back(it->second);
  }
  for (const McpConnectionRef& conn : ended) end_connection(*conn);
}

void retire_mcp_connection(const std::string& id, const McpConnectionRef& conn) {
  McpServerMap& map = MCP_SERVERS();
  {
    std::lock_guard<std::mutex> lk(map.lock);
    if (auto it = map.servers.find(id); it != map.servers.end() && it->second == conn)
      map.servers.erase(it);
  }
  if (conn) conn->child->end_group();
}

namespace {

// A process that a server started in a session of its own has left the server's process
// group; without the sandbox's PID namespace it is found by the mark in its environment.
void end_detached_leftovers() {
  const std::string mark = std::string(MCP_OWNER_ENV) + "=" + data_dir();
  const pid_t self = ::getpid();
  for (const pid_t pid : process_ids()) {
    if (pid <= 1 || pid == self) continue;
    const int pidfd = open_pidfd(pid);
    if (pidfd < 0) continue;
    if (environment_holds(pid, mark) && pidfd_process_alive(pidfd))
      signal_process(pid, pidfd, SIGKILL);
    ::close(pidfd);
  }
}

}  // namespace

void shutdown_mcp_servers() {
  McpServerMap& map = MCP_SERVERS();
  std::lock_guard<std::mutex> spawning(map.spawn_lock);
  std::vector<McpConnectionRef> ended;
  {
    std::lock_guard<std::mutex> lk(map.lock);
    ++map.shutdowns;
    map.start_failures.clear();
    for (auto& [id, conn] : map.servers) ended.push_back(std::move(conn));
    map.servers.clear();
    for (const auto& [id, conn] : map.starting) ended.push_back(conn);
  }
  for (const McpConnectionRef& conn : ended) end_connection(*conn);
  end_detached_leftovers();
  (void)remove_file(pids_path());
}

std::vector<std::int32_t> parse_mcp_pids(std::string_view text) {
  std::vector<std::int32_t> ids;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = trim(line);
    // One optional sign, then digits only.
    std::string_view digits = line;
    if (line.starts_with('+') || line.starts_with('-')) digits.remove_prefix(1);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
      continue;
    if (line.starts_with('+')) line = digits;
    std::int32_t v = 0;
    const auto [p, ec] = std::from_chars(line.data(), line.data() + line.size(), v);
    if (ec == std::errc() && p == line.data() + line.size()) ids.push_back(v);
  }
  return ids;
}

namespace {

// Whether pid is a server started for this data folder. The pidfd pins the process while its
// environment is read, so a reused id is not mistaken for the server it replaced.
bool owned_server(pid_t pid, const std::string& owner, int pidfd) {
  return environment_holds(pid, std::string(MCP_OWNER_ENV) + "=" + owner) &&
         pidfd_process_alive(pidfd);
}

// The running processes of each of these process groups.
std::map<pid_t, std::vector<pid_t>> group_members(const std::set<pid_t>& groups) {
  std::map<pid_t, std::vector<pid_t>> members;
  for (const pid_t pid : process_ids()) {
    const std::optional<pid_t> group = process_group_from_proc(pid);
    if (group && groups.count(*group) != 0) members[*group].push_back(pid);
  }
  return members;
}

}  // namespace

void kill_orphan_mcp_servers() {
  const std::string path = pids_path();
  Result<std::string> text = read_file_bytes(path);
  if (!text || !utf8_valid(*text)) return;
  const std::string owner = data_dir();
  const pid_t self = ::getpid();
  const std::optional<pid_t> own_group = process_group(0);
  std::vector<pid_t> recorded;
  for (const std::int32_t pid : parse_mcp_pids(*text)) {
    if (pid > 1 && pid != self && pid != own_group) recorded.push_back(pid);
  }
  // A server's group outlives its leader when the leader ends on its own, so the groups are
  // looked up as well as the processes.
  const std::map<pid_t, std::vector<pid_t>> members =
      group_members(std::set<pid_t>(recorded.begin(), recorded.end()));
  for (const pid_t pid : recorded) {
    const int pidfd = open_pidfd(pid);
    if (owned_server(pid, owner, pidfd)) {
      if (process_group(pid) == pid)
        signal_group(pid, SIGKILL);
      else
        signal_process(pid, pidfd, SIGKILL);
    } else if (const auto it = members.find(pid); it != members.end()) {
      // No group id is reused while a member lives, so a member of ours that still belongs
      // to the group (checked while its pidfd pins it) makes the whole group ours.
      for (const pid_t member : it->second) {
        if (member == pid) continue;
        const int member_fd = open_pidfd(member);
        const bool ours = owned_server(member, owner, member_fd) && process_group(member) == pid;
        if (member_fd >= 0) ::close(member_fd);
        if (ours) {
          signal_group(pid, SIGKILL);
          break;
        }
      }
    }
    if (pidfd >= 0) ::close(pidfd);
  }
  (void)remove_file(path);
}

void mcp_reader_thread(int stdout_fd, std::shared_ptr<McpReplyQueue> replies,
                       std::shared_ptr<McpPipeWriter> answers, std::shared_ptr<McpProcess> child,
                       std::string server_name) {
  std::string line;  // the line that has not ended yet
  char chunk[8192];
  bool bad = false;
  bool too_long = false;
  int refused = 0;  // lines of too many items
  // A complete line: handled and forgotten (a long one's room is given back). False ends the
  // reading.
  const auto finish = [&](std::string_view text) {
    if (text.ends_with('\r')) text.remove_suffix(1);
    if (!utf8_valid(text)) return false;
    if (json_item_count(text, MCP_MAX_LINE_ITEMS) <= MCP_MAX_LINE_ITEMS) {
      handle_line(text, *replies, *answers);
      return true;
    }
    if (++refused == 1) {
      mcp_log(Json{{"bytes", text.size()},
                   {"error", MCP_LINE_TOO_MANY_ITEMS},
                   {"event", "mcp_line_refused"},
                   {"server", server_name}});
      replies->refuse(reply_id_of(text), MCP_LINE_TOO_MANY_ITEMS);
      return true;
    }
    // Logged before the waiting request fails: whoever it answers finds the line there.
    mcp_log(Json{{"error", MCP_LINES_TOO_MANY_ITEMS},
                 {"event", "mcp_server_retired"},
                 {"server", server_name}});
    replies->give_up(MCP_LINES_TOO_MANY_ITEMS);
    child->end_group();
    return false;
  };
  while (!bad && !too_long) {
    const ssize_t n = ::read(stdout_fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view data(chunk, static_cast<std::size_t>(n));
    while (!data.empty()) {
      const std::size_t nl = data.find('\n');
      const std::size_t piece = nl == std::string_view::npos ? data.size() : nl;
      if (line.size() + piece > MCP_MAX_LINE_BYTES) {
        too_long = true;
        break;
      }
      if (nl != std::string_view::npos && line.empty()) {
        bad = !finish(data.substr(0, nl));  // the common case: a whole line in one read
      } else {
        if (line.size() + piece > LINE_BUFFER_STEP && line.capacity() < MCP_MAX_LINE_BYTES) {
          line.reserve(MCP_MAX_LINE_BYTES);  // only what is written takes memory
        }
        line.append(data.substr(0, piece));
        if (nl == std::string_view::npos) break;
        bad = !finish(line);
        if (line.capacity() > LINE_BUFFER_STEP) {
          std::string().swap(line);
        } else {
          line.clear();
        }
      }
      if (bad) break;
      data.remove_prefix(nl + 1);
    }
  }
  if (too_long) {
    std::string().swap(line);
    mcp_log(Json{
        {"error", MCP_LINE_TOO_LONG}, {"event", "mcp_server_retired"}, {"server", server_name}});
    replies->give_up(MCP_LINE_TOO_LONG);
    child->end_group();
  } else if (!bad && !line.empty()) {
    bad = !finish(line);
  }
  // Output that ends while the process lives on leaves no way to get a reply: the server is
  // given up at once rather than waited for at every request.
  if (!bad && !too_long && !replies->ended() && !replies->stopped() &&
      !child->ends_within(EXIT_AFTER_OUTPUT)) {
    mcp_log(Json{
        {"error", MCP_OUTPUT_ENDED}, {"event", "mcp_server_retired"}, {"server", server_name}});
    replies->give_up(MCP_OUTPUT_ENDED);
    child->end_group();
  }
  ::close(stdout_fd);
  replies->close();
  child->reap();
}

int mcp_server_pid(const McpConnection& conn) {
  return conn.child ? conn.child->pid() : -1;
}

bool mcp_server_exited(const McpConnection& conn) {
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
  if (!conn.child->exited() && !conn.replies->ended()) return error;
  return with_stderr(*conn.stderr_tail, std::move(error));
}

}  // namespace pv
