// Start-up cost of the child-process runner against a bare posix_spawn + waitpid of the same
// programs, the cost of the shell sandbox for a command in plan mode, an unconfirmed and a
// confirmed one, and the start-up of MCP servers with and without it; then what run_shell keeps
// of 1 GiB of output and how late it comes back from a command that outlives its limit.
// Prints medians over repeated runs.

#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "fakes/mcp_servers.hpp"
#include "figures.hpp"
#include "platform/process.hpp"
#include "platform/sandbox.hpp"
#include "platform/spawn.hpp"
#include "store/data_dir.hpp"
#include "tool_impls/process_tools.hpp"

extern char** environ;

namespace {

using pvbench::Clock;
using pvbench::median;
using pvbench::ms_since;
constexpr int RUNS = 200;

double time_ms(const std::function<void()>& once) {
  const auto start = Clock::now();
  once();
  return ms_since(start);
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

// Waits (at most 5 s) until every child of this process has ended and been reaped: a sandbox
// that run_shell returned from may still be on its way out, and is reaped in the background.
void wait_for_no_children() {
  const auto until = Clock::now() + std::chrono::seconds(5);
  siginfo_t info{};
  while (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && Clock::now() < until)
    std::this_thread::sleep_for(std::chrono::microseconds(200));
}

double children_cpu_ms() {
  rusage u{};
  ::getrusage(RUSAGE_CHILDREN, &u);
  return (static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

// A sandboxed `true` through run_shell in the home folder, for a command in plan mode, an
// unconfirmed and a confirmed one, beside a bare `bash -c true` through the same runner.
void bench_sandbox() {
  const pv::ProcessCommand bare{"/bin/bash", {"-c", "true"}, "/", {}};
  if (const pv::Status& s = pv::sandbox_status(); !s) {
    std::printf("sandbox unavailable: %s\n", s.error().c_str());
    return;
  }
  struct Kind {
    const char* name;
    pv::PermissionMode mode;
    bool confirmed;
  };
  const Kind kinds[] = {{"plan", pv::PermissionMode::Plan, false},
                        {"unconfirmed (ask)", pv::PermissionMode::Ask, false},
                        {"confirmed (ask)", pv::PermissionMode::Ask, true}};
  const pv::Json args{{"command", "true"}};
  for (const Kind& k : kinds) {
    (void)pv::run_shell(args, k.mode, k.confirmed);  // warm-up
    std::vector<double> boxed, plain;
    double boxed_cpu = 0, plain_cpu = 0;
    for (int i = 0; i < RUNS; ++i) {
      wait_for_no_children();
      double cpu = children_cpu_ms();
      boxed.push_back(time_ms([&] { (void)pv::run_shell(args, k.mode, k.confirmed); }));
      wait_for_no_children();
      boxed_cpu += children_cpu_ms() - cpu;
      cpu = children_cpu_ms();
      plain.push_back(time_ms([&] { runner(bare); }));
      plain_cpu += children_cpu_ms() - cpu;
    }
    // The processor time of the children does not grow with the machine's load as wall time does.
    std::printf(
        "run_shell true, %-18s %.3f ms  bare bash -c true %.3f ms  sandbox cost %.3f ms  "
        "(children's CPU %.3f ms against %.3f ms)\n",
        k.name, median(boxed), median(plain), median(boxed) - median(plain), boxed_cpu / RUNS,
        plain_cpu / RUNS);
  }
}

// Start-up of an MCP server to its answer to "initialize", started as the client starts it
// (in the sandbox) and without the sandbox.
double mcp_start_ms(const pv::ProcessCommand& server, bool sandboxed) {
  pv::SpawnOptions options;
  options.in = pv::StdStream::Pipe;
  options.err = pv::StdStream::Null;
  std::optional<pv::SandboxedCommand> box;
  if (sandboxed) {
    pv::SandboxRules rules;
    rules.protected_dir = std::getenv("PIVORA_HOME");
    rules.hidden = pv::is_secret_data_file_name;
    auto prepared = pv::sandboxed(pv::SANDBOX_PROGRAM, server, rules);
    if (!prepared) return -1;
    box.emplace(std::move(*prepared));
    options.pass_fds = box->pass_fds;
  }
  const auto start = Clock::now();
  auto child = pv::spawn_child(box ? box->command : server, options);
  if (!child) return -1;
  box.reset();
  const std::string init =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
      R"("capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})"
      "\n";
  (void)!::write(child->stdin_fd, init.data(), init.size());
  std::string got;
  char buf[4096];
  while (got.find('\n') == std::string::npos) {
    const ssize_t n = ::read(child->stdout_fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  pv::kill_process_group(*child, SIGKILL);
  (void)pv::wait_child(*child);
  return got.find("\"result\"") == std::string::npos ? -1 : ms;
}

void bench_mcp_start() {
  if (!pv::sandbox_status()) return;
  const std::string node = pvtest::node_program();
  std::vector<std::pair<std::string, pv::ProcessCommand>> servers;
  if (!node.empty())
    servers.push_back(
        {"everything (node)", {node, {pvtest::mcp_package_script("server-everything")}, "", {}}});
  const std::string py = std::string(std::getenv("PIVORA_HOME")) + "/../pivora-bench-server.py";
  std::ofstream(py) << "import json,sys\nfor l in sys.stdin:\n m=json.loads(l)\n "
                       "print(json.dumps({'jsonrpc':'2.0','id':m['id'],'result':{}}),flush=True)\n";
  servers.push_back({"minimal (python3)", {"/usr/bin/python3", {py}, "", {}}});
  constexpr int STARTS = 20;
  for (const auto& [name, cmd] : servers) {
    std::vector<double> boxed, plain;
    for (int i = 0; i < STARTS; ++i) {
      boxed.push_back(mcp_start_ms(cmd, true));
      plain.push_back(mcp_start_ms(cmd, false));
    }
    std::printf(
        "MCP server start, %-18s sandboxed %.1f ms  without %.1f ms  ratio %.3f (median of %d)\n",
        name.c_str(), median(boxed), median(plain), median(boxed) / median(plain), STARTS);
  }
  ::unlink(py.c_str());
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

// The total of calls in the summary that `strace -f -c -o file` wrote; -1 when there is none.
long strace_total(const std::string& file) {
  std::ifstream f(file);
  std::string line;
  long total = -1;
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::vector<std::string> t;
    for (std::string w; in >> w;) t.push_back(w);
    if (t.size() >= 5 && t.back() == "total") total = std::atol(t[3].c_str());
  }
  return total;
}

long traced_calls(const std::vector<std::string>& argv) {
  const std::string out = std::string(std::getenv("PIVORA_HOME")) + "/../strace.txt";
  pv::ProcessCommand cmd{"/usr/bin/strace", {"-f", "-c", "-o", out}, "", {}};
  cmd.args.insert(cmd.args.end(), argv.begin(), argv.end());
  auto r = pv::run_with_timeout(cmd, std::chrono::seconds(60));
  if (!r) return -1;
  return strace_total(out);
}

// The system calls of a traced run by program: `strace -ff` writes one file per process, and a
// process's calls before its exec count for the program that started it (bubblewrap's child
// makes the sandbox's mounts before it becomes the keeper).
std::map<std::string, long> calls_by_program(const std::vector<std::string>& argv) {
  const std::string dir = std::string(std::getenv("PIVORA_HOME")) + "/../strace-ff";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  pv::ProcessCommand cmd{"/usr/bin/strace", {"-f", "-ff", "-o", dir + "/t"}, "", {}};
  cmd.args.insert(cmd.args.end(), argv.begin(), argv.end());
  std::map<std::string, long> out;
  if (!pv::run_with_timeout(cmd, std::chrono::seconds(60))) return out;
  struct Traced {
    std::vector<std::string> lines;
    long parent = -1;
  };
  std::map<long, Traced> procs;
  for (const auto& f : std::filesystem::directory_iterator(dir)) {
    Traced& t = procs[std::atol(f.path().extension().string().c_str() + 1)];
    std::ifstream in(f.path());
    for (std::string line; std::getline(in, line);)
      if (!line.starts_with("+++") && !line.starts_with("---")) t.lines.push_back(line);
  }
  for (auto& [pid, t] : procs)
    for (const std::string& line : t.lines)
      if (line.starts_with("clone") || line.starts_with("vfork") || line.starts_with("fork") ||
          line.starts_with("<... clone") || line.starts_with("<... vfork")) {
        const long child = std::atol(line.c_str() + line.rfind("= ") + 2);
        if (procs.count(child) != 0) procs[child].parent = pid;
      }
  // The program a process runs once it has exec'd (each here execs at most once); one that
  // starts runs its parent's.
  const auto exec_name = [](const std::string& line) -> std::optional<std::string> {
    // An exec that strace shows unfinished (another process's call came between) succeeded too.
    if (!line.starts_with("execve(\"") || line.find(" = -1 ") != std::string::npos)
      return std::nullopt;
    const std::string path = line.substr(8, line.find('"', 8) - 8);
    return path.substr(path.rfind('/') + 1);
  };
  std::map<long, std::string> runs;
  for (auto& [pid, t] : procs)
    for (const std::string& line : t.lines)
      if (auto name = exec_name(line)) runs[pid] = *name;
  const auto program_at_start = [&](long pid) {
    const long parent = procs[pid].parent;
    return runs.count(parent) != 0 ? runs[parent] : std::string("?");
  };
  for (auto& [pid, t] : procs) {
    std::string now = program_at_start(pid);
    for (const std::string& line : t.lines) {
      if (auto name = exec_name(line)) now = *name;
      if (!line.starts_with("<... ")) ++out[now];  // a call resumed was counted when it began
    }
  }
  return out;
}

// A working folder holding `repos` repositories, as a folder of projects does.
std::string work_folder(const std::string& home, int repos) {
  const std::string dir = home + "/work-" + std::to_string(repos);
  std::filesystem::create_directories(dir + "/notes");
  for (int i = 0; i < repos; ++i) {
    const std::string repo = dir + "/project-" + std::to_string(i);
    std::filesystem::create_directories(repo + "/.git/hooks");
    std::filesystem::create_directories(repo + "/src");
    std::ofstream(repo + "/.git/config") << "[core]\n\trepositoryformatversion = 0\n";
  }
  return dir;
}

// System calls and wall time of an unconfirmed `run_shell true` whose working folder holds 0, 12
// and 64 repositories, beside bubblewrap's bare namespaces around the same bash and a bare
// `bash -c true`. The calls of one run_shell are those of a process that makes two, less those of
// one that makes one (start-up, the sandbox probe and the first command's preparations cancel).
void bench_syscalls(const std::string& home) {
  if (!pv::sandbox_status()) return;
  if (!std::filesystem::exists("/usr/bin/strace")) {
    std::printf("system calls: strace missing\n");
    return;
  }
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::vector<std::string> bare_box = {pv::SANDBOX_PROGRAM,
                                             "--unshare-user",
                                             "--unshare-pid",
                                             "--unshare-ipc",
                                             "--new-session",
                                             "--die-with-parent",
                                             "--ro-bind",
                                             "/",
                                             "/",
                                             "--dev",
                                             "/dev",
                                             "--proc",
                                             "/proc",
                                             "--",
                                             "/bin/bash",
                                             "-c",
                                             "true"};
  const long bare_calls = traced_calls(bare_box);
  const long bash_calls = traced_calls({"/bin/bash", "-c", "true"});
  for (const int repos : {0, 12, 64}) {
    const std::string cwd = work_folder(home, repos);
    const long two = traced_calls({self, "--shells", "2", cwd});
    const long one = traced_calls({self, "--shells", "1", cwd});
    std::map<std::string, long> parts = calls_by_program({self, "--shells", "2", cwd});
    for (const auto& [program, n] : calls_by_program({self, "--shells", "1", cwd}))
      parts[program] -= n;
    const pv::Json args{{"command", "true"}, {"cwd", cwd}};
    const pv::ProcessCommand bare{"/bin/bash", {"-c", "true"}, "/", {}};
    pv::ProcessCommand boxed_bare{bare_box[0], {bare_box.begin() + 1, bare_box.end()}, "/", {}};
    std::vector<double> boxed, plain, bwrap_bare;
    for (int i = 0; i < RUNS / 4; ++i) {
      wait_for_no_children();
      boxed.push_back(time_ms([&] { (void)pv::run_shell(args, pv::PermissionMode::Ask, false); }));
      wait_for_no_children();
      bwrap_bare.push_back(time_ms([&] { runner(boxed_bare); }));
      plain.push_back(time_ms([&] { runner(bare); }));
    }
    std::printf(
        "unconfirmed run_shell true, %2d repositories: %ld system calls against %ld for bare "
        "bubblewrap around bash (ratio %.2f; bash -c true alone %ld); wall %.2f ms against %.2f ms "
        "bare bubblewrap and %.2f ms bare bash -c true (+%.2f ms)\n",
        repos, two - one, bare_calls,
        static_cast<double>(two - one) / static_cast<double>(bare_calls), bash_calls, median(boxed),
        median(bwrap_bare), median(plain), median(boxed) - median(plain));
    std::printf("  by program (strace -ff, two commands less one; bench_process is the program):");
    for (const auto& [program, n] : parts)
      if (n != 0) std::printf(" %s %ld;", program.c_str(), n);
    std::printf("\n");
  }
}

// As root: the system calls part once more as the normal user of the tests, when it exists (a
// normal user's sandbox nests a user namespace more), in a folder of its own outside /tmp.
void syscalls_as_normal_user(const std::string& base) {
  const passwd* user = ::getpwnam("pivora-test");
  if (::geteuid() != 0 || user == nullptr) return;
  const std::string dir = base + "/as-user";
  std::filesystem::create_directories(dir);
  // The user passes through the benchmark's own folder (made 0700) to a folder of its own.
  if (::chmod(base.c_str(), 0711) != 0 || ::chown(dir.c_str(), user->pw_uid, user->pw_gid) != 0)
    return;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  auto r = pv::run_with_timeout(
      {"setpriv",
       {"--reuid=" + std::to_string(user->pw_uid), "--regid=" + std::to_string(user->pw_gid),
        "--clear-groups", "--", "env", "-u", "PIVORA_RUN", "HOME=" + dir, self, "syscalls"},
       dir,
       {}},
      std::chrono::seconds(600));
  if (!r) return;
  std::printf("as the normal user %s:\n%s%s", user->pw_name, r->stdout_text.c_str(),
              r->exit_code == 0 ? "" : r->stderr_text.c_str());
}

void bench_runner() {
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
}

}  // namespace

// With arguments, only the parts they name: runner, sandbox, mcp, output, syscalls.
int main(int argc, char** argv) {
  // The traced copy of bench_syscalls: N unconfirmed commands in the working folder given.
  if (argc == 4 && std::string_view(argv[1]) == "--shells") {
    const pv::Json args{{"command", "true"}, {"cwd", argv[3]}};
    for (int i = 0; i < std::atoi(argv[2]); ++i)
      (void)pv::run_shell(args, pv::PermissionMode::Ask, false);
    return 0;
  }
  const auto wanted = [&](std::string_view part) {
    if (argc < 2) return true;
    for (int i = 1; i < argc; ++i)
      if (part == argv[i]) return true;
    return false;
  };
  // A home and data folder of the benchmark's own, so the user's are never touched; outside
  // the temporary folder, as a user's home is (a command that runs there may write below it).
  std::string base = (std::filesystem::current_path() / "pivora-bench-XXXXXX").string();
  if (::mkdtemp(base.data()) == nullptr) return 1;
  const std::string user_home = base + "/home";
  const std::string data = user_home + "/.pivora";
  std::filesystem::create_directories(data);
  const char* home = data.c_str();
  ::setenv("PIVORA_HOME", home, 1);
  // What a used data folder holds: the sandbox shows each entry on its own.
  for (const char* name : {"config.json", "mcp.json", "memory.md", "trace.jsonl", "mcp.log.jsonl",
                           "mcp.pids", "instance.lock"})
    std::ofstream(std::string(home) + "/" + name) << "{}\n";
  for (const char* name : {"sessions", "skills"})
    std::filesystem::create_directory(std::string(home) + "/" + name);
  // A desktop user's home, the working folder of run_shell: what an unconfirmed command's
  // sandbox reads to keep the startup files and the repositories' hooks in place.
  for (const char* dir : {".cache", ".config", ".local/share", ".mozilla", ".npm", ".cargo/bin",
                          ".vscode", ".ssh", "Desktop", "Documents", "Downloads", "Music",
                          "Pictures", "Public", "Templates", "Videos", "snap", "go/bin"})
    std::filesystem::create_directories(user_home + "/" + dir);
  for (const char* file : {".bashrc", ".profile", ".bash_logout", ".bash_history", ".gitconfig",
                           ".viminfo", ".lesshst", ".wget-hsts", ".python_history", "notes.txt"})
    std::ofstream(user_home + "/" + file) << "x\n";
  for (int i = 0; i < 12; ++i) {
    const std::string repo = user_home + "/src/project-" + std::to_string(i);
    std::filesystem::create_directories(repo + "/.git/hooks");
    std::filesystem::create_directories(repo + "/src");
    std::ofstream(repo + "/.git/config") << "[core]\n";
  }
  ::setenv("HOME", user_home.c_str(), 1);
  const std::string path = user_home + "/.cargo/bin:" + user_home + "/go/bin:" +
                           (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  ::setenv("PATH", path.c_str(), 1);
  std::printf("bench_process: %d runs each, nproc %u\n", RUNS, std::thread::hardware_concurrency());
  if (wanted("runner")) bench_runner();
  if (wanted("sandbox")) bench_sandbox();
  if (wanted("mcp")) bench_mcp_start();
  if (wanted("output")) bench_output();
  if (wanted("syscalls")) {
    std::size_t tmp_entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/tmp"))
      ++tmp_entries;
    std::printf("system calls: /tmp holds %zu entries (each is looked at for a repository)\n",
                tmp_entries);
    bench_syscalls(user_home);
    syscalls_as_normal_user(base);
  }
  std::filesystem::remove_all(base);
  return 0;
}
