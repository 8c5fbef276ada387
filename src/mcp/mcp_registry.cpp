#include "mcp/mcp_registry.hpp"

#include <unistd.h>

#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "base/text.hpp"
#include "mcp/mcp_connection.hpp"
#include "platform/spawn.hpp"

namespace pv {

namespace {

std::atomic<std::int64_t> g_start_limit_ms{
    std::chrono::duration_cast<std::chrono::milliseconds>(MCP_START_TOTAL_LIMIT).count()};
std::atomic<std::int64_t> g_start_retry_after_ms{
    std::chrono::duration_cast<std::chrono::milliseconds>(MCP_START_RETRY_AFTER).count()};

std::uint64_t stop_mark_locked(McpServerMap& map, const std::string& id) PV_REQUIRES(map.lock) {
  const auto it = map.stops.find(id);
  return (it == map.stops.end() ? 0 : it->second) + map.shutdowns;
}

// Stop first, so a running call or handshake reads "server stopped" rather than a transport
// error; then the process group goes.
void end_connection(McpConnection& conn) {
  conn.replies->stop();
  conn.child->end_group();
}

// A server just spawned: its connection, and the ends of its output and standard error that
// its reader threads take.
struct Spawned {
  McpConnectionRef conn;
  bool has_input = false;
  int out_fd = -1;
  int err_fd = -1;
};

// Under the spawn lock: spawns the server unless its id was stopped since stop_mark, and
// registers it as starting (in `registered`, which the caller takes out of the map again). A
// stop that comes while it spawns leaves it stopped.
Result<Spawned> spawn_registered(const McpServerConfig& config, McpLaunch& launch,
                                 std::string fingerprint, std::uint64_t stop_mark,
                                 McpConnectionRef& registered) {
  McpServerMap& map = MCP_SERVERS();
  MutexLock spawning(map.spawn_lock);
  {
    MutexLock lk(map.lock);
    if (stop_mark_locked(map, config.id) != stop_mark) return mcp_server_stopped_error();
  }
  Result<ChildProcess> spawned = spawn_mcp_process(launch);
  if (!spawned) return std::move(spawned).take_error();
  ChildProcess child = std::move(spawned).value();
  Spawned out;
  out.conn = std::make_shared<McpConnection>();
  const int in_fd = std::exchange(child.stdin_fd, -1);
  out.has_input = in_fd >= 0;
  out.out_fd = launch.output_read >= 0 ? std::exchange(launch.output_read, -1)
                                       : std::exchange(child.stdout_fd, -1);
  out.err_fd = std::exchange(child.stderr_fd, -1);
  McpConnection& conn = *out.conn;
  conn.child = std::make_shared<McpProcess>(std::move(child));
  conn.stdin_pipe = std::make_shared<McpPipeWriter>(in_fd);
  conn.replies = std::make_shared<McpReplyQueue>();
  conn.stderr_tail = std::make_shared<McpStderrTail>();
  conn.fingerprint = std::move(fingerprint);
  MutexLock lk(map.lock);
  // A stop that came after the check above (shutdown cannot: it waits for the spawn lock).
  if (stop_mark_locked(map, config.id) != stop_mark) {
    conn.replies->stop();
  } else {
    map.starting.emplace(config.id, out.conn);
    registered = out.conn;
  }
  return out;
}

void start_stderr_reader(McpConnection& conn, int err_fd) {
  if (err_fd < 0) {
    conn.stderr_tail->end();
    return;
  }
  try {
    std::thread(mcp_stderr_thread, err_fd, conn.stderr_tail).detach();
  } catch (const std::exception&) {
    discard_pipe_in_background(err_fd);  // the server must never block on a full pipe
    conn.stderr_tail->end();
  }
}

// Starts the reader threads of a spawned server; without them it is ended and reaped here.
Status start_readers(const Spawned& s, const std::string& server_name) {
  McpConnection& conn = *s.conn;
  start_stderr_reader(conn, s.err_fd);
  if (!s.has_input || s.out_fd < 0 || conn.replies->stopped()) {
    if (s.out_fd >= 0) ::close(s.out_fd);
    conn.child->end_group();
    conn.child->reap();  // no reader thread will
    if (conn.replies->stopped()) return mcp_server_stopped_error();
    return fail(!s.has_input ? "server stdin unavailable" : "server stdout unavailable");
  }
  try {
    std::thread(mcp_reader_thread, s.out_fd, conn.replies, conn.stdin_pipe, conn.child, server_name)
        .detach();
  } catch (const std::exception& e) {
    ::close(s.out_fd);
    conn.child->end_group();
    conn.child->reap();
    return fail(std::string("reader thread failed:") + e.what());
  }
  return {};
}

// Spawns the server, writes its pid line and registers it as starting (in `registered`, which
// the caller takes out of the map again), then runs the handshake. A stop of the id since
// stop_mark was taken ends it at any point; nothing is spawned after such a stop. A true *stop
// ends the handshake at once.
Result<McpConnectionRef> start_server(const McpServerConfig& config, std::string fingerprint,
                                      std::uint64_t stop_mark, McpConnectionRef& registered,
                                      const std::atomic<bool>* stop,
                                      std::chrono::steady_clock::time_point deadline) {
  Result<McpLaunch> launch = prepare_mcp_launch(config);
  if (!launch) return std::move(launch).take_error();
  Result<Spawned> spawned =
      spawn_registered(config, *launch, std::move(fingerprint), stop_mark, registered);
  if (!spawned) return std::move(spawned).take_error();
  mcp_log(Json{{"event", "mcp_server_spawned"},
               {"pid", mcp_server_pid(*spawned->conn)},
               {"server", config.name}});
  if (Status s = start_readers(*spawned, config.name); !s) return std::move(s).take_error();
  if (Status s = mcp_handshake(*spawned->conn, stop, deadline, !mcp_launcher_of(config).empty());
      !s)
    return std::move(s).take_error();
  return spawned->conn;
}

// The error of a start that failed lately with the same configuration, if any.
std::optional<Error> recent_start_failure(McpServerMap& map, const std::string& id,
                                          const std::string& fingerprint) PV_REQUIRES(map.lock) {
  using Clock = std::chrono::steady_clock;
  const auto it = map.start_failures.find(id);
  if (it == map.start_failures.end() || it->second.fingerprint != fingerprint) return std::nullopt;
  const auto left =
      std::chrono::milliseconds(g_start_retry_after_ms.load()) - (Clock::now() - it->second.at);
  if (left <= Clock::duration::zero()) return std::nullopt;
  const auto seconds = std::chrono::ceil<std::chrono::seconds>(left).count();
  return fail(fill(MCP_START_FAILED_RECENTLY, {std::to_string(seconds), it->second.error}));
}

// The running connection of the id when it is still usable; one that is not leaves the map
// (a holder that still uses it ends it when done).
Result<McpConnectionRef> usable_server(McpServerMap& map, const std::string& id,
                                       const std::string& fingerprint, std::uint64_t stop_mark)
    PV_EXCLUDES(map.lock) {
  McpConnectionRef existing;
  {
    MutexLock lk(map.lock);
    if (stop_mark_locked(map, id) != stop_mark) return mcp_server_stopped_error();
    if (auto it = map.servers.find(id); it != map.servers.end()) existing = it->second;
  }
  // The fingerprint never changes and the process has a lock of its own, so the check needs
  // neither the map lock nor the connection lock.
  if (existing && existing->fingerprint == fingerprint && !existing->replies->stopped() &&
      !existing->replies->given_up() && !existing->child->exited()) {
    return existing;
  }
  if (existing) {
    MutexLock lk(map.lock);
    if (auto it = map.servers.find(id); it != map.servers.end() && it->second == existing)
      map.servers.erase(it);
  }
  return McpConnectionRef();
}

// Out of the starting servers and into the map in one step, so a stop finds it in one of the
// two; a failed start is remembered. Gives the connection the started one replaced.
McpConnectionRef settle_start(McpServerMap& map, const McpServerConfig& config,
                              const std::string& fingerprint, std::uint64_t stop_mark,
                              const McpConnectionRef& registered,
                              const Result<McpConnectionRef>& started) PV_EXCLUDES(map.lock) {
  McpConnectionRef replaced;
  MutexLock lk(map.lock);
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
  } else if (!stopped_meanwhile && !is_mcp_stop(started.error_kind())) {
    map.start_failures[config.id] = {fingerprint, std::chrono::steady_clock::now(),
                                     started.error()};
  }
  return replaced;
}

}  // namespace

