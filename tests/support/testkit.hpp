#pragma once
// Small fixtures shared by the tests: a temporary folder, environment changes that are
// undone at the end of a test, and file helpers.

// gcc and clang say apart that the address sanitizer is on (which keeps freed memory in
// quarantine, so the tests of memory caps say nothing under it).
#if defined(__SANITIZE_ADDRESS__)
#define PVTEST_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PVTEST_ADDRESS_SANITIZER 1
#endif
#endif

// ThreadSanitizer, likewise (gcc: __SANITIZE_THREAD__; clang: __has_feature).
#if defined(__SANITIZE_THREAD__)
#define PVTEST_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define PVTEST_THREAD_SANITIZER 1
#endif
#endif

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pv {
struct ChildProcess;
}

namespace pvtest {

// How many times slower the program runs in this build: the sanitizers' instrumentation slows
// every step (ThreadSanitizer most: every memory access and lock goes through its runtime). A
// bound on how long the program may take is multiplied by it; a bound the program must not
// undercut (a timeout that must not fire early) is not.
#if defined(PVTEST_THREAD_SANITIZER)
inline constexpr int SANITIZER_SLOWDOWN = 6;
#elif defined(PVTEST_ADDRESS_SANITIZER)
inline constexpr int SANITIZER_SLOWDOWN = 3;
#else
inline constexpr int SANITIZER_SLOWDOWN = 1;
#endif

template <class Rep, class Period>
constexpr std::chrono::duration<Rep, Period> scaled(std::chrono::duration<Rep, Period> bound) {
  return bound * SANITIZER_SLOWDOWN;
}

// How many times more resident memory the program's work takes in this build: ThreadSanitizer
// keeps shadow memory for what the program touches, and the resident size counts it (half as
// much again in the tests of memory caps). A cap on how far the program's memory may grow is
// multiplied by it. (The address sanitizer's quarantine says nothing of such caps at all: their
// tests leave them out there.)
#if defined(PVTEST_THREAD_SANITIZER)
inline constexpr int SANITIZER_MEMORY_FACTOR = 2;
#else
inline constexpr int SANITIZER_MEMORY_FACTOR = 1;
#endif

// Whether `holds` became true within `limit`, asked every 10 ms: a test waits for what it
// checks, never for a fixed time.
bool eventually(const std::function<bool()>& holds, std::chrono::milliseconds limit);

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

// Sets or unsets environment variables; the destructor restores what was there before.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ScopedEnv& set(const std::string& name, const std::string& value);
  ScopedEnv& unset(const std::string& name);

 private:
  void remember(const std::string& name);
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A temporary data folder and home folder: PIVORA_HOME and HOME point into a TempDir and
// USERPROFILE is unset for the life of the object.
class TempHome {
 public:
  TempHome();
  std::string home() const { return dir_ / "home"; }
  std::string data() const { return dir_ / "data"; }

 private:
  TempDir dir_;
  ScopedEnv env_;
};

// For the life of the object the system's programs and desktop entries are looked for in these
// folders alone (stand-ins of a test in place of xdg-open, git, tesseract and the like).
class ScopedSystemFolders {
 public:
  explicit ScopedSystemFolders(std::vector<std::string> programs,
                               std::vector<std::string> applications = {});
  ~ScopedSystemFolders();
  ScopedSystemFolders(const ScopedSystemFolders&) = delete;
  ScopedSystemFolders& operator=(const ScopedSystemFolders&) = delete;
};

void write_file(const std::string& path, std::string_view bytes);
std::string read_file(const std::string& path);
bool exists(const std::string& path);

// The peak resident memory of this process in KiB since the last reset_peak_memory() (the
// kernel's high-water mark, reset through /proc/self/clear_refs; false where it cannot be), and
// the resident memory now.
bool reset_peak_memory();
std::uint64_t peak_memory_kib();
std::uint64_t resident_memory_kib();
// This process's processor time so far (user and system, all its threads), in seconds.
double cpu_seconds();
// Bytes this process has read so far through read(2) and its kind, files and pipes alike.
std::uint64_t bytes_read_so_far();

// The folder of the recorded provider streams, or empty when it is absent.
std::string sse_fixtures_dir();

// Gone, or a zombie that nobody has reaped yet: either way it runs no more.
bool process_ended(int pid);
// Waits up to `within_ms` for the process to be gone.
bool becomes_gone(int pid, int within_ms = 15000);
// The process id a test's command wrote to a file, waiting up to 15 s for it; 0 if none came.
int read_pid(const std::string& path);

// An X server of the test's own (Xvfb), ended with the object. The server picks a free display
// number itself and names it once it accepts connections, so tests that start servers at the
// same moment, and lock files or sockets that killed servers left behind, never make two tests
// share one display or a test talk to a server that is not there yet.
class OwnXServer {
 public:
  explicit OwnXServer(const std::string& screen = "1024x768x24");
  ~OwnXServer();
  OwnXServer(const OwnXServer&) = delete;
  OwnXServer& operator=(const OwnXServer&) = delete;
  bool ready() const { return !display_.empty(); }
  // ":N", empty where no server could be started.
  const std::string& display() const { return display_; }
  // "N".
  std::string number() const { return display_.empty() ? std::string() : display_.substr(1); }

 private:
  std::unique_ptr<pv::ChildProcess> process_;
  std::string display_;
};

}  // namespace pvtest
