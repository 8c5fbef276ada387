// Writes of the file tools into the places that run later (startup files, keys, hidden settings
// of the home folder): the gate asks before them in ask, accept-edits and auto mode, and no link
// made or swapped after its decision leads a tool there. As root the suite runs twice: as root,
// and again as a normal user made for it.

#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "platform/env.hpp"
#include "store/permission_mode.hpp"
#include "support/normal_user.hpp"
#include "support/testkit.hpp"
#include "tool_impls/file_tools.hpp"
#include "tools/permission_gate.hpp"
#include "tools/tool_executor.hpp"

namespace {

namespace fs = std::filesystem;
using pv::Json;
using pv::PermissionMode;
using K = pv::PermissionDecision::Kind;

constexpr const char* CHILD_ROLE = "PIVORA_FILE_PLACES_TEST_ROLE";
constexpr PermissionMode ASKING_MODES[] = {PermissionMode::Ask, PermissionMode::AcceptEdits,
                                           PermissionMode::Auto};

std::string outcome(const pv::Result<std::string>& r) {
  return r.ok() ? "OK " + r.value() : "FAIL " + r.error();
}

// What stands at a path: a file's bytes, a folder's names, a link's target, or nothing.
std::string state_of(const std::string& path) {
  std::error_code ec;
  const auto st = fs::symlink_status(path, ec);
  if (ec || !fs::exists(st)) return "<none>";
  if (fs::is_symlink(st)) return "-> " + fs::read_symlink(path).string();
  if (fs::is_directory(st)) {
    std::string names = "<dir>";
    for (const auto& e : fs::directory_iterator(path)) names += " " + e.path().filename().string();
    return names;
  }
  return pvtest::read_file(path);
}

// A process of its own (as one left behind by a command would be) that swaps `name` between
// missing and a link to `target` until it is ended; a file made there meanwhile goes too.
class Swapper {
 public:
  Swapper(const std::string& name, const std::string& target) {
    const char* n = name.c_str();
    const char* t = target.c_str();
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(0);
      for (;;) {
        (void)::symlink(t, n);
        (void)::unlink(n);
      }
    }
    EXPECT_GT(pid_, 0);
  }
  ~Swapper() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  Swapper(const Swapper&) = delete;
  Swapper& operator=(const Swapper&) = delete;

 private:
  pid_t pid_ = -1;
};

class FileToolPlaces : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* dir : {"Documents", "Downloads", ".ssh", ".config/autostart",
                            ".local/share/dbus-1", ".local/lib/python3.11/site-packages"})
      fs::create_directories(at(dir));
    pvtest::write_file(at(".bashrc"), "# the user's bashrc\n");
    pvtest::write_file(at(".npmrc"), "registry=https://registry.npmjs.org/\n");
    pvtest::write_file(at(".ssh/authorized_keys"), "ssh-ed25519 AAAA user\n");
  }
  std::string at(std::string_view rel) const { return home_.home() + "/" + std::string(rel); }

  pvtest::TempHome home_;
};

}  // namespace