std::chrono::milliseconds set_mcp_start_limit(std::chrono::milliseconds limit) {
  return std::chrono::milliseconds(g_start_limit_ms.exchange(limit.count()));
}

std::chrono::milliseconds mcp_start_limit() {
  return std::chrono::milliseconds(g_start_limit_ms.load());
}

std::string mcp_launcher_of(const McpServerConfig& config) {
  const std::string_view command = config.command;
  const std::size_t slash = command.rfind('/');
  const std::string_view base =
      slash == std::string_view::npos ? command : command.substr(slash + 1);
  if (base == "npx" || base == "uvx") return std::string(base);
  return {};
}

std::chrono::milliseconds set_mcp_start_retry_after(std::chrono::milliseconds wait) {
  return std::chrono::milliseconds(g_start_retry_after_ms.exchange(wait.count()));
}

McpServerMap& MCP_SERVERS() {
  static McpServerMap* map = new McpServerMap();  // servers outlive a normal close
  return *map;
}

std::uint64_t mcp_stop_mark(const std::string& id) {
  McpServerMap& map = MCP_SERVERS();
  MutexLock lk(map.lock);
  return stop_mark_locked(map, id);
}

Result<McpConnectionRef> ensure_mcp_server(const McpServerConfig& config,
                                           const std::atomic<bool>* stop) {
  return ensure_mcp_server(config, mcp_stop_mark(config.id), stop);
}

