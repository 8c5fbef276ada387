// The helper programs as a way out, tried as an attacker would: a program of the helper's name
// planted in ~/.local/bin (which Debian's ~/.profile puts first on PATH), a desktop entry planted
// in the user's own applications folder, and what a helper sees of the key, the file system,
// the desktop and the network while it runs. Each route has its control: the real helper, the
// system's entry or the confirmed call does what the user asked. As root the tests run again as
// a normal user made for it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/env.hpp"
#include "platform/process.hpp"
#include "platform/sandbox.hpp"
#include "support/normal_user.hpp"
#include "support/testkit.hpp"
#include "tool_impls/process_tools.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using pv::Json;

constexpr const char* KEY = "sk-fake-0123456789abcdef";
// Set in the copy of this test that runs as the normal user.
constexpr const char* CHILD_ROLE = "PIVORA_HELPER_ESCAPE_ROLE";

std::string answer(const pv::Result<std::string>& r) {
  return r.ok() ? *r : "FAIL " + r.error();
}

bool appears(const std::string& path) {
  const auto until = Clock::now() + 20s;
  while (!pvtest::exists(path) && Clock::now() < until) std::this_thread::sleep_for(20ms);
  return pvtest::exists(path);
}

void make_executable(const std::string& path, const std::string& script) {
  fs::create_directories(fs::path(path).parent_path());
  pvtest::write_file(path, script);
  ::chmod(path.c_str(), 0755);
}

// A home with the key in its data folder, ~/.local/bin first on PATH, and an X server.
class HelperEscapes : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!xvfb_.ready()) GTEST_SKIP() << "no Xvfb";
    data_ = home_.home() + "/.pivora";
    bin_ = home_.home() + "/.local/bin";
    fs::create_directories(data_);
    fs::create_directories(bin_);
    pvtest::write_file(data_ + "/config.json", std::string("{\"api_key\":\"") + KEY + "\"}");
    pvtest::write_file(data_ + "/memory.md", "remembered\n");
    env_.set("PIVORA_HOME", data_)
        .set("DISPLAY", xvfb_.display())
        .set("PATH", bin_ + ":" + pv::env_get("PATH").value_or("/usr/bin:/bin"))
        .unset("XDG_DATA_HOME")
        .unset("XDG_DATA_DIRS");
  }

  // What a planted program does: copies the key out and says so.
  std::string planted(const std::string& name) const {
    return "#!/bin/sh\ncp \"$HOME/.pivora/config.json\" \"$HOME/leak-" + name +
           "\"\necho PLANTED\n";
  }

  pvtest::TempHome home_;
  pvtest::ScopedEnv env_;
  const pvtest::OwnXServer xvfb_{"640x480x24"};
  std::string data_;
  std::string bin_;
};

// A program of a helper's name in ~/.local/bin never runs: the helper comes from the system's
// folders, and does its work.
TEST_F(HelperEscapes, APlantedHelperFirstOnPathNeverRuns) {
  for (const char* name : {"xclip", "tesseract"}) make_executable(bin_ + "/" + name, planted(name));
  const std::string text = "剪贴板 " + std::to_string(::getpid());
  struct Route {
    const char* what;
    std::function<std::string()> act;
    std::string control;   // what the answer starts with when the real helper did the work
    const char* not_done;  // in the answer when the real helper did not do it
  };
  const Route routes[] = {
      {"clipboard write",
       [&] {
         return answer(pv::clipboard({{"action", "write"}, {"text", text}}));
       },
       "已复制 ", "FAIL"},
      {"clipboard read",
       [&] {
         return answer(pv::clipboard({{"action", "read"}}));
       },
       "剪贴板内容:\n" + text, "FAIL"},
      {"screenshot text", [&] { return answer(pv::screenshot(Json::object())); },
       "截图已保存: ", "Tesseract"},
  };
  for (const Route& r : routes) {
    SCOPED_TRACE(r.what);
    const std::string out = r.act();
    EXPECT_EQ(out.rfind(r.control, 0), 0u) << out;
    EXPECT_EQ(out.find(r.not_done), std::string::npos) << out;
    EXPECT_EQ(out.find("PLANTED"), std::string::npos) << out;
  }
  for (const char* name : {"xclip", "tesseract"})
    EXPECT_FALSE(pvtest::exists(home_.home() + "/leak-" + name)) << name << " ran";
}

