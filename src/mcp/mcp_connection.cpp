#include "mcp/mcp_connection.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <set>
#include <thread>
#include <utility>

#include "base/os_error.hpp"
#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"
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
    if (child_.exit_code) return true;
    if (child_.pidfd >= 0) {
      pollfd p{child_.pidfd, POLLIN, 0};
      for (;;) {
        const int r = ::poll(&p, 1, 0);
        if (r >= 0) return r > 0;
        if (errno != EINTR) return true;  // a poll that fails counts as ended
      }
    }
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
      return true;
    return info.si_pid != 0;
  }

  // Kills the whole process group (npx starts npm, a shell and node; all of them hold the
  // pipes). Nothing happens once the leader has been reaped.
  void end_group() {
    std::lock_guard<std::mutex> lk(m_);
    kill_process_group(child_, SIGKILL);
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
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
      }
    } else {
      siginfo_t info{};
      while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 &&
             errno == EINTR) {
      }
    }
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
  enum class Wait { Message, Timeout, Closed, Stopped };

  void push(Json message) {
    {
      std::lock_guard<std::mutex> lk(m_);
      if (stopped_ || !awaited_) return;
      if (is_reply_to(message, *awaited_)) {
        if (!reply_) reply_ = std::move(message);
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
  }

  void forget() {
    std::lock_guard<std::mutex> lk(m_);
    awaited_.reset();
    reply_.reset();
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

  // Waits for the reply to the awaited request; `limit` is an inactivity limit: every other
  // message of the server starts it afresh.
  Wait wait_reply(Json& out, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lk(m_);
    std::uint64_t seen = activity_;
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      cv_.wait_until(lk, deadline,
                     [&] { return stopped_ || reply_ || closed_ || activity_ != seen; });
      if (stopped_) return Wait::Stopped;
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
      if (activity_ == seen) {
        awaited_.reset();
        return Wait::Timeout;
      }
      seen = activity_;
      deadline = std::chrono::steady_clock::now() + limit;
    }
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::optional<std::uint64_t> awaited_;
  std::optional<Json> reply_;
  std::uint64_t activity_ = 0;
  bool closed_ = false;
  bool stopped_ = false;
};

class McpPipeWriter {
 public:
  // The descriptor is made non-blocking: the reader thread's answers must never block (a
  // server that writes to a full output pipe stops reading its input), the requester waits
  // for room with poll instead.
  explicit McpPipeWriter(int fd) : fd_(fd) {
    if (fd_ >= 0) ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
  }
  ~McpPipeWriter() { close(); }

  // Writes one whole line, after whatever answers are still pending.
  Status write_line(std::string_view line) {
    Status st;
    {
      std::lock_guard<std::mutex> lk(write_m_);
      std::string buf = take_pending();
      buf.append(line);
      st = write_blocking(buf);
    }
    flush_pending();
    return st;
  }

  // Queues a line and writes as much as the pipe takes now; never blocks for long.
  void answer(std::string line) {
    {
      std::lock_guard<std::mutex> lk(pending_m_);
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

  Status write_blocking(std::string_view buf) {
    std::size_t off = 0;
    while (off < buf.size()) {
      if (fd_ < 0) return fail("write failed:" + error_text(EBADF));
      const ssize_t n = ::write(fd_, buf.data() + off, buf.size() - off);
      if (n > 0) {
        off += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) {
        pollfd p{fd_, POLLOUT, 0};
        ::poll(&p, 1, -1);
        continue;
      }
      return fail("write failed:" + error_text(n < 0 ? errno : EIO));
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
        pending_.clear();                       // the server has gone
        return;
      }
    }
  }

  std::mutex write_m_;
  int fd_;
  std::mutex pending_m_;
  std::string pending_;
};

// ---------------------------------------------------------------------------------------------

namespace {

std::atomic<std::int64_t> g_reply_wait_ms{MCP_REPLY_TIMEOUT.count()};
std::atomic<std::int64_t> g_handshake_wait_ms{MCP_REPLY_TIMEOUT.count()};

std::string pids_path() { return data_path("mcp.pids"); }

void append_pid_line(int pid) {
  const int fd = open_regular_for_append(pids_path(), 0644);
  if (fd < 0) return;
  const std::string line = std::to_string(pid) + "\n";
  // One write per line, so lines of concurrent starts never mix.
  [[maybe_unused]] const ssize_t n = ::write(fd, line.data(), line.size());
  ::close(fd);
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

void handle_line(std::string_view line, McpReplyQueue& replies, McpPipeWriter& answers) {
  Json msg = json_parse_lenient(line);
  if (msg.is_discarded()) return;
  if (msg.is_object() && msg.contains("method") && msg.contains("id")) {
    answers.answer(answer_to_request(msg));
  }
  replies.push(std::move(msg));
}

// Spawns the server, writes its pid line and registers it as starting (in `registered`, which
// the caller takes out of the map again), then runs the handshake. A stop of the id since
// stop_mark was taken ends it at any point; nothing is spawned after such a stop.
Result<McpConnectionRef> start_server(const McpServerConfig& config, std::string fingerprint,
                                      std::uint64_t stop_mark, McpConnectionRef& registered) {
  ProcessCommand cmd;
  cmd.program = config.command;
  cmd.args = config.args;
  for (const auto& [name, value] : config.env) cmd.env.emplace_back(name, value);
  cmd.env.emplace_back("PATH", mcp_server_path());
  cmd.env.emplace_back(MCP_OWNER_ENV, data_dir());
  SpawnOptions options;
  options.in = StdStream::Pipe;
  options.out = StdStream::Pipe;
  options.err = StdStream::Null;
  // The server runs in the sandbox, with the data folder read-only and its secret files hidden;
  // a program that does not exist still fails here, as a start failure.
  std::optional<SandboxedCommand> sandbox;
  if (sandbox_status()) {
    Result<std::string> program = find_program(cmd.program, cmd.cwd, child_environment(cmd));
    if (!program) return fail("spawn failed:" + program.error());
    // A path is taken as given: it must name a program here as it would for exec.
    if (::access(program->c_str(), X_OK) != 0) return fail("spawn failed:" + last_error_text());
    cmd.program = *program;
    SandboxRules rules;
    rules.protected_dir = data_dir();
    rules.hidden = is_secret_data_file_name;
    Result<SandboxedCommand> prepared = sandboxed(SANDBOX_PROGRAM, cmd, rules);
    if (!prepared) return fail("spawn failed:" + prepared.error());
    sandbox.emplace(std::move(*prepared));
    options.pass_fds = sandbox->pass_fds;
  }

  McpServerMap& map = MCP_SERVERS();
  auto conn = std::make_shared<McpConnection>();
  int out_fd = -1;
  int in_fd = -1;
  int pid = -1;
  {
    std::lock_guard<std::mutex> spawning(map.spawn_lock);
    {
      std::lock_guard<std::mutex> lk(map.lock);
      if (stop_mark_locked(map, config.id) != stop_mark) return fail(MCP_SERVER_STOPPED);
    }
    Result<ChildProcess> spawned = spawn_child(sandbox ? sandbox->command : cmd, options);
    if (!spawned) return fail("spawn failed:" + spawned.error());
    ChildProcess child = std::move(spawned).value();
    pid = child.pid;
    append_pid_line(pid);
    in_fd = std::exchange(child.stdin_fd, -1);
    out_fd = std::exchange(child.stdout_fd, -1);
    conn->child = std::make_shared<McpProcess>(std::move(child));
    conn->stdin_pipe = std::make_shared<McpPipeWriter>(in_fd);
    conn->replies = std::make_shared<McpReplyQueue>();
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

  if (in_fd < 0 || out_fd < 0 || conn->replies->stopped()) {
    if (out_fd >= 0) ::close(out_fd);
    conn->child->end_group();
    conn->child->reap();  // no reader thread will
    if (conn->replies->stopped()) return fail(MCP_SERVER_STOPPED);
    return fail(in_fd < 0 ? "server stdin unavailable" : "server stdout unavailable");
  }
  try {
    std::thread(mcp_reader_thread, out_fd, conn->replies, conn->stdin_pipe, conn->child).detach();
  } catch (const std::exception& e) {
    ::close(out_fd);
    conn->child->end_group();
    conn->child->reap();
    return fail(std::string("reader thread failed:") + e.what());
  }

  Result<Json> init = mcp_request(
      *conn, "initialize",
      Json{{"capabilities", Json::object()},
           {"clientInfo", {{"name", MCP_CLIENT_NAME}, {"version", MCP_CLIENT_VERSION}}},
           {"protocolVersion", MCP_PROTOCOL_VERSION}});
  if (!init) return std::move(init).take_error();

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

  Status sent = write_mcp_message(
      *conn, Json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}, {"params", Json::object()}});
  if (!sent) return std::move(sent).take_error();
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
  return std::chrono::milliseconds(method == "initialize" ? g_handshake_wait_ms.load() : g_reply_wait_ms.load());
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

Result<McpConnectionRef> ensure_mcp_server(const McpServerConfig& config) {
  return ensure_mcp_server(config, mcp_stop_mark(config.id));
}

Result<McpConnectionRef> ensure_mcp_server(const McpServerConfig& config, std::uint64_t stop_mark) {
  std::string fingerprint = mcp_fingerprint(config);
  McpServerMap& map = MCP_SERVERS();
  McpConnectionRef existing;
  {
    std::lock_guard<std::mutex> lk(map.lock);
    if (stop_mark_locked(map, config.id) != stop_mark) return fail(MCP_SERVER_STOPPED);
    if (auto it = map.servers.find(config.id); it != map.servers.end()) existing = it->second;
  }
  // The fingerprint never changes and the process has a lock of its own, so the check needs
  // neither the map lock nor the connection lock.
  if (existing && existing->fingerprint == fingerprint && !existing->replies->stopped() &&
      !existing->child->exited()) {
    return existing;
  }
  if (existing) {
    std::lock_guard<std::mutex> lk(map.lock);
    if (auto it = map.servers.find(config.id); it != map.servers.end() && it->second == existing)
      map.servers.erase(it);
  }
  existing.reset();  // a holder that still uses it ends it when done

  McpConnectionRef registered;
  Result<McpConnectionRef> started =
      start_server(config, std::move(fingerprint), stop_mark, registered);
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
    if (started) {
      if (stop_mark_locked(map, config.id) != stop_mark) {
        // Saved, removed or shut down while it started: never put a stopped server back.
        started.value()->replies->stop();
      } else {
        McpConnectionRef& slot = map.servers[config.id];
        replaced = std::exchange(slot, started.value());
      }
    }
  }
  if (!started) return started;
  if (started.value()->replies->stopped()) return fail(MCP_SERVER_STOPPED);
  return started;
}

Status write_mcp_message(McpConnection& conn, Json message) {
  std::string line = json_dump(message);
  line += '\n';
  return conn.stdin_pipe->write_line(line);
}

Result<Json> mcp_request(McpConnection& conn, const std::string& method, Json params) {
  if (conn.replies->stopped()) return fail(MCP_SERVER_STOPPED);
  if (conn.child->exited()) return fail("server exited");
  const std::uint64_t n = conn.next_id++;
  conn.replies->await(n);
  Status sent = write_mcp_message(
      conn, Json{{"id", n}, {"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}});
  if (!sent) {
    conn.replies->forget();
    if (conn.replies->stopped()) return fail(MCP_SERVER_STOPPED);
    return std::move(sent).take_error();
  }
  Json msg;
  switch (conn.replies->wait_reply(msg, mcp_reply_wait(method))) {
    case McpReplyQueue::Wait::Stopped: return fail(MCP_SERVER_STOPPED);
    case McpReplyQueue::Wait::Timeout: return fail(method + " timed out");
    case McpReplyQueue::Wait::Closed: return fail(method + " disconnected");
    case McpReplyQueue::Wait::Message: break;
  }
  if (auto err = msg.find("error"); err != msg.end()) return fail("jsonrpc error:" + json_dump(*err));
  if (auto res = msg.find("result"); res != msg.end()) return std::move(*res);
  return Json(nullptr);
}

void stop_mcp_server(const std::string& id) {
  McpServerMap& map = MCP_SERVERS();
  std::vector<McpConnectionRef> ended;
  {
    std::lock_guard<std::mutex> lk(map.lock);
    ++map.stops[id];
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

void shutdown_mcp_servers() {
  McpServerMap& map = MCP_SERVERS();
  std::lock_guard<std::mutex> spawning(map.spawn_lock);
  std::vector<McpConnectionRef> ended;
  {
    std::lock_guard<std::mutex> lk(map.lock);
    ++map.shutdowns;
    for (auto& [id, conn] : map.servers) ended.push_back(std::move(conn));
    map.servers.clear();
    for (const auto& [id, conn] : map.starting) ended.push_back(conn);
  }
  for (const McpConnectionRef& conn : ended) end_connection(*conn);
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
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) continue;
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
bool owned_server(int pid, const std::string& owner, int pidfd) {
  Result<std::string> environ_bytes = read_file_bytes("/proc/" + std::to_string(pid) + "/environ");
  if (!environ_bytes) return false;
  const std::string wanted = std::string(MCP_OWNER_ENV) + "=" + owner;
  bool found = false;
  std::string_view rest = *environ_bytes;
  while (!rest.empty() && !found) {
    const std::size_t nul = rest.find('\0');
    found = rest.substr(0, nul) == wanted;
    rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
  }
  if (!found) return false;
#ifdef SYS_pidfd_send_signal
  if (pidfd >= 0) return ::syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) == 0;
#endif
  (void)pidfd;
  return true;
}

// The process group of a process, from /proc (its fifth field, after the name in brackets).
std::optional<int> group_of(const std::string& proc_dir) {
  Result<std::string> stat = read_file_bytes(proc_dir + "/stat");
  if (!stat) return std::nullopt;
  const std::size_t close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  int group = 0;
  // State, parent, group.
  if (std::sscanf(stat->c_str() + close + 1, " %*c %*d %d", &group) != 1) return std::nullopt;
  return group;
}

// The running processes of each of these process groups.
std::map<int, std::vector<int>> group_members(const std::set<int>& groups) {
  std::map<int, std::vector<int>> members;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return members;
  while (const dirent* entry = ::readdir(proc)) {
    const std::string_view name = entry->d_name;
    int pid = 0;
    const auto [p, err] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (err != std::errc() || p != name.data() + name.size()) continue;
    const std::optional<int> group = group_of("/proc/" + std::string(name));
    if (group && groups.count(*group) != 0) members[*group].push_back(pid);
  }
  ::closedir(proc);
  return members;
}

int open_pidfd(int pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

}  // namespace

void kill_orphan_mcp_servers() {
  const std::string path = pids_path();
  Result<std::string> text = read_file_bytes(path);
  if (!text || !utf8_valid(*text)) return;
  const std::string owner = data_dir();
  const int self = static_cast<int>(::getpid());
  const int own_group = static_cast<int>(::getpgrp());
  std::vector<int> recorded;
  for (const std::int32_t pid : parse_mcp_pids(*text)) {
    if (pid > 1 && pid != self && pid != own_group) recorded.push_back(pid);
  }
  // A server's group outlives its leader when the leader ends on its own, so the groups are
  // looked up as well as the processes.
  const std::map<int, std::vector<int>> members =
      group_members(std::set<int>(recorded.begin(), recorded.end()));
  for (const int pid : recorded) {
    const int pidfd = open_pidfd(pid);
    if (owned_server(pid, owner, pidfd)) {
      if (::getpgid(pid) == pid) {
        ::kill(-pid, SIGKILL);
      } else {
#ifdef SYS_pidfd_send_signal
        if (pidfd < 0 || ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0) != 0)
#endif
          ::kill(pid, SIGKILL);
      }
    } else if (const auto it = members.find(pid); it != members.end()) {
      // No group id is reused while a member lives, so a member of ours that still belongs
      // to the group (checked while its pidfd pins it) makes the whole group ours.
      for (const int member : it->second) {
        if (member == pid) continue;
        const int member_fd = open_pidfd(member);
        const bool ours = owned_server(member, owner, member_fd) && ::getpgid(member) == pid;
        if (member_fd >= 0) ::close(member_fd);
        if (ours) {
          ::kill(-pid, SIGKILL);
          break;
        }
      }
    }
    if (pidfd >= 0) ::close(pidfd);
  }
  (void)remove_file(path);
}

void mcp_reader_thread(int stdout_fd, std::shared_ptr<McpReplyQueue> replies,
                       std::shared_ptr<McpPipeWriter> answers, std::shared_ptr<McpProcess> child) {
  std::string buf;
  std::size_t scanned = 0;  // bytes of buf known to hold no line feed
  char chunk[8192];
  bool bad = false;
  for (;;) {
    const ssize_t n = ::read(stdout_fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buf.append(chunk, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (;;) {
      const std::size_t nl = buf.find('\n', std::max(start, scanned));
      if (nl == std::string::npos) break;
      std::string_view line(buf.data() + start, nl - start);
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (!utf8_valid(line)) {
        bad = true;
        break;
      }
      handle_line(line, *replies, *answers);
      start = nl + 1;
    }
    if (bad) break;
    buf.erase(0, start);
    scanned = buf.size();
  }
  if (!bad && !buf.empty()) {
    std::string_view line(buf);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (utf8_valid(line)) handle_line(line, *replies, *answers);
  }
  ::close(stdout_fd);
  replies->close();
  child->reap();
}

int mcp_server_pid(const McpConnection& conn) { return conn.child ? conn.child->pid() : -1; }

bool mcp_server_exited(const McpConnection& conn) { return !conn.child || conn.child->exited(); }

bool mcp_server_stopped(const McpConnection& conn) {
  return !conn.replies || conn.replies->stopped();
}

}  // namespace pv
