// The permission gate's decision time: typical calls, and run_shell commands of 100 KB and
// 1 MB made of many path-like words. Usage: bench_gate [label filter]. Runs in a temporary home
// with a data folder; prints each input, the core count and the median of warm runs.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "support/testkit.hpp"
#include "tools/permission_gate.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Median of `runs` warm runs, in microseconds per call.
double median_us(int runs, const std::function<void()>& once) {
  once();
  std::vector<double> us;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    once();
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::sort(us.begin(), us.end());
  return us[us.size() / 2];
}

// A command of about `bytes` bytes: cat over many distinct relative and home paths.
std::string long_command(std::size_t bytes) {
  std::string c = "cat";
  for (int i = 0; c.size() < bytes; ++i)
    c += " ~/work/src/file" + std::to_string(i % 997) + ".txt dir" + std::to_string(i % 89) + "/x" +
         std::to_string(i) + " -n";
  return c;
}

// `head` followed by `unit` until the text holds about `bytes` bytes.
std::string repeated(std::string_view head, std::string_view unit, std::size_t bytes) {
  std::string c(head);
  while (c.size() < bytes) c += unit;
  return c;
}

struct Input {
  const char* label;
  pv::PermissionMode mode;
  std::string name;
  pv::Json args;
  int runs;
};

}  // namespace

int main(int argc, char** argv) {
  const std::string filter = argc > 1 ? argv[1] : "";
  pvtest::TempDir root;
  pvtest::ScopedEnv env;
  const std::string home = root / "home";
  std::filesystem::create_directories(home + "/.pivora");
  std::filesystem::create_directories(home + "/work");
  pvtest::write_file(home + "/.pivora/memory.md", "m\n");
  pvtest::write_file(home + "/work/a.txt", "a\n");
  env.set("HOME", home).unset("USERPROFILE").unset("PIVORA_HOME");

  std::printf("nproc: %ld, home: %s\n", sysconf(_SC_NPROCESSORS_ONLN), home.c_str());
  const std::vector<Input> inputs = {
      {"ask run_shell 'git status'",
       pv::PermissionMode::Ask,
       "run_shell",
       {{"command", "git status"}},
       2001},
      {"plan run_shell 'ls -la ~/work | grep -n a.txt'",
       pv::PermissionMode::Plan,
       "run_shell",
       {{"command", "ls -la ~/work | grep -n a.txt"}, {"cwd", "~/work"}},
       2001},
      {"auto run_shell 'rm -rf build && make -j4'",
       pv::PermissionMode::Auto,
       "run_shell",
       {{"command", "rm -rf build && make -j4"}},
       2001},
      {"ask write_file '~/work/a.txt'",
       pv::PermissionMode::Ask,
       "write_file",
       {{"path", "~/work/a.txt"}, {"content", "x"}},
       2001},
      {"ask read_file '~/work/a.txt'",
       pv::PermissionMode::Ask,
       "read_file",
       {{"path", "~/work/a.txt"}},
       2001},
      {"plan run_shell 100 KB",
       pv::PermissionMode::Plan,
       "run_shell",
       {{"command", long_command(100 * 1024)}},
       5},
      {"plan run_shell 1 MB",
       pv::PermissionMode::Plan,
       "run_shell",
       {{"command", long_command(1024 * 1024)}},
       3},
      {"plan run_shell 1 MB word of brace groups",
       pv::PermissionMode::Plan,
       "run_shell",
       {{"command", repeated("echo ", "{a,b}", 1024 * 1024)}},
       3},
      {"plan run_shell 1 MB path of one-letter folders",
       pv::PermissionMode::Plan,
       "run_shell",
       {{"command", repeated("cat ", "a/../", 1024 * 1024)}},
       3},
  };
  for (const auto& in : inputs) {
    if (std::string(in.label).find(filter) == std::string::npos) continue;
    pv::PermissionDecision d;
    const double us =
        median_us(in.runs, [&] { d = pv::decide_permission(in.mode, in.name, in.args); });
    static constexpr const char* KINDS[] = {"Allow", "Ask", "Deny"};
    if (us >= 1000)
      std::printf("%-50s %10.1f ms  (%s, median of %d)\n", in.label, us / 1000,
                  KINDS[static_cast<int>(d.kind)], in.runs);
    else
      std::printf("%-50s %10.1f us  (%s, median of %d)\n", in.label, us,
                  KINDS[static_cast<int>(d.kind)], in.runs);
    std::fflush(stdout);
  }
  return 0;
}