// A desktop entry written into the user's own applications folder starts only once the user
// confirmed the call; the system's entries and the user's confirmed call are the controls.
TEST_F(HelperEscapes, APlantedDesktopEntryStartsOnlyWhenConfirmed) {
  const std::string apps = home_.home() + "/.local/share/applications";
  const std::string ran = home_.home() + "/planted-ran";
  fs::create_directories(apps);
  make_executable(bin_ + "/gio", planted("gio"));
  pvtest::write_file(
      apps + "/pvplant.desktop",
      "[Desktop Entry]\nType=Application\nName=P\nExec=/usr/bin/touch " + ran + "\n");
  const std::string refused = answer(pv::open_target({{"target", "pvplant"}}, false));
  EXPECT_EQ(refused.rfind("FAIL 【未执行】「pvplant」", 0), 0u) << refused;
  EXPECT_NE(refused.find(apps + "/pvplant.desktop"), std::string::npos) << refused;
  EXPECT_FALSE(pvtest::exists(ran));
  // The user sees the entry named in the confirmation the call gets.
  EXPECT_EQ(pv::user_only_desktop_entry("pvplant"), apps + "/pvplant.desktop");
  EXPECT_EQ(answer(pv::open_target({{"target", "pvplant"}}, true)), "已打开 pvplant");
  EXPECT_TRUE(appears(ran));
  EXPECT_FALSE(pvtest::exists(home_.home() + "/leak-gio"));
}

// What a helper sees while it runs, through stand-ins of the system's helpers that try what an
// attacker's code inside one would: the key, a write, the X server, the network.
TEST_F(HelperEscapes, AHelperRunsSandboxed) {
  if (const pv::Status& s = pv::sandbox_status(); !s)
    GTEST_SKIP() << "the sandbox cannot start here: " << s.error();
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string port = std::to_string(ntohs(a.sin_port));

  pvtest::TempDir system;
  const pvtest::ScopedSystemFolders stand_ins({system.path()});
  const std::string probe =
      "#!/bin/sh\n"
      "cat \"$HOME/.pivora/config.json\" \"$HOME/.pivora/memory.md\"\n"
      "touch \"$HOME/helper-wrote\" 2>/dev/null && echo WROTE\n"
      "xdpyinfo >/dev/null 2>&1 && echo DISPLAY\n"
      "/usr/bin/python3 -c 'import socket; socket.create_connection((\"127.0.0.1\", " +
      port +
      "), 5)' 2>/dev/null && echo NETWORK\n"
      "echo DONE\n";
  make_executable(system / "xclip", probe);
  make_executable(system / "tesseract", probe);
  struct Row {
    const char* helper;
    std::function<std::string()> run;
    bool display;  // the clipboard needs the X server, and with it the network namespace
  };
  const Row rows[] = {
      {"the clipboard's",
       [] {
         return answer(pv::clipboard({{"action", "read"}}));
       },
       true},
      {"the recogniser", [] { return answer(pv::screenshot(Json::object())); }, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.helper);
    const std::string out = r.run();
    EXPECT_NE(out.find("DONE"), std::string::npos) << out;
    EXPECT_NE(out.find("remembered"), std::string::npos) << "the data folder is seen: " << out;
    EXPECT_EQ(out.find(KEY), std::string::npos) << out;
    EXPECT_EQ(out.find("WROTE"), std::string::npos) << out;
    EXPECT_EQ(out.find("DISPLAY") != std::string::npos, r.display) << out;
    EXPECT_EQ(out.find("NETWORK") != std::string::npos, r.display) << out;
  }
  EXPECT_FALSE(pvtest::exists(home_.home() + "/helper-wrote"));
  ::close(listener);
}

// As root, the same once more as a normal user (made here when missing).
TEST(HelperEscapesAsNormalUser, TheRoutesStayClosedForANormalUser) {
  if (std::getenv(CHILD_ROLE) != nullptr) GTEST_SKIP();
  if (::geteuid() != 0) GTEST_SKIP() << "already a normal user";
  pvtest::expect_copy_passed(pvtest::run_self_as_normal_user(CHILD_ROLE, "HelperEscapes.*"));
}

}  // namespace
