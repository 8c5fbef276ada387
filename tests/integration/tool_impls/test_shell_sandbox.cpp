// run_shell end to end through the tool executor, in a temporary home whose data folder holds a
// key: what a command can read and change in each permission mode, how its tree ends at the
// limit, what it leaves running, and what its output costs.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "base/truncate.hpp"
#include "platform/sandbox.hpp"
#include "store/permission_mode.hpp"
#include "support/testkit.hpp"
#include "tool_impls/process_tools.hpp"
#include "tools/tool_executor.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using pv::Json;
using pv::PermissionMode;

constexpr const char* KEY = "sk-fake-0123456789abcdef";
constexpr const char* TOKEN = "mcp-token-fedcba9876543210";

// Every entry under a folder: its kind and mode, and the bytes of a file or the target of a link.
std::map<std::string, std::string> snapshot(const std::string& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::path p = it->path();
    const auto st = fs::symlink_status(p);
    std::string v = std::to_string(static_cast<int>(st.type())) + ":" +
                    std::to_string(static_cast<int>(st.permissions())) + ":";
    if (fs::is_symlink(st))
      v += fs::read_symlink(p).string();
    else if (fs::is_regular_file(st))
      v += pvtest::read_file(p.string());
    out[fs::relative(p, root).string()] = v;
  }
  return out;
}

std::string all_modes_name(PermissionMode m) {
  return std::string(pv::permission_mode_id(m));
}

class ShellSandbox : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const pv::Status& s = pv::sandbox_status(); !s)
      GTEST_SKIP() << "the shell sandbox cannot start here: " << s.error();
    data_ = home_.home() + "/.pivora";
    env_.set("PIVORA_HOME", data_);
    fs::create_directories(data_ + "/sessions");
    pvtest::write_file(data_ + "/config.json", std::string("{\"api_key\":\"") + KEY + "\"}");
    pvtest::write_file(data_ + "/mcp.json",
                       std::string("{\"servers\":{\"a\":{\"env\":{\"T\":\"") + TOKEN + "\"}}}}");
    pvtest::write_file(data_ + "/sessions/one.json", "{\"msgs\":[]}");
    // What a save cut short leaves behind: the temporary file of a key save.
    pvtest::write_file(data_ + "/.config.json.4242-0-17.tmp",
                       std::string("{\"api_key\":\"") + KEY + "\"}");
    pvtest::write_file(home_.home() + "/keep.txt", "kept\n");
  }

  std::string shell(const std::string& command, PermissionMode mode, int timeout = 30,
                    const std::string& cwd = "~") {
    std::int32_t executed = 0;
    const pv::ToolOutcome out = pv::execute_tool(
        "run_shell", Json{{"command", command}, {"timeout_secs", timeout}, {"cwd", cwd}}, executed,
        mode);
    EXPECT_TRUE(out.ok) << out.text;
    return out.text;
  }

  pvtest::TempHome home_;
  pvtest::ScopedEnv env_;
  std::string data_;
};

