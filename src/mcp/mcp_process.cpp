#include "mcp/mcp_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <map>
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
#include "store/data_dir.hpp"

namespace pv {

McpProcess::McpProcess(ChildProcess child) : child_(std::move(child)), pid_(child_.pid) {}

bool McpProcess::exited() {
  MutexLock lk(m_);
  return child_.exit_code || child_has_ended(pid_, child_.pidfd);
}

void McpProcess::end_group() {
  MutexLock lk(m_);
  kill_process_group(child_, SIGKILL);
}

bool McpProcess::ends_within(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!exited()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void McpProcess::reap() {
  while (!reap_once()) {
  }
}

bool McpProcess::reap_once() {
  int pidfd = -1;
  {
    MutexLock lk(m_);
    if (child_.exit_code) return true;
    pidfd = child_.pidfd;
  }
  wait_child_end(pid_, pidfd);
  MutexLock lk(m_);
  Result<std::optional<int>> r = try_wait(child_);
  // A child that cannot be waited for counts as reaped, so it is never signalled.
  if (!r) child_.exit_code = -1;
  return child_.exit_code.has_value();
}

// ---------------------------------------------------------------------------------------------

namespace {

// How long a failure text waits for the rest of the standard error of a server that ended.
constexpr std::chrono::milliseconds STDERR_END_WAIT{500};

}  // namespace

void McpStderrTail::append(std::string_view bytes) {
  MutexLock lk(m_);
  data_.append(bytes);
  if (data_.size() > 2 * MCP_STDERR_TAIL_BYTES) {
    data_.erase(0, data_.size() - MCP_STDERR_TAIL_BYTES);
    cut_ = true;
  }
}

void McpStderrTail::end() {
  {
    MutexLock lk(m_);
    ended_ = true;
  }
  cv_.notify_all();
}

void McpStderrTail::wait_end(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  MutexLock lk(m_);
  while (!ended_) {
    if (!cv_.wait_until(lk, deadline)) break;
  }
}

std::string McpStderrTail::text() {
  std::string t;
  bool cut = false;
  {
    MutexLock lk(m_);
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

void mcp_stderr_thread(int fd, std::shared_ptr<McpStderrTail> tail) {
  using Clock = std::chrono::steady_clock;
  // Large reads, and only the end of each kept: a flood costs few calls per megabyte. Past
  // MCP_STDERR_READ_RATE the reading pauses, so a server that floods waits on its own pipe
  // instead of taking a core of ours.
  std::vector<char> chunk(64 * 1024);
  Clock::time_point window = Clock::now();
  std::size_t in_window = 0;
  for (;;) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    const std::string_view got(chunk.data(), static_cast<std::size_t>(n));
    // One byte more than the tail keeps, so that it knows its start was cut.
    constexpr std::size_t kept = 2 * MCP_STDERR_TAIL_BYTES + 1;
    tail->append(got.size() > kept ? got.substr(got.size() - kept) : got);
    in_window += got.size();
    if (in_window >= MCP_STDERR_READ_RATE) {
      const Clock::time_point next = window + std::chrono::seconds(1);
      if (next > Clock::now()) std::this_thread::sleep_until(next);
      window = Clock::now();
      in_window = 0;
    }
  }
  ::close(fd);
  tail->end();
}

std::string mcp_with_stderr(McpStderrTail& tail, std::string error) {
  tail.wait_end(STDERR_END_WAIT);
  const std::string text = tail.text();
  if (text.empty()) return error;
  return error + "\nstderr:\n" + mask_mcp_secrets(text);
}

// ---------------------------------------------------------------------------------------------

namespace {

// The mark of a data folder's servers in their environment.
std::string owner_mark(const std::string& owner) {
  std::string mark = MCP_OWNER_ENV;
  mark += '=';
  mark += owner;
  return mark;
}

std::string pids_path() {
  return data_path("mcp.pids");
}

void append_pid_line(int pid) {
  // One write per line, so lines of concurrent starts never mix.
  (void)append_to_file(pids_path(), PRIVATE_FILE_MODE, std::to_string(pid) + "\n");
}

ProcessCommand server_command(const McpServerConfig& config) {
  ProcessCommand cmd;
  cmd.program = config.command;
  cmd.args = config.args;
  for (const auto& [name, value] : config.env) cmd.env.emplace_back(name, value);
  cmd.env.emplace_back("PATH", mcp_server_path());
  cmd.env.emplace_back(MCP_OWNER_ENV, data_dir());
  return cmd;
}

// Wraps the launch's command in the sandbox, with the server's standard output passed to it
// as a pipe of its own.
Status sandbox_launch(McpLaunch& launch) {
  ProcessCommand& cmd = launch.command;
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
  launch.output_read = output[0];
  rules.output_fd = output[1];
  Result<SandboxedCommand> prepared = sandboxed(SANDBOX_PROGRAM, cmd, rules);
  if (!prepared) return fail("spawn failed:" + prepared.error());
  launch.sandbox.emplace(std::move(*prepared));
  launch.options.pass_fds = launch.sandbox->pass_fds;
  launch.options.out = StdStream::Null;
  return {};
}

}  // namespace

McpLaunch::McpLaunch(McpLaunch&& other) noexcept
    : command(std::move(other.command)),
      options(std::move(other.options)),
      sandbox(std::move(other.sandbox)),
      output_read(std::exchange(other.output_read, -1)) {}

McpLaunch::~McpLaunch() {
  if (output_read >= 0) ::close(output_read);
}

Result<McpLaunch> prepare_mcp_launch(const McpServerConfig& config) {
  McpLaunch launch;
  launch.command = server_command(config);
  launch.options.in = StdStream::Pipe;
  launch.options.out = StdStream::Pipe;
  launch.options.err = StdStream::Pipe;
  if (sandbox_status()) {
    if (Status s = sandbox_launch(launch); !s) return std::move(s).take_error();
  }
  return launch;
}

Result<ChildProcess> spawn_mcp_process(McpLaunch& launch) {
  Result<ChildProcess> spawned =
      spawn_child(launch.sandbox ? launch.sandbox->command : launch.command, launch.options);
  launch.sandbox.reset();
  if (!spawned) return fail("spawn failed:" + spawned.error());
  append_pid_line(spawned->pid);
  return spawned;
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

void end_detached_mcp_leftovers() {
  const std::string mark = owner_mark(data_dir());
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

void remove_mcp_pids_file() {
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
  return environment_holds(pid, owner_mark(owner)) && pidfd_process_alive(pidfd);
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

// Ends a recorded group whose leader has ended when a member of ours still belongs to it: no
// group id is reused while a member lives, so such a member (checked while its pidfd pins it)
// makes the whole group ours.
void end_group_of_owned_member(pid_t group, const std::vector<pid_t>& members,
                               const std::string& owner) {
  for (const pid_t member : members) {
    if (member == group) continue;
    const int member_fd = open_pidfd(member);
    const bool ours = owned_server(member, owner, member_fd) && process_group(member) == group;
    if (member_fd >= 0) ::close(member_fd);
    if (ours) {
      signal_group(group, SIGKILL);
      return;
    }
  }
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
      end_group_of_owned_member(pid, it->second, owner);
    }
    if (pidfd >= 0) ::close(pidfd);
  }
  (void)remove_file(path);
}

}  // namespace pv
