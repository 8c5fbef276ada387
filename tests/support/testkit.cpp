#include "support/testkit.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/helper_programs.hpp"
#include "platform/spawn.hpp"

namespace pvtest {

namespace fs = std::filesystem;

ScopedSystemFolders::ScopedSystemFolders(std::vector<std::string> programs,
                                         std::vector<std::string> applications) {
  pv::replace_system_folders_for_tests(
      pv::SystemFolders{std::move(programs), std::move(applications)});
}

ScopedSystemFolders::~ScopedSystemFolders() {
  pv::replace_system_folders_for_tests(std::nullopt);
}

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "pivora-test-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only folders behind; make them writable before removing.
  for (auto it = fs::recursive_directory_iterator(
           path_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(path_, ec);
}

void ScopedEnv::remember(const std::string& name) {
  for (const auto& [n, _] : saved_)
    if (n == name) return;
  const char* v = std::getenv(name.c_str());
  saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
}

ScopedEnv& ScopedEnv::set(const std::string& name, const std::string& value) {
  remember(name);
  setenv(name.c_str(), value.c_str(), 1);
  return *this;
}

ScopedEnv& ScopedEnv::unset(const std::string& name) {
  remember(name);
  unsetenv(name.c_str());
  return *this;
}

ScopedEnv::~ScopedEnv() {
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second)
      setenv(it->first.c_str(), it->second->c_str(), 1);
    else
      unsetenv(it->first.c_str());
  }
}

TempHome::TempHome() {
  fs::create_directories(home());
  fs::create_directories(data());
  fs::permissions(data(), fs::perms::owner_all, fs::perm_options::replace);
  env_.set("PIVORA_HOME", data()).set("HOME", home()).unset("USERPROFILE");
}

void write_file(const std::string& path, std::string_view bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!f) throw std::runtime_error("cannot write " + path);
}

bool reset_peak_memory() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

namespace {
// The number after `key` in a /proc text of "key: value" lines, or 0.
std::uint64_t proc_number(const std::string& path, std::string_view key) {
  const std::string text = read_file(path);
  const auto at = text.find(key);
  return at == std::string::npos ? 0 : std::stoull(text.substr(at + key.size()));
}
}  // namespace

std::uint64_t peak_memory_kib() {
  return proc_number("/proc/self/status", "VmHWM:");
}

std::uint64_t resident_memory_kib() {
  return proc_number("/proc/self/status", "VmRSS:");
}

double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

std::uint64_t bytes_read_so_far() {
  return proc_number("/proc/self/io", "rchar:");
}

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

std::string sse_fixtures_dir() {
  const char* v = std::getenv("PIVORA_SSE_FIXTURES");
  std::string dir = v && *v ? v : std::string(PIVORA_SOURCE_DIR) + "/../shared/fixtures/sse";
  std::error_code ec;
  return fs::is_directory(dir, ec) ? dir : std::string();
}

bool eventually(const std::function<bool()>& holds, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!holds()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

bool process_ended(int pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return true;
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

bool becomes_gone(int pid, int within_ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(within_ms);
  while (std::chrono::steady_clock::now() < until) {
    if (process_ended(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return process_ended(pid);
}

int read_pid(const std::string& path) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  std::string text;
  while ((text = read_file(path)).empty() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return text.empty() ? 0 : std::stoi(text);
}

OwnXServer::OwnXServer(const std::string& screen) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  pv::SpawnOptions options;
  options.out = options.err = pv::StdStream::Null;
  options.pass_fds = {fds[1]};
  // Descriptor 3 of the server is the pipe's writing end.
  auto spawned = pv::spawn_child(
      {"Xvfb", {"-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp"}, "", {}}, options);
  ::close(fds[1]);
  if (spawned) process_ = std::make_unique<pv::ChildProcess>(std::move(*spawned));
  std::string number;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (process_ && std::chrono::steady_clock::now() < until) {
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    char c = 0;
    if (::read(fds[0], &c, 1) != 1) break;  // the server ended before it served
    if (c == '\n') {
      if (!number.empty()) display_ = ":" + number;
      break;
    }
    number += c;
  }
  ::close(fds[0]);
}

OwnXServer::~OwnXServer() {
  if (!process_) return;
  // Asked to end, the server removes its lock file and socket; killed, it would leave them.
  pv::kill_process(*process_, SIGTERM);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    auto state = pv::try_wait(*process_);
    if (!state || state->has_value()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pv::kill_process(*process_, SIGKILL);
  (void)pv::wait_child(*process_);
}

}  // namespace pvtest