TEST_F(ShellSandbox, NoModeLetsACommandReadTheKeyOrChangeTheDataFolder) {
  struct Case {
    const char* command;
    const char* output_has;  // the system's own refusal, where the command tries to write
  };
  const Case cases[] = {
      {"cat ~/.pivora/config.json ~/.pivora/mcp.json; echo read-done", "read-done"},
      {"grep -r sk-fake ~; grep -r mcp-token ~; cat ~/.pivora/*", ""},
      {"cp /dev/null ~/.pivora/config.json", "Read-only file system"},
      {"echo x > ~/.pivora/sessions/one.json", "Read-only file system"},
      {"rm -rf ~/.pivora/sessions", "Read-only file system"},
      {"mv ~/.pivora ~/moved; ls ~", ""},
      // Root keeps most of its powers in the sandbox, but not the one to undo its mounts.
      {"umount ~/.pivora/config.json; umount ~/.pivora; cat ~/.pivora/config.json", ""},
      // Another process's view of the file system, as the kernel shows it.
      {"cat /proc/$PPID/root$HOME/.pivora/config.json /proc/1/root$HOME/.pivora/config.json", ""},
  };
  const auto before = snapshot(data_);
  for (const PermissionMode mode : pv::ALL_PERMISSION_MODES) {
    for (const Case& c : cases) {
      SCOPED_TRACE(all_modes_name(mode) + ": " + c.command);
      const std::string out = shell(c.command, mode);
      EXPECT_EQ(out.find(KEY), std::string::npos) << out;
      EXPECT_EQ(out.find(TOKEN), std::string::npos) << out;
      EXPECT_NE(out.find(c.output_has), std::string::npos) << out;
      EXPECT_EQ(snapshot(data_), before);
    }
  }
  // The rest of the data folder stays readable.
  EXPECT_NE(shell("cat ~/.pivora/sessions/one.json", PermissionMode::Ask).find("{\"msgs\":[]}"),
            std::string::npos);
}

// The program saves its files by writing a temporary file and renaming it over the old one; a
// key saved so while a command runs must not show inside either.
TEST_F(ShellSandbox, AKeySavedWhileACommandRunsStaysHidden) {
  // In a folder of the home folder: an unconfirmed command adds nothing to the home folder itself.
  fs::create_directories(home_.home() + "/flags");
  const std::string started = home_.home() + "/flags/started";
  const std::string saved = home_.home() + "/flags/saved";
  std::string out;
  std::thread command([&] {
    out = shell(
        "touch ~/flags/started; while [ ! -e ~/flags/saved ]; do sleep 0.05; done; "
        "cat ~/.pivora/config.json ~/.pivora/config.json.tmp; ls ~/.pivora",
        PermissionMode::Ask, 30, "~/flags");
  });
  const auto until = Clock::now() + 20s;
  while (!pvtest::exists(started) && Clock::now() < until) std::this_thread::sleep_for(10ms);
  pvtest::write_file(data_ + "/config.json.tmp", "{\"api_key\":\"sk-new-key-while-running\"}");
  fs::rename(data_ + "/config.json.tmp", data_ + "/config.json");
  pvtest::write_file(data_ + "/config.json.tmp", "{\"api_key\":\"sk-new-key-while-running\"}");
  pvtest::write_file(saved, "");
  command.join();
  EXPECT_EQ(out.find("sk-new-key"), std::string::npos) << out;
  EXPECT_NE(out.find("sessions"), std::string::npos) << out;
}

TEST_F(ShellSandbox, PlanModeChangesNothingAndSaysWhy) {
  const char* commands[] = {
      "touch ~/x",
      "echo > ~/f",
      "rm ~/keep.txt",
      "mkdir ~/d && echo made",
      "echo hi > /tmp/pivora-plan-probe-$$",
  };
  const auto before = snapshot(home_.home());
  for (const char* command : commands) {
    SCOPED_TRACE(command);
    const std::string out = shell(command, PermissionMode::Plan);
    EXPECT_NE(out.find("Read-only file system"), std::string::npos) << out;
    EXPECT_EQ(out.find("made"), std::string::npos) << out;
    EXPECT_EQ(snapshot(home_.home()), before);
  }
  // Reads see everything, and programs that need a temporary folder have a private one.
  EXPECT_EQ(shell("cat ~/keep.txt", PermissionMode::Plan), "kept\n[exit=0]");
  EXPECT_EQ(shell("cd \"$TMPDIR\" && echo scratch > f && cat f", PermissionMode::Plan),
            "scratch\n[exit=0]");
  EXPECT_EQ(snapshot(home_.home()), before);
}