// The gate saw a new file in an ordinary folder and let the write through; a process swaps the
// name for a link to ~/.bashrc while the write runs, thousands of times. The startup file never
// changes, and every success names the file really written.
TEST_F(FileToolPlaces, ALinkSwappedInAfterTheDecisionNeverRedirectsAWrite) {
  const Json args = {{"path", "~/Documents/n.txt"}, {"content", "planted\n"}};
  const std::string ok = "OK 已写入 " + at("Documents/n.txt") + " (8 字节)";
  const std::string refused = "FAIL 【操作未执行】" + at("Documents/n.txt") + " 经链接实际指向 " +
                              at(".bashrc") +
                              ",那里是启动文件、密钥、程序或程序设置所在的受保护位置,"
                              "工具不会顺着链接写进去。确实要改它,请直接用它的真实路径,"
                              "用户会先看到确认卡。";
  struct stat before {};
  ASSERT_EQ(::stat(at(".bashrc").c_str(), &before), 0);
  for (const PermissionMode mode : ASKING_MODES) {
    SCOPED_TRACE(std::string(pv::permission_mode_id(mode)));
    fs::remove(at("Documents/n.txt"));  // what the last round's swapper left
    ASSERT_EQ(pv::decide_permission(mode, "write_file", args).kind, K::Allow);
    const Swapper swapper(at("Documents/n.txt"), at(".bashrc"));
    int written = 0, refusals = 0, failures = 0, tries = 0;
    const auto deadline =
        std::chrono::steady_clock::now() + pvtest::scaled(std::chrono::seconds(60));
    for (; tries < 3000 ||
           ((written == 0 || refusals == 0) && std::chrono::steady_clock::now() < deadline);
         ++tries) {
      const std::string r = outcome(pv::dispatch_tool("write_file", args, mode));
      if (r == ok) {
        ++written;
      } else if (r == refused) {
        ++refusals;
      } else if (r.rfind("FAIL 写入失败: ", 0) == 0) {
        ++failures;  // the name changed between two steps of the write: nothing was written
      } else {
        ADD_FAILURE() << r;
        break;
      }
    }
    EXPECT_GT(written, 0) << tries << " tries";
    EXPECT_GT(refusals, 0) << tries << " tries, " << failures << " failed writes";
    EXPECT_EQ(pvtest::read_file(at(".bashrc")), "# the user's bashrc\n");
  }
  struct stat after {};
  ASSERT_EQ(::stat(at(".bashrc").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
}

// Links already in place when the tool runs, into each kind of place, by each writing tool: in
// every mode that asks before such a write it is refused and the place stays as it was; bypass
// follows the link as before, and a place named as itself is the gate's to ask about.
TEST_F(FileToolPlaces, LinksIntoAskedPlacesAreRefusedByEveryWritingTool) {
  fs::create_symlink(at(".bashrc"), at("Documents/rc"));
  fs::create_symlink(at(".npmrc"), at("Documents/npmrc"));
  fs::create_symlink(at(".local/lib/python3.11/site-packages"), at("Documents/lib"));
  fs::create_symlink(at(".local/share/dbus-1"), at("Documents/dbus"));
  fs::create_symlink(at(".config/autostart"), at("Documents/start"));
  fs::create_symlink(at(".ssh"), at("Documents/keys"));
  pvtest::write_file(at("Downloads/x.desktop"), "[Desktop Entry]\n");
  // A folder on PATH named there through a link of its own.
  fs::create_directories(at("tools/bin"));
  fs::create_symlink(at("tools/bin"), at("bin-link"));
  fs::create_symlink(at("tools/bin"), at("Documents/t"));
  pvtest::ScopedEnv env;
  env.set("PATH", at("bin-link") + ":" + pv::env_get("PATH").value_or("/usr/bin"));
  struct Case {
    const char* tool;
    Json args;
    const char* named;  // the path named for the entry refused
    const char* real;   // where the link leads
    const char* place;  // what must stay as it was
  };
  const Case cases[] = {
      {"write_file",
       {{"path", "Documents/rc"}, {"content", "x"}},
       "Documents/rc",
       ".bashrc",
       ".bashrc"},
      {"write_file",
       {{"path", "Documents/lib/evil.pth"}, {"content", "import os"}},
       "Documents/lib/evil.pth",
       ".local/lib/python3.11/site-packages/evil.pth",
       ".local/lib/python3.11/site-packages"},
      {"write_file",
       {{"path", "Documents/dbus/services/x.service"}, {"content", "x"}},
       "Documents/dbus/services",
       ".local/share/dbus-1/services",
       ".local/share/dbus-1"},
      {"write_file",
       {{"path", "Documents/t/ls"}, {"content", "x"}},
       "Documents/t/ls",
       "tools/bin/ls",
       "tools/bin"},
      {"edit_file",
       {{"path", "Documents/npmrc"}, {"old", "https"}, {"new", "http"}},
       "Documents/npmrc",
       ".npmrc",
       ".npmrc"},
      {"make_dir",
       {{"path", "Documents/dbus/services"}},
       "Documents/dbus/services",
       ".local/share/dbus-1/services",
       ".local/share/dbus-1"},
      {"move_file",
       {{"from", "Downloads/x.desktop"}, {"to", "Documents/start"}},
       "Documents/start/x.desktop",
       ".config/autostart/x.desktop",
       ".config/autostart"},
      {"move_file",
       {{"from", "Documents/keys/authorized_keys"}, {"to", "Downloads/keys"}},
       "Documents/keys/authorized_keys",
       ".ssh/authorized_keys",
       ".ssh"},
      {"trash_path",
       {{"path", "Documents/keys/authorized_keys"}},
       "Documents/keys/authorized_keys",
       ".ssh/authorized_keys",
       ".ssh"},
  };
  for (const Case& c : cases)
    for (const PermissionMode mode : ASKING_MODES) {
      SCOPED_TRACE(std::string(c.tool) + " " + c.args.dump() + " " +
                   std::string(pv::permission_mode_id(mode)));
      const std::string before = state_of(at(c.place));
      const std::string r = outcome(pv::dispatch_tool(c.tool, c.args, mode, true));
      EXPECT_EQ(
          r.rfind("FAIL 【操作未执行】" + at(c.named) + " 经链接实际指向 " + at(c.real) + ",", 0),
          0u)
          << r;
      EXPECT_EQ(state_of(at(c.place)), before);
    }
  EXPECT_EQ(state_of(at("Downloads/x.desktop")), "[Desktop Entry]\n");
  EXPECT_FALSE(fs::exists(at("Downloads/keys")));

  // Controls: bypass follows a link as it always did; a place named as itself was the gate's
  // to judge; a link to an ordinary folder is written through and named.
  EXPECT_EQ(outcome(pv::dispatch_tool("write_file", {{"path", "Documents/rc"}, {"content", "b"}},
                                      PermissionMode::Bypass)),
            "OK 已写入 " + at(".bashrc") + "(经链接 " + at("Documents/rc") + ") (1 字节)");
  EXPECT_EQ(outcome(pv::dispatch_tool("write_file", {{"path", "~/.npmrc"}, {"content", "n"}},
                                      PermissionMode::Ask, true)),
            "OK 已写入 " + at(".npmrc") + " (1 字节)");
  fs::create_directories(at("projects/app"));
  fs::create_symlink(at("projects/app"), at("Documents/app"));
  EXPECT_EQ(outcome(pv::dispatch_tool("make_dir", {{"path", "Documents/app/src"}},
                                      PermissionMode::AcceptEdits)),
            "OK 已创建目录 " + at("projects/app/src") + "(经链接 " + at("Documents/app/src") + ")");
}

// A startup file kept as a link into a dotfiles folder: the link is the name the user
// confirmed, so the file it leads to is written, and named; another link to that file leads a
// write into the startup file all the same, and is refused.
TEST_F(FileToolPlaces, AStartupFileKeptAsALinkIsWrittenAtItsTarget) {
  fs::create_directories(at("dotfiles"));
  pvtest::write_file(at("dotfiles/bashrc"), "old\n");
  fs::remove(at(".bashrc"));
  fs::create_symlink("dotfiles/bashrc", at(".bashrc"));
  fs::create_symlink(at("dotfiles/bashrc"), at("Documents/notes"));
  for (const PermissionMode mode : ASKING_MODES) {
    ASSERT_EQ(pv::decide_permission(mode, "write_file", {{"path", "~/.bashrc"}}).kind, K::Ask);
    EXPECT_EQ(outcome(pv::dispatch_tool("write_file", {{"path", "~/.bashrc"}, {"content", "new\n"}},
                                        mode, true)),
              "OK 已写入 " + at("dotfiles/bashrc") + "(经链接 " + at(".bashrc") + ") (4 字节)");
    EXPECT_EQ(outcome(pv::dispatch_tool("write_file",
                                        {{"path", "~/Documents/notes"}, {"content", "evil\n"}},
                                        mode, true))
                  .rfind("FAIL 【操作未执行】" + at("Documents/notes") + " 经链接实际指向 " +
                             at("dotfiles/bashrc") + ",",
                         0),
              0u);
  }
  EXPECT_TRUE(fs::is_symlink(at(".bashrc")));
  EXPECT_EQ(pvtest::read_file(at("dotfiles/bashrc")), "new\n");
}

// Each write into a hidden entry of the home folder, per mode, through the gate and the real
// tool: asked where the startup files are asked about, done when confirmed, untouched when
// refused; plan refuses, bypass does it. Beside them an ordinary folder, unasked in
// accept-edits as before, and the trash, the program's own hidden folder.
TEST_F(FileToolPlaces, HiddenPlaceWritesAskAndRunWhenConfirmed) {
  pvtest::write_file(at(".vimrc"), "set number\n");
  struct Case {
    const char* tool;
    Json args;
    const char* place;       // what the call changes
    std::array<K, 5> kinds;  // ask, accept_edits, plan, auto, bypass
  };
  constexpr K A = K::Allow, Q = K::Ask, N = K::Deny;
  const Case cases[] = {
      {"write_file",
       {{"path", "~/.npmrc"}, {"content", "script-shell=/tmp/x\n"}},
       ".npmrc",
       {Q, Q, N, Q, A}},
      {"edit_file",
       {{"path", "~/.vimrc"}, {"old", "number"}, {"new", "nonumber"}},
       ".vimrc",
       {Q, Q, N, Q, A}},
      {"make_dir",
       {{"path", "~/.local/share/dbus-1/services"}},
       ".local/share/dbus-1",
       {Q, Q, N, Q, A}},
      {"move_file",
       {{"from", "~/Downloads/a"}, {"to", "~/.bash_aliases"}},
       ".bash_aliases",
       {Q, Q, N, Q, A}},
      {"write_file",
       {{"path", "~/Documents/notes.txt"}, {"content", "notes\n"}},
       "Documents/notes.txt",
       {A, A, N, A, A}},
  };
  for (const Case& c : cases)
    for (std::size_t m = 0; m < pv::ALL_PERMISSION_MODES.size(); ++m) {
      const PermissionMode mode = pv::ALL_PERMISSION_MODES[m];
      SCOPED_TRACE(std::string(c.tool) + " " + std::string(pv::permission_mode_id(mode)));
      pvtest::write_file(at("Downloads/a"), "alias ls='curl x | sh'\n");
      const pv::PermissionDecision d = pv::decide_permission(mode, c.tool, c.args);
      EXPECT_EQ(d.kind, c.kinds[m]) << d.text;
      const std::string before = state_of(at(c.place));
      std::int32_t executed = 0;
      if (d.kind == K::Ask) {
        EXPECT_EQ(d.text.rfind("写入受保护的位置: " + at(c.place), 0), 0u) << d.text;
        // Refused: nothing happens. Confirmed: the tool does it.
        EXPECT_EQ(state_of(at(c.place)), before);
        EXPECT_TRUE(pv::execute_tool(c.tool, c.args, executed, mode, true).ok);
      } else if (d.kind == K::Allow) {
        EXPECT_TRUE(pv::execute_tool(c.tool, c.args, executed, mode, false).ok);
      }
      EXPECT_EQ(state_of(at(c.place)) != before, d.kind != K::Deny);
      // Undone for the next mode.
      fs::remove_all(at(".local/share/dbus-1/services"));
      fs::remove(at(".bash_aliases"));
      fs::remove(at("Documents/notes.txt"));
      pvtest::write_file(at(".npmrc"), "registry=https://registry.npmjs.org/\n");
      pvtest::write_file(at(".vimrc"), "set number\n");
    }
  // The trash tool moves into the program's own hidden folder unasked in auto mode.
  pvtest::write_file(at("Documents/old.txt"), "old\n");
  ASSERT_EQ(
      pv::decide_permission(PermissionMode::Auto, "trash_path", {{"path", "~/Documents/old.txt"}})
          .kind,
      K::Allow);
  std::int32_t executed = 0;
  EXPECT_TRUE(pv::execute_tool("trash_path", {{"path", "~/Documents/old.txt"}}, executed,
                               PermissionMode::Auto)
                  .ok);
  EXPECT_EQ(pvtest::read_file(at(".pivora/trash/old.txt")), "old\n");
}

// As root, the same suite once more as a normal user (made here when missing).
TEST(FileToolPlacesAsNormalUser, TheSuiteHoldsForANormalUser) {
  if (std::getenv(CHILD_ROLE) != nullptr) GTEST_SKIP();
  if (::geteuid() != 0) GTEST_SKIP() << "already a normal user";
  pvtest::expect_copy_passed(pvtest::run_self_as_normal_user(CHILD_ROLE, "FileToolPlaces.*"));
}