Result<McpConnectionRef> ensure_mcp_server(const McpServerConfig& config, std::uint64_t stop_mark,
                                           const std::atomic<bool>* stop,
                                           std::chrono::steady_clock::time_point deadline) {
  std::string fingerprint = mcp_fingerprint(config);
  McpServerMap& map = MCP_SERVERS();
  {
    Result<McpConnectionRef> existing = usable_server(map, config.id, fingerprint, stop_mark);
    if (!existing || *existing) return existing;
  }
  if (stop != nullptr && stop->load()) return mcp_stopped_error();
  {
    MutexLock lk(map.lock);
    if (std::optional<Error> recent = recent_start_failure(map, config.id, fingerprint))
      return std::move(*recent);
  }

  McpConnectionRef registered;
  Result<McpConnectionRef> started =
      start_server(config, fingerprint, stop_mark, registered, stop, deadline);
  // The server it replaced goes with this call, once no other holder uses it.
  const McpConnectionRef replaced =
      settle_start(map, config, fingerprint, stop_mark, registered, started);
  if (!started) return started;
  if (started.value()->replies->stopped()) return mcp_server_stopped_error();
  return started;
}

void stop_mcp_server(const std::string& id) {
  McpServerMap& map = MCP_SERVERS();
  std::vector<McpConnectionRef> ended;
  {
    MutexLock lk(map.lock);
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
    MutexLock lk(map.lock);
    if (auto it = map.servers.find(id); it != map.servers.end() && it->second == conn)
      map.servers.erase(it);
  }
  if (conn) conn->child->end_group();
}

void shutdown_mcp_servers() {
  McpServerMap& map = MCP_SERVERS();
  MutexLock spawning(map.spawn_lock);
  std::vector<McpConnectionRef> ended;
  {
    MutexLock lk(map.lock);
    ++map.shutdowns;
    map.start_failures.clear();
    for (auto& [id, conn] : map.servers) ended.push_back(std::move(conn));
    map.servers.clear();
    for (const auto& [id, conn] : map.starting) ended.push_back(conn);
  }
  for (const McpConnectionRef& conn : ended) end_connection(*conn);
  end_detached_mcp_leftovers();
  remove_mcp_pids_file();
}

}  // namespace pv