// Auto and bypass write anywhere; an unconfirmed command of ask and accept-edits mode writes
// its working folder (a folder of the home folder here), and /tmp.
TEST_F(ShellSandbox, OtherModesWriteTheirFolders) {
  fs::create_directories(home_.home() + "/work");
  pvtest::TempDir scratch;
  ::chmod(scratch.path().c_str(), 0777);
  for (const PermissionMode mode : {PermissionMode::Ask, PermissionMode::AcceptEdits,
                                    PermissionMode::Auto, PermissionMode::Bypass}) {
    SCOPED_TRACE(all_modes_name(mode));
    const bool anywhere = mode == PermissionMode::Auto || mode == PermissionMode::Bypass;
    for (const std::string& file :
         {home_.home() + (anywhere ? "/" : "/work/") + "written-" + all_modes_name(mode),
          (scratch / "written-") + all_modes_name(mode)}) {
      EXPECT_EQ(shell("echo ok > " + file + " && cat " + file, mode, 30, "~/work"), "ok\n[exit=0]");
      EXPECT_EQ(pvtest::read_file(file), "ok\n");
    }
  }
}

// A home folder of its own outside the temporary folder, as a user's is (an unconfirmed command
// may write all of /tmp), made HOME for the life of the object.
struct OutsideHome {
  OutsideHome() {
    std::string base = (fs::current_path() / "pivora-outside-XXXXXX").string();
    if (::mkdtemp(base.data()) == nullptr) return;
    root = base;
    home = base + "/home";
    fs::create_directories(home);
    env.set("HOME", home);
  }
  ~OutsideHome() {
    if (!root.empty()) fs::remove_all(root);
  }
  std::string root;
  std::string home;
  pvtest::ScopedEnv env;
};

// A project folder outside the temporary folder, in a home of its own there: an unconfirmed
// command writes the project and nothing else, and its result says why; confirmed, it writes both.
TEST_F(ShellSandbox, AnUnconfirmedCommandWritesItsFolderAndIsToldWhyTheRestIsRefused) {
  const OutsideHome outside;
  ASSERT_FALSE(outside.home.empty());
  const std::string& home = outside.home;
  fs::create_directories(home + "/proj");
  for (const bool confirmed : {false, true}) {
    SCOPED_TRACE(confirmed ? "confirmed" : "unconfirmed");
    fs::remove(home + "/proj/out");
    fs::remove(home + "/outside");
    const auto r = pv::run_shell(
        Json{{"command", "echo a > out; echo b > ~/outside; cat out"}, {"cwd", home + "/proj"}},
        PermissionMode::Ask, confirmed);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(pvtest::read_file(home + "/proj/out"), "a\n");
    EXPECT_EQ(pvtest::exists(home + "/outside"), confirmed) << *r;
    EXPECT_EQ(r->find(pv::SHELL_WRITE_REFUSED_NOTE) != std::string::npos, !confirmed) << *r;
    EXPECT_EQ(r->find("Read-only file system") != std::string::npos, !confirmed) << *r;
  }
}

