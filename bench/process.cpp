// Start-up cost of the child-process runner against a bare posix_spawn + waitpid of the same
// programs, the cost of the shell sandbox, and run_shell of `true`; then what run_shell keeps
// of 1 GiB of output and how late it comes back from a command that outlives its limit.
// Prints medians over repeated runs.

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/process.hpp"
#include "platform/sandbox.hpp"
#include "tool_impls/process_tools.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr int RUNS = 200;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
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

long peak_rss_kib() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

void reset_peak_rss() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

void bench_sandbox() {
  const pv::ProcessCommand bare{"/bin/bash", {"-c", "true"}, "/", {}};
  if (const pv::Status& s = pv::sandbox_status(); !s) {
    std::printf("sandbox unavailable: %s\n", s.error().c_str());
    return;
  }
  pv::SandboxRules rules;
  rules.protected_dir = std::getenv("PIVORA_HOME");
  rules.hidden_names = {"config.json", "mcp.json"};
  for (const bool plan : {false, true}) {
    rules.read_only_root = plan;
    std::vector<double> boxed, plain, spawn;
    for (int i = 0; i < RUNS; ++i) {
      boxed.push_back(time_ms([&] {
        auto cmd = pv::sandboxed(pv::SANDBOX_PROGRAM, bare, rules);
        if (cmd) runner(cmd->command);
      }));
      plain.push_back(time_ms([&] { runner(bare); }));
      spawn.push_back(time_ms([&] { bare_spawn({"/bin/bash", "-c", "true", nullptr}); }));
    }
    std::printf(
        "sandboxed bash -c true (%s) %.3f ms  unsandboxed %.3f ms  posix_spawn+waitpid %.3f ms  "
        "sandbox cost %.3f ms\n",
        plan ? "plan" : "other modes", median(boxed), median(plain), median(spawn),
        median(boxed) - median(plain));
  }
}

void bench_output() {
  std::vector<double> peaks, late;
  for (int i = 0; i < 5; ++i) {
    reset_peak_rss();
    const long resting = peak_rss_kib();
    (void)pv::run_shell(pv::Json{{"command", "yes 0123456789abcdef | head -c 1073741824"}});
    peaks.push_back(static_cast<double>(peak_rss_kib() - resting) / 1024.0);
    const double took = time_ms([] {
      (void)pv::run_shell(pv::Json{{"command", "yes"}, {"timeout_secs", 2}});
    });
    late.push_back(took - 2000.0);
  }
  std::printf("run_shell of 1 GiB output: peak memory above resting %.1f MiB (median of 5)\n",
              median(peaks));
  std::printf("run_shell of `yes` with a 2 s limit: back %.1f ms after the limit (median of 5)\n",
              median(late));
}

}  // namespace

int main() {
  // A data folder of the benchmark's own, so the user's is never touched.
  char home[] = "/tmp/pivora-bench-XXXXXX";
  if (::mkdtemp(home) == nullptr) return 1;
  ::setenv("PIVORA_HOME", home, 1);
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
  bench_sandbox();
  bench_output();
  ::rmdir(home);
  return 0;
}
