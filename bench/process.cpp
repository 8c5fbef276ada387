// Start-up cost of the child-process runner against a bare posix_spawn + waitpid of the same
// programs, and run_shell of `true`. Prints medians over repeated runs.

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

#include "platform/process.hpp"
#include "tool_impls/process_tools.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr int RUNS = 200;

double median(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return (ms[ms.size() / 2 - 1] + ms[ms.size() / 2]) / 2;
}

double time_ms(const std::function<void()>& once) {
  const auto start = Clock::now();
  once();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void bare_spawn(const std::vector<const char*>& argv) {
  pid_t pid;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char**>(argv.data()), environ) != 0)
    return;
  int status;
  waitpid(pid, &status, 0);
}

void runner(const pv::ProcessCommand& cmd) {
  auto r = pv::run_with_timeout(cmd, std::chrono::seconds(10));
  if (!r || r->exit_code != 0) std::fprintf(stderr, "run failed\n");
}

}  // namespace

int main() {
  std::printf("bench_process: %d runs each, nproc %u\n", RUNS, std::thread::hardware_concurrency());
  struct Program {
    const char* name;
    std::vector<const char*> argv;
  };
  const Program programs[] = {{"/bin/true", {"/bin/true", nullptr}},
                              {"bash -c true", {"/bin/bash", "-c", "true", nullptr}}};
  for (const Program& p : programs) {
    pv::ProcessCommand cmd{p.argv[0], {}, "", {}};
    for (std::size_t i = 1; p.argv[i] != nullptr; ++i) cmd.args.emplace_back(p.argv[i]);
    runner(cmd);  // warm-up
    // Alternating runs, so a change of the machine's load hits both sides alike.
    std::vector<double> ours, bare;
    for (int i = 0; i < RUNS; ++i) {
      ours.push_back(time_ms([&] { runner(cmd); }));
      bare.push_back(time_ms([&] { bare_spawn(p.argv); }));
    }
    std::printf("%-14s run_with_timeout %.3f ms  posix_spawn+waitpid %.3f ms  ratio %.2f\n", p.name,
                median(ours), median(bare), median(ours) / median(bare));
  }
  const pv::Json args{{"command", "true"}};
  std::vector<double> shell;
  for (int i = 0; i < RUNS; ++i) shell.push_back(time_ms([&] { (void)pv::run_shell(args); }));
  std::printf("run_shell true  %.3f ms median\n", median(shell));
  return 0;
}