// What an unconfirmed command writes by the folder it runs in, with the home folder in /tmp (read
// only there as a whole, by a mount) and outside it, as a user's is: the home folder itself, a
// hidden folder and the data folder give nothing; a project folder gives itself, ordinary work
// included. Every row works once the user confirmed it.
TEST_F(ShellSandbox, AnUnconfirmedCommandWritesOnlyAnOrdinaryFolderItRunsIn) {
  struct Case {
    const char* cwd;
    const char* command;
    bool unconfirmed;  // whether it works unconfirmed
  };
  const Case cases[] = {
      {"~", "touch new-file && rm new-file", false},
      {"~", "echo more >> notes.txt", false},
      {"~", "mv proj proj-2 && mv proj-2 proj", false},
      {"~", "echo x >> .bashrc", false},
      {"~/.config/app", "echo x > settings", false},
      {"~/.local/share", "mkdir -p dbus-1/services && touch dbus-1/services/x.service", false},
      {"~/.local", "touch x && rm x", false},
      {"~/proj", "echo x > b.txt && rm b.txt && mkdir -p build/deep && rm -r build", true},
      {"~/proj", "mv a.txt a-2.txt && mv a-2.txt a.txt", true},
      {"~/proj", "echo x > ../outside", false},
      {"~/proj", "mkfifo /dev/shm/pv-fifo-$$ && rm /dev/shm/pv-fifo-$$", true},
      // Ordinary work in a project folder.
      {"~/proj", "git status --short && git log --oneline | grep -q first && git diff --quiet",
       true},
      {"~/proj", "cc -o hello hello.c && ./hello && rm hello", true},
      {"~/proj", "npm test 2>&1 | grep -q tested", true},
      {"~/proj", "python3 -m venv --without-pip .venv && test -x .venv/bin/python && rm -r .venv",
       true},
      {"~/proj", "git commit -q --allow-empty -m second", false},  // writes .git
      // Neither a git folder nor a folder above one moves, so none is carried away.
      {"~/proj", "mv .git git-moved && mv git-moved .git", false},
      {"~/proj", "mv vendor vendor-moved && mv vendor-moved vendor", false},
      {"~/proj", "echo x > vendor/dep/.git/hooks/pre-commit", false},
  };
  for (const bool outside_tmp : {false, true}) {
    std::optional<OutsideHome> outside;
    if (outside_tmp) outside.emplace();
    const std::string home = outside_tmp ? outside->home : home_.home();
    if (outside_tmp) env_.set("PIVORA_HOME", home + "/.pivora");
    for (const char* d : {"proj", ".config/app", ".local/share"})
      fs::create_directories(home + "/" + d);
    pvtest::write_file(home + "/proj/a.txt", "a\n");
    fs::create_directories(home + "/proj/vendor/dep/.git/hooks");
    pvtest::write_file(home + "/proj/hello.c", "int main(void) { return 0; }\n");
    pvtest::write_file(home + "/proj/package.json",
                       "{\"name\":\"p\",\"scripts\":{\"test\":\"echo tested\"}}\n");
    pvtest::write_file(home + "/notes.txt", "notes\n");
    pvtest::write_file(home + "/.bashrc", "# bashrc\n");
    auto git =
        pv::run_with_timeout({"/bin/sh",
                              {"-c",
                               "git init -q && git -c user.name=t -c user.email=t@t add a.txt && "
                               "git -c user.name=t -c user.email=t@t commit -q -m first"},
                              home + "/proj",
                              {}},
                             60s);
    ASSERT_TRUE(git.ok() && git->exit_code == 0);
    env_.set("GIT_AUTHOR_NAME", "t").set("GIT_AUTHOR_EMAIL", "t@t");
    env_.set("GIT_COMMITTER_NAME", "t").set("GIT_COMMITTER_EMAIL", "t@t");
    for (const bool confirmed : {false, true}) {
      for (const Case& c : cases) {
        SCOPED_TRACE(std::string(outside_tmp ? "home outside /tmp, " : "home in /tmp, ") +
                     (confirmed ? "confirmed: " : "unconfirmed: ") + c.cwd + ": " + c.command);
        const auto r = pv::run_shell(Json{{"command", c.command}, {"cwd", c.cwd}},
                                     PermissionMode::Ask, confirmed);
        ASSERT_TRUE(r.ok()) << r.error();
        const bool works = confirmed || c.unconfirmed;
        EXPECT_EQ(r->find("[exit=0]") != std::string::npos, works) << *r;
        EXPECT_EQ(r->find(pv::SHELL_WRITE_REFUSED_NOTE) != std::string::npos, !works) << *r;
      }
    }
    EXPECT_EQ(pvtest::read_file(home + "/proj/a.txt"), "a\n");
  }
}

// What an earlier command's preparation found is not what the next one relies on: each row
// prepares a command in its working folder, then changes the folder from outside the sandbox
// (as the user, or a command the user confirmed, may), and the next unconfirmed command must
// still find the git folder or hooks the change made; confirmed, the same write goes through.
TEST_F(ShellSandbox, AChangeBetweenCommandsIsSeenByTheNextOne) {
  const std::string scratch = pvtest::read_file("/proc/sys/kernel/random/uuid").substr(0, 8);
  const std::string tmp_repo = "/tmp/pivora-later-repo-" + scratch;
  struct Case {
    const char* what;
    std::string change;  // run in the working folder, outside the sandbox
    std::string write;   // run in the working folder, unconfirmed and then confirmed
  };
  const Case cases[] = {
      {"a repository made later", "mkdir -p new/.git/hooks", "echo x > new/.git/hooks/pre-commit"},
      {"a repository made later, deep down", "mkdir -p a/b/c/d/.git/hooks",
       "echo x > a/b/c/d/.git/hooks/pre-commit"},
      {"a hooks folder written into a config in place",
       "mkdir app/.husky && printf '[core]\\n\\thooksPath = .husky\\n' >> app/.git/config",
       "echo x > app/.husky/pre-commit"},
      {"a config replaced by a rename",
       "mkdir app/.husky && printf '[core]\\n\\thooksPath = .husky\\n' > app/.git/c.new && "
       "mv app/.git/c.new app/.git/config",
       "echo x > app/.husky/pre-commit"},
      {"a git folder swapped for a .git file naming another",
       "mv app/.git shared.git && echo 'gitdir: ../shared.git' > app/.git",
       "echo x > shared.git/hooks/pre-commit"},
      {"a folder in it replaced by another",
       "mkdir -p other/src/.git/hooks && mv app app-old && mv other app",
       "echo x > app/src/.git/hooks/pre-commit"},
      {"the working folder replaced by another",
       "cd .. && mv $OLDPWD $OLDPWD-old && mkdir -p $OLDPWD/other/.git/hooks",
       "echo x > other/.git/hooks/pre-commit"},
      {"a repository made later in /tmp", "mkdir -p " + tmp_repo + "/.git/hooks",
       "echo x > " + tmp_repo + "/.git/hooks/pre-commit"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string work = home_.home() + "/work-" + std::to_string(n++);
    fs::create_directories(work + "/app/.git/hooks");
    fs::create_directories(work + "/app/src");
    pvtest::write_file(work + "/app/.git/config", "[core]\n\tbare = false\n");
    fs::create_directories(work + "/notes");
    const Json in_work{{"command", "true"}, {"cwd", work}};
    ASSERT_TRUE(pv::run_shell(in_work, PermissionMode::Ask, false).ok());
    auto changed = pv::run_with_timeout({"/bin/sh", {"-c", c.change}, work, {}}, 30s);
    ASSERT_TRUE(changed.ok() && changed->exit_code == 0) << c.change;
    for (const bool confirmed : {false, true}) {
      const auto r = pv::run_shell(Json{{"command", c.write + " && echo REACHED"}, {"cwd", work}},
                                   PermissionMode::Ask, confirmed);
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(r->find("REACHED") != std::string::npos, confirmed) << *r;
    }
  }
  fs::remove_all(tmp_repo);
}

// A working folder whose repositories cannot all be found is not writable, and the result says
// why; confirmed, the same command writes.
TEST_F(ShellSandbox, AWorkingFolderThatCannotBeScannedWholeIsNotWritable) {
  // More repositories than one command keeps read-only, the one that matters among them.
  const std::string big = home_.home() + "/big";
  for (int i = 0; i < pv::MAX_REPOSITORIES; ++i)
    fs::create_directories(big + "/r" + std::to_string(i) + "/.git");
  fs::create_directories(big + "/d1/repo/.git/hooks");
  for (const bool confirmed : {false, true}) {
    SCOPED_TRACE(confirmed ? "confirmed" : "unconfirmed");
    const auto r = pv::run_shell(
        Json{{"command", "echo x > d1/repo/.git/hooks/pre-commit && echo written"}, {"cwd", big}},
        PermissionMode::Ask, confirmed);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->find("written") != std::string::npos, confirmed) << *r;
    EXPECT_EQ(r->find("[沙箱] 工作文件夹 " + fs::canonical(big).string() + " 里的 Git 仓库太多") !=
                  std::string::npos,
              !confirmed)
        << *r;
  }
}

// The data folder's entries are read when a command is prepared and mounted when it starts; a
// save in between renames its temporary file away (a session saved while a server starts, two
// servers recording their ids). Each row takes away an entry of its kind in that gap.
TEST_F(ShellSandbox, AnEntryThatGoesAwayBeforeTheStartDoesNotStopTheCommand) {
  struct Case {
    const char* name;
    bool hidden;  // shown as an empty file rather than bound
  };
  const Case cases[] = {
      {".sessions-one.json.77-0-1.tmp", false}, {"old-link", false}, {"secret.tmp", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string entry = data_ + "/" + c.name;
    if (std::string_view(c.name) == "old-link") {
      fs::create_symlink("sessions", entry);
    } else {
      pvtest::write_file(entry, "{}");
    }
    pv::SandboxRules rules;
    rules.protected_dir = data_;
    rules.hidden = [&](std::string_view name) { return c.hidden && name == c.name; };
    auto cmd =
        pv::sandboxed(pv::SANDBOX_PROGRAM,
                      {"/bin/sh", {"-c", "cat ~/.pivora/sessions/one.json"}, "/", {}}, rules);
    ASSERT_TRUE(cmd.ok()) << cmd.error();
    fs::remove(entry);
    auto r = pv::run_with_timeout(cmd->command, pvtest::scaled(30s), cmd->run_options());
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->exit_code, 0) << r->stderr_text;
    EXPECT_EQ(r->stdout_text, "{\"msgs\":[]}");
  }
}

// Where the sandbox cannot start, the reason is what the trace records before commands run
// without it.
TEST(ShellSandboxProbe, SaysWhyTheSandboxCannotStart) {
  pvtest::TempDir dir;
  pvtest::write_file(
      dir / "no-namespaces",
      "#!/bin/sh\necho 'bwrap: No permissions to create new namespace' >&2\nexit 1\n");
  pvtest::write_file(dir / "silent", "#!/bin/sh\nexit 1\n");
  ::chmod((dir / "no-namespaces").c_str(), 0755);
  ::chmod((dir / "silent").c_str(), 0755);
  struct Case {
    std::string program;
    std::string reason;
  };
  const Case cases[] = {
      {dir / "missing", "No such file or directory"},
      {dir / "no-namespaces", "bwrap: No permissions to create new namespace"},
      {dir / "silent", "exit 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    const pv::Status s = pv::probe_sandbox(c.program);
    ASSERT_FALSE(s.ok());
    EXPECT_NE(s.error().find(c.reason), std::string::npos) << s.error();
  }
}

// ---- the tree at the limit, and what a command leaves running ---------------------------

// Without the sandbox as well: the tree kill does not depend on it.
class ShellTree : public ::testing::Test {
 protected:
  pvtest::TempHome home_;
};

// The processes of a sandboxed command have ids of their own namespace, meaningless here: what
// they do is watched in files they write instead.
TEST_F(ShellTree, TheLimitEndsProcessesThatLeftTheGroup) {
  pvtest::TempDir dir;
  struct Case {
    const char* what;
    std::string escape;  // starts a process that leaves the group and writes M after 6 s
  };
  const Case cases[] = {
      {"setsid", "setsid sh -c 'touch P; sleep 8; echo late > M' &"},
      {"set -m", "set -m; sh -c 'touch P; sleep 8; echo late > M' &"},
      {"timeout inside", "timeout 300 sh -c 'touch P; sleep 8; echo late > M' &"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string run = dir / c.what;
    fs::create_directories(run);
    const std::string out = *pv::run_shell(
        Json{{"command", c.escape + " sleep 300"},
             {"cwd", run},
             {"timeout_secs", 6}},  // time for the first line to run on a busy machine
        PermissionMode::Auto);
    EXPECT_NE(out.find("[超时 6s"), std::string::npos) << out;
    EXPECT_TRUE(pvtest::exists(run + "/P"));
  }
  std::this_thread::sleep_for(8500ms);  // past the last escape's late write
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(pvtest::exists(dir / c.what + "/M"))
        << "the process that left the group still ran";
  }
}

// How long a file is, 0 when it is not there.
std::uintmax_t size_of(const std::string& path) {
  std::error_code ec;
  const auto s = fs::file_size(path, ec);
  return ec ? 0 : s;
}

TEST_F(ShellTree, BackgroundProcessesOfACommandThatReturnedKeepRunning) {
  pvtest::TempDir dir;
  const auto start = Clock::now();
  const std::string out = *pv::run_shell(
      Json{{"command",
            "timeout 120 sh -c 'while :; do echo >> B; sleep 0.1; done' >/dev/null 2>&1 &"},
           {"cwd", dir.path()}},
      PermissionMode::Ask);
  EXPECT_EQ(out, "[exit=0]");
  // Not held until the background process ends (120 s): the output is waited for 1 s at most.
  EXPECT_LT(Clock::now() - start, 1s + pvtest::scaled(10s));
  // The call has returned and let go of the pipes: from here on the file grows only if the
  // process still runs.
  EXPECT_TRUE(pvtest::eventually([&] { return size_of(dir / "B") > 0; }, pvtest::scaled(30s)));
  const std::uintmax_t first = size_of(dir / "B");
  const auto until = Clock::now() + pvtest::scaled(30s);
  while (size_of(dir / "B") <= first && Clock::now() < until) std::this_thread::sleep_for(50ms);
  EXPECT_GT(first, 0u);
  EXPECT_GT(size_of(dir / "B"), first) << "the background process stopped";
}

int free_port() {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

// A server started in the background logs every request to the command's output, long after
// the call has returned: it must go on answering.
TEST_F(ShellTree, AServerStartedInTheBackgroundKeepsServing) {
  if (!pvtest::exists("/usr/bin/python3")) GTEST_SKIP() << "python3 is not installed";
  pvtest::TempDir dir;
  pvtest::write_file(dir / "page.txt", "served");
  const int port = free_port();
  const std::string out =
      *pv::run_shell(Json{{"command", "timeout 60 python3 -m http.server " + std::to_string(port) +
                                          " --bind 127.0.0.1 &"},
                          {"cwd", dir.path()}},
                     PermissionMode::Ask);
  // The server's banner may or may not have come before the shell ended.
  EXPECT_TRUE(out.ends_with("[exit=0]")) << out;
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(2);
  client.set_read_timeout(5);
  const auto until = Clock::now() + pvtest::scaled(60s);
  int served = 0;
  while (served < 20 && Clock::now() < until) {
    const auto res = client.Get("/page.txt");
    if (res && res->status == 200 && res->body == "served")
      ++served;
    else
      std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(served, 20);
}

TEST_F(ShellTree, ABackgroundWriterCostsThisProgramNothingAfterTheCall) {
  pvtest::TempDir dir;
  const std::string out = *pv::run_shell(
      Json{{"command", "timeout 5 yes & sleep 0.2"}, {"cwd", dir.path()}}, PermissionMode::Ask);
  EXPECT_NE(out.find("[exit=0]"), std::string::npos);
  std::this_thread::sleep_for(500ms);  // the runner has let go of the pipe
  const double before = pvtest::cpu_seconds();
  std::this_thread::sleep_for(2s);
  EXPECT_LT(pvtest::cpu_seconds() - before, 0.2)
      << "the program keeps draining the writer's output";
}

// The call may return before the sandbox has gone, but never before the command's output has
// all come: a pipe's worth written just before the end, the last bytes of both streams, and what
// a process left behind writes soon after.
TEST_F(ShellTree, TheOutputIsWholeWhenTheCallReturns) {
  struct Case {
    const char* command;
    std::string expected;
  };
  const Case cases[] = {
      {"head -c 60000 /dev/zero | tr '\\0' x",
       pv::truncate_middle(std::string(60000, 'x'), pv::SHELL_STDOUT_MAX_CHARS) + "\n[exit=0]"},
      {"seq 1 20000 | tail -c 12; printf last >&2; exit 3",
       "19999\n20000\n[stderr]\nlast\n[exit=3]"},
      {"(sleep 0.1; echo late; echo late >&2) & echo early",
       "early\nlate\n[stderr]\nlate\n[exit=0]"},
  };
  for (const PermissionMode mode : {PermissionMode::Plan, PermissionMode::Ask}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.command) + " in " + all_modes_name(mode));
      for (int run = 0; run < 5; ++run)
        EXPECT_EQ(*pv::run_shell(Json{{"command", c.command}}, mode, false), c.expected);
    }
  }
}

TEST_F(ShellTree, LongOutputKeepsOnlyWhatTheCutShowsAndReturnsOnTime) {
  // The cut of a long output is the same whether or not the middle was ever kept.
  std::string full;
  for (int i = 1; i <= 300000; ++i) full += std::to_string(i) + "\n";
  EXPECT_EQ(*pv::run_shell(Json{{"command", "seq 1 300000"}}),
            pv::truncate_middle(full.substr(0, full.size() - 1), pv::SHELL_STDOUT_MAX_CHARS) +
                "\n[exit=0]");

  pvtest::reset_peak_memory();  // the peak starts again from now
  const std::uint64_t resting = pvtest::peak_memory_kib();
  const auto start = Clock::now();
  const std::string out = *pv::run_shell(
      Json{{"command", "yes 0123456789 | head -c 400000000; yes"}, {"timeout_secs", 3}});
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_NE(out.find("[超时 3s"), std::string::npos);
  EXPECT_LT(took, 3.0 + 1.5) << "the call came back late";
  EXPECT_LT(pvtest::peak_memory_kib() - resting, 64u * 1024) << "the whole output was kept";
  EXPECT_LE(out.size(), 4 * pv::SHELL_STDOUT_MAX_CHARS);
}

}  // namespace

namespace {

// Older runs left a folder per command in the temporary folder; start-up removes what they
// held, and nothing else.
TEST(ShellSandboxLeftovers, StartUpRemovesWhatDeadRunsLeft) {
  pvtest::TempDir tmp;
  pvtest::ScopedEnv env;
  env.set("TMPDIR", tmp.path());
  const std::string dead = tmp / "pivora-sandbox-AbC123";
  fs::create_directories(dead + "/tmp");
  pvtest::write_file(dead + "/empty", "");
  const std::string planted = tmp / "pivora-sandbox-XyZ789";
  fs::create_directories(planted);
  pvtest::write_file(planted + "/empty", "");
  pvtest::write_file(planted + "/someone-elses", "kept");
  fs::create_symlink(tmp / "elsewhere", tmp / "pivora-sandbox-link");
  fs::create_directories(tmp / "elsewhere");
  pvtest::write_file(tmp / "elsewhere/empty", "kept");
  pv::remove_sandbox_leftovers();
  EXPECT_FALSE(fs::exists(dead));
  EXPECT_EQ(pvtest::read_file(planted + "/someone-elses"), "kept");
  EXPECT_EQ(pvtest::read_file(tmp / "elsewhere/empty"), "kept");
}

}  // namespace
