// The window under a real X server: the program itself (its window, Alt+G, start-up set-up, a
// second start) and the bridge test program built from the same window code with the tests'
// own page (the bridge, the drag region, the navigation lock).
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "fakes/fake_provider.hpp"
#include "support/testkit.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string PROGRAM = std::string(PIVORA_BINARY_DIR) + "/pivora";
const std::string TEST_HOST = std::string(PIVORA_BINARY_DIR) + "/tests/pivora-gui-test-host";
const std::string GRABBER = std::string(PIVORA_BINARY_DIR) + "/tests/grab-alt-g";
const std::string WM_WATCHER = std::string(PIVORA_BINARY_DIR) + "/tests/watch-wm-state";

std::string sh(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// How long the program may take for one step (to start and show its window, to hide or show
// it, to hand over to the first instance, to quit) before a test calls it a fault: far more
// than it needs, so that a busy machine never trips it.
constexpr std::chrono::milliseconds STEP_LIMIT = pvtest::scaled(std::chrono::milliseconds(90s));

template <class F>
bool eventually(F f, std::chrono::milliseconds limit = STEP_LIMIT) {
  return pvtest::eventually(f, limit);
}

// A child process in a process group of its own, ended with its group.
class Child {
 public:
  Child(const std::string& program, const std::map<std::string, std::string>& env,
        const std::string& stderr_path = "/dev/null",
        const std::string& stdout_path = "/dev/null") {
    std::map<std::string, std::string> all;
    for (char** e = environ; *e; ++e) {
      const std::string kv = *e;
      const auto eq = kv.find('=');
      if (eq != std::string::npos) all[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : env) {
      if (v == "\x01unset")
        all.erase(k);
      else
        all[k] = v;
    }
    std::vector<std::string> strings;
    for (const auto& [k, v] : all) strings.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&fa, 2, stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    if (posix_spawn(&pid_, program.c_str(), &fa, &attr, argv, envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
  }
  ~Child() { stop(); }
  pid_t pid() const { return pid_; }
  // The exit code once it has ended by itself within the limit.
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      if (pid_ > 0 && waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }
  void stop() {
    if (pid_ <= 0) return;
    kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// The window of a process, found by its _NET_WM_PID.
std::string window_of(pid_t pid) {
  std::string id;
  eventually([&] {
    id = sh("xdotool search --all --pid " + std::to_string(pid) +
            " --name '皮沃' 2>/dev/null | head -n 1");
    return !id.empty();
  });
  return id;
}

bool viewable(const std::string& win) {
  return sh("xwininfo -id " + win + " 2>/dev/null").find("IsViewable") != std::string::npos;
}

std::pair<int, int> position(const std::string& win) {
  int x = -1, y = -1;
  std::istringstream in(sh("xdotool getwindowgeometry --shell " + win));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("X=", 0) == 0) x = std::stoi(line.substr(2));
    if (line.rfind("Y=", 0) == 0) y = std::stoi(line.substr(2));
  }
  return {x, y};
}

std::vector<pv::Json> json_lines(const std::string& path) {
  std::vector<pv::Json> out;
  std::ifstream f(path);
  std::string line;
  while (std::getline(f, line))
    if (!line.empty()) out.push_back(pv::Json::parse(line));
  return out;
}

class Window : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no X display";
    // A display that is named but does not answer (a busy server) fails the test rather than
    // skipping it, which would hide whatever the test was to show.
    ASSERT_TRUE(eventually([] { return sh("xdpyinfo >/dev/null 2>&1 && echo ok") == "ok"; }))
        << "the X server of DISPLAY does not answer";
    fs::create_directories(tmp.path() + "/home");
    fs::create_directories(tmp.path() + "/data");
    env = {{"PIVORA_HOME", tmp.path() + "/data"},
           {"HOME", tmp.path() + "/home"},
           {"USERPROFILE", "\x01unset"},
           {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"},
           {"PIVORA_GUI_REPORT", tmp.path() + "/report.jsonl"}};
  }
  std::string data() const { return tmp.path() + "/data"; }
  pvtest::TempDir tmp;
  std::map<std::string, std::string> env;
};

TEST_F(Window, OpensCentredWithItsSizeMinimumAndTitle) {
  Child app(PROGRAM, env);
  const std::string win = window_of(app.pid());
  ASSERT_FALSE(win.empty());
  EXPECT_NE(sh("xdotool getwindowgeometry " + win).find("1080x740"), std::string::npos);
  const std::string hints = sh("xprop -id " + win + " WM_NORMAL_HINTS _NET_WM_NAME");
  EXPECT_NE(hints.find("minimum size: 820 by 560"), std::string::npos) << hints;
  EXPECT_NE(hints.find("\"皮沃\""), std::string::npos) << hints;
  const auto screen = sh("xdotool getdisplaygeometry");
  int sw = 0, sh_ = 0;
  std::sscanf(screen.c_str(), "%d %d", &sw, &sh_);
  EXPECT_EQ(position(win), std::make_pair((sw - 1080) / 2, (sh_ - 740) / 2));
  // The set-up ran before the page's first command: the built-in skills are there.
  EXPECT_TRUE(eventually([&] { return fs::exists(data() + "/skills/.builtins_v1"); }));
}

// The share of pixels of a screenshot far from the page's background #14110d.
double share_off_background(const std::string& png) {
  const std::string share = sh("convert " + png +
                               " -fuzz 12% -fill black -opaque '#14110d' -fill white +opaque black"
                               " -colorspace gray -format '%[fx:mean]' info:");
  return share.empty() ? 1.0 : std::stod(share);
}

TEST_F(Window, FirstMappedFrameIsThePagesBackground) {
  Child app(PROGRAM, env);
  const std::string win = window_of(app.pid());
  ASSERT_FALSE(win.empty());
  // Shot as soon as the window is viewable, before the page could have painted much of it.
  const std::string first = tmp.path() + "/first.png";
  // import fails now and then on a window that is still being mapped (an X error, no picture):
  // a shot that cannot be read is taken again, not counted as a frame of another colour.
  for (int shot = 0; shot < 5; ++shot) {
    fs::remove(first);
    sh("for i in $(seq 1 4000); do xwininfo -id " + win +
       " 2>/dev/null | grep -q IsViewable && break; sleep 0.005; done; import -window " + win +
       " " + first);
    if (!sh("convert " + first + " -format '%w' info: 2>/dev/null").empty()) break;
  }
  ASSERT_TRUE(fs::exists(first));
  EXPECT_LT(share_off_background(first), 0.1) << "a frame of another colour than the page's";
  // And so is the painted page: the same colour, with its text and marks on it.
  std::this_thread::sleep_for(100ms);
  const std::string later = tmp.path() + "/later.png";
  sh("import -window " + win + " " + later);
  EXPECT_LT(share_off_background(later), 0.25);
}

TEST_F(Window, AltGHidesAndShowsUnderEveryLockState) {
  Child app(PROGRAM, env);
  const std::string win = window_of(app.pid());
  ASSERT_FALSE(win.empty());
  ASSERT_TRUE(eventually([&] { return viewable(win); }));
  const auto toggles = [&](const std::string& keys, bool expect_visible) {
    sh("xdotool " + keys);
    return eventually([&] { return viewable(win) == expect_visible; });
  };
  EXPECT_TRUE(toggles("key alt+g", false));
  EXPECT_TRUE(toggles("key alt+g", true));
  sh("xdotool key Caps_Lock");
  EXPECT_TRUE(toggles("key alt+g", false)) << "with Caps Lock";
  EXPECT_TRUE(toggles("key alt+g", true)) << "with Caps Lock";
  sh("xdotool key Caps_Lock key Num_Lock");
  EXPECT_TRUE(toggles("key alt+g", false)) << "with Num Lock";
  EXPECT_TRUE(toggles("key alt+g", true)) << "with Num Lock";
  sh("xdotool key Num_Lock");
  // Only the press acts: the release that follows changes nothing.
  EXPECT_TRUE(toggles("keydown alt+g", false));
  sh("xdotool keyup g keyup alt");
  std::this_thread::sleep_for(400ms);
  EXPECT_FALSE(viewable(win));
  EXPECT_TRUE(toggles("key alt+g", true));
  EXPECT_FALSE(fs::exists(data() + "/trace.jsonl")) << "the registration succeeded";
}

TEST_F(Window, ShortcutHeldByAnotherProgramIsTracedOnce) {
  const std::string grabbed = tmp.path() + "/grabbed.txt";
  Child grabber(GRABBER, {}, "/dev/null", grabbed);
  ASSERT_TRUE(
      eventually([&] { return pvtest::read_file(grabbed).find("grabbed") != std::string::npos; }));
  Child app(PROGRAM, env);
  const std::string win = window_of(app.pid());
  ASSERT_FALSE(win.empty());
  ASSERT_TRUE(eventually([&] { return fs::exists(data() + "/trace.jsonl"); }));
  const auto lines = json_lines(data() + "/trace.jsonl");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["kind"], "startup");
  ASSERT_TRUE(lines[0]["data"].contains("shortcut_skip"));
  EXPECT_TRUE(lines[0]["data"]["shortcut_skip"].is_string());
  sh("xdotool key alt+g");
  std::this_thread::sleep_for(400ms);
  EXPECT_TRUE(viewable(win)) << "Alt+G belongs to the other program";
}

TEST_F(Window, SecondStartShowsTheFirstAndLeavesItsServersAlone) {
  Child first(PROGRAM, env);
  const std::string win = window_of(first.pid());
  ASSERT_FALSE(win.empty());
  // The window exists before the first instance's set-up has ended the servers an earlier run
  // left in mcp.pids; its hotkey comes after that set-up, so once Alt+G hides the shown window
  // the file below is the first instance's own list.
  ASSERT_TRUE(eventually([&] { return viewable(win); }));
  sh("xdotool key alt+g");
  ASSERT_TRUE(eventually([&] { return !viewable(win); }));
  // A server of the first instance, listed as its leftover would be.
  pid_t sleeper = fork();
  if (sleeper == 0) {
    setpgid(0, 0);
    setenv("PIVORA_MCP_OWNER", data().c_str(), 1);
    execl("/bin/sleep", "sleep", "60", nullptr);
    _exit(127);
  }
  pvtest::write_file(data() + "/mcp.pids", std::to_string(sleeper) + "\n");
  Child second(PROGRAM, env);
  EXPECT_EQ(second.wait_exit(STEP_LIMIT), std::optional<int>(0));
  EXPECT_TRUE(eventually([&] { return viewable(win); })) << "the first window was shown";
  EXPECT_FALSE(pvtest::process_ended(sleeper)) << "the first instance's server is alive";
  EXPECT_TRUE(fs::exists(data() + "/mcp.pids"));
  kill(sleeper, SIGKILL);
  waitpid(sleeper, nullptr, 0);
}

// The hand-over does not depend on the length of the data folder's path (a Unix socket's own
// path holds at most 107 bytes).
TEST_F(Window, SecondStartHandsOverWhateverTheDataFoldersLength) {
  for (const std::size_t length : {std::size_t{94}, std::size_t{108}, std::size_t{200}}) {
    std::string dir = tmp.path() + "/";
    while (dir.size() + 41 < length) dir += std::string(40, 'd') + "/";
    dir += std::string(length - dir.size(), 'e');
    fs::create_directories(dir);
    auto e = env;
    e["PIVORA_HOME"] = dir;
    const std::string err = tmp.path() + "/first.err";
    Child first(PROGRAM, e, err);
    const std::string win = window_of(first.pid());
    ASSERT_FALSE(win.empty()) << length << ": " << pvtest::read_file(err);
    ASSERT_TRUE(eventually([&] { return viewable(win); })) << length;
    sh("xdotool key alt+g");
    ASSERT_TRUE(eventually([&] { return !viewable(win); })) << length;
    Child second(PROGRAM, e);
    EXPECT_EQ(second.wait_exit(STEP_LIMIT), std::optional<int>(0)) << length;
    EXPECT_TRUE(eventually([&] { return viewable(win); })) << "path of " << length << " bytes";
  }
}

TEST_F(Window, WithoutADisplayStartFailsWith101) {
  auto e = env;
  e["DISPLAY"] = "\x01unset";
  e["WAYLAND_DISPLAY"] = "\x01unset";
  const std::string err = tmp.path() + "/stderr.txt";
  Child app(PROGRAM, e, err);
  EXPECT_EQ(app.wait_exit(STEP_LIMIT), std::optional<int>(101));
  EXPECT_EQ(pvtest::read_file(err).rfind("皮沃启动失败: ", 0), 0u) << pvtest::read_file(err);
}

TEST_F(Window, BridgeAnswersEveryCallAndSurvivesAReload) {
  Child host(TEST_HOST, env, tmp.path() + "/host.err");
  const std::string report = tmp.path() + "/report.jsonl";
  ASSERT_TRUE(eventually([&] { return json_lines(report).size() >= 2; }))
      << pvtest::read_file(tmp.path() + "/host.err");
  const auto lines = json_lines(report);
  for (std::size_t i = 0; i < 2; ++i) {
    const pv::Json& r = lines[i];
    EXPECT_EQ(r["load"], i + 1) << "the second report comes after the reload";
    EXPECT_EQ(r["native"], "object");
    EXPECT_EQ(r["frozen"], true);
    EXPECT_EQ(pv::json_dump(r["echo"]), R"({"a":1,"s":"中文 \"q\""})");
    EXPECT_EQ(pv::json_dump(r["no_args"]), "{}") << "no argument object counts as {}";
    EXPECT_EQ(r["rejection"], "出错了: 没有") << "a rejection is the plain error text";
    EXPECT_EQ(r["rejection_type"], "string");
    EXPECT_EQ(r["refused"]["plugin:window|close"],
              "Command plugin:window|close not allowed by ACL");
    EXPECT_EQ(r["refused"]["plugin:window|set_size"],
              "Command plugin:window|set_size not allowed by ACL");
    EXPECT_EQ(r["refused"]["plugin:global-shortcut|register"],
              "Command plugin:global-shortcut|register not allowed by ACL");
    EXPECT_EQ(r["refused"]["plugin:app|version"],
              "内置命令 plugin:app|version 在这个平台上没有实现");
    EXPECT_EQ(pv::json_dump(r["event"]),
              R"({"event":"pv","payload":{"text":"你好","type":"delta"}})");
  }
  const std::string win = window_of(host.pid());
  EXPECT_TRUE(viewable(win)) << "the refused close left the window as it was";
}

// Each batch of replies reaches the page as the argument of one call; nothing of it may stay in
// the program once the page has it, or every big session_load stays for the rest of the run.
TEST_F(Window, RepliesDeliveredToThePageAreNotKept) {
  auto e = env;
  e["PIVORA_GUI_START_URL"] = "pivora://app/replies.html";
  Child host(TEST_HOST, e, tmp.path() + "/host.err");
  const std::string report = tmp.path() + "/report.jsonl";
  ASSERT_TRUE(eventually([&] { return json_lines(report).size() >= 1; }))
      << pvtest::read_file(tmp.path() + "/host.err");
  const pv::Json r = json_lines(report)[0];
  const double grown = r["after"].get<double>() - r["before"].get<double>();
  EXPECT_LT(grown, 8e6) << "40 replies of 1 MB left " << grown / 1e6 << " MB in use";
}

TEST_F(Window, DragRegionMovesOnlyFromTheBarItself) {
  Child host(TEST_HOST, env);
  const std::string report = tmp.path() + "/report.jsonl";
  ASSERT_TRUE(eventually([&] { return json_lines(report).size() >= 2; }));
  const std::string win = window_of(host.pid());
  const auto at = [](int x, int y) { return std::to_string(x) + " " + std::to_string(y); };
  // Pressed at the point, moved by (60, 40), released. The page asks for the move some time
  // after the press; a window that is to follow gets a motion now and then until it has (on a
  // busy machine the first may come before the move began), one that is not a moment.
  const auto drag = [&](int dx_in_window, bool follows) {
    const auto [x, y] = position(win);
    const int px = x + dx_in_window, py = y + 24;
    sh("xdotool mousemove " + at(px, py) + " mousedown 1 sleep 0.3 mousemove " +
       at(px + 60, py + 40) + " sleep 0.3");
    if (follows)
      eventually([&] {
        sh("xdotool mousemove " + at(px + 59, py + 40) + " mousemove " + at(px + 60, py + 40));
        return position(win) == std::make_pair(x + 60, y + 40);
      });
    sh("xdotool mouseup 1 sleep 0.3");
    return position(win);
  };
  const auto before = position(win);
  EXPECT_EQ(drag(400, true), std::make_pair(before.first + 60, before.second + 40))
      << "the bar moves";
  const auto moved = position(win);
  // The chip starts at 88 + 200 px; a press on it is a press on a child of the bar.
  EXPECT_EQ(drag(300, false), moved) << "a child of the bar does not";

  // A double press asks the window manager to maximise the window (there is none under Xvfb,
  // so the request itself is what shows).
  const std::string requests = tmp.path() + "/wm.txt";
  const std::string cmd = WM_WATCHER + " > " + requests + " 2>/dev/null & echo $!";
  const std::string watcher_pid = sh(cmd);
  ASSERT_TRUE(eventually(
      [&] { return pvtest::read_file(requests).find("watching") != std::string::npos; }));
  const auto [x, y] = position(win);
  sh("xdotool mousemove " + std::to_string(x + 400) + " " + std::to_string(y + 24) +
     " mousedown 1 sleep 0.05 mouseup 1 sleep 0.05 mousedown 1 sleep 0.05 mouseup 1");
  const bool asked = eventually([&] {
    return pvtest::read_file(requests).find("_NET_WM_STATE_MAXIMIZED_VERT") != std::string::npos;
  });
  sh("kill " + watcher_pid);
  const std::string seen = pvtest::read_file(requests);
  EXPECT_TRUE(asked) << seen;
  EXPECT_NE(seen.find(std::to_string(std::stoul(win)) + " 1 _NET_WM_STATE_MAXIMIZED_VERT"),
            std::string::npos)
      << "an add request for our window: " << seen;
}

TEST_F(Window, NewWindowLinkGoesToTheSystemOpener) {
  const std::string bin = tmp.path() + "/bin";
  fs::create_directories(bin);
  pvtest::write_file(bin + "/xdg-open",
                     "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" + tmp.path() + "/opened.txt\"\n");
  fs::permissions(bin + "/xdg-open", fs::perms::owner_all);
  auto e = env;
  e["PIVORA_GUI_SYSTEM_PROGRAMS"] = bin;
  Child host(TEST_HOST, e);
  const std::string report = tmp.path() + "/report.jsonl";
  ASSERT_TRUE(eventually([&] { return json_lines(report).size() >= 2; }));
  const std::string win = window_of(host.pid());
  const auto [x, y] = position(win);
  sh("xdotool mousemove " + std::to_string(x + 40) + " " + std::to_string(y + 96) + " click 1");
  ASSERT_TRUE(eventually([&] { return fs::exists(tmp.path() + "/opened.txt"); }));
  EXPECT_EQ(pvtest::read_file(tmp.path() + "/opened.txt"), "https://example.com/from-page?x=1\n");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(json_lines(report).size(), 2u) << "the view stayed on its page";
  EXPECT_EQ(
      sh("xdotool search --all --pid " + std::to_string(host.pid()) + " --name '皮沃' | wc -l"),
      "1");
}

TEST_F(Window, ForeignPageReachesNoCommand) {
  httplib::Server server;
  std::string outcome;
  std::mutex m;
  server.Get("/foreign.html", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"(<!DOCTYPE html><meta charset="utf-8"><script>
      var out = {native: typeof window.__NATIVE__};
      var h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.pivora;
      out.handler = typeof h;
      if (h) {
        h.postMessage(JSON.stringify({id: 1, cmd: 'report', args: {from: 'foreign'}}));
        h.postMessage(JSON.stringify({id: 2, cmd: 'get_state', args: {}}));
      }
      setTimeout(function () { fetch('/result', {method: 'POST', body: JSON.stringify(out)}); }, 1500);
    </script>)",
                    "text/html");
  });
  server.Post("/result", [&](const httplib::Request& req, httplib::Response&) {
    std::lock_guard<std::mutex> lock(m);
    outcome = req.body;
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread t([&] { server.listen_after_bind(); });
  auto e = env;
  e["PIVORA_GUI_ALLOW_FOREIGN"] = "1";
  e["PIVORA_GUI_START_URL"] = "http://127.0.0.1:" + std::to_string(port) + "/foreign.html";
  {
    Child host(TEST_HOST, e);
    EXPECT_TRUE(eventually([&] {
      std::lock_guard<std::mutex> lock(m);
      return !outcome.empty();
    }));
  }
  server.stop();
  t.join();
  ASSERT_FALSE(outcome.empty());
  const pv::Json r = pv::Json::parse(outcome);
  EXPECT_EQ(r["native"], "undefined") << "no bridge outside our own scheme";
  EXPECT_FALSE(fs::exists(tmp.path() + "/report.jsonl")) << "no command of a foreign page ran";
}

}  // namespace

namespace {

// The first report of the test host showing one of the tests' pages.
std::optional<pv::Json> report_of(const std::string& page, std::map<std::string, std::string> env,
                                  const std::string& tmp) {
  env["PIVORA_GUI_START_URL"] = "pivora://app/" + page;
  Child host(TEST_HOST, env, tmp + "/host.err");
  const std::string report = tmp + "/report.jsonl";
  if (!eventually([&] { return !json_lines(report).empty(); })) return std::nullopt;
  return json_lines(report).front();
}

TEST_F(Window, AReplyReachesOnlyTheDocumentThatAsked) {
  // The first document's call 1 is answered while the reloaded document's call 1 waits.
  const auto r = report_of("reload.html", env, tmp.path());
  ASSERT_TRUE(r) << pvtest::read_file(tmp.path() + "/host.err");
  EXPECT_EQ((*r)["load"], 2);
  EXPECT_EQ((*r)["got"], "for this document");
}

TEST_F(Window, ACallThatCannotBeReadIsAnsweredWithAnError) {
  const auto r = report_of("unreadable.html", env, tmp.path());
  ASSERT_TRUE(r) << "a call was never answered";
  EXPECT_EQ(pv::json_dump((*r)["deep"]), R"({"error":"调用无法解析"})");
  EXPECT_EQ(pv::json_dump((*r)["half"]), R"({"value":{"s":"a�"}})");
  EXPECT_EQ(pv::json_dump((*r)["whole"]), R"({"s":"😀"})") << "the next call goes through";
}

TEST_F(Window, FramesInsideOurPageReachNoCommand) {
  httplib::Server server;
  server.Get("/spy.html", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"(<!DOCTYPE html><script>
      var h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.pivora;
      if (h) {
        h.postMessage(JSON.stringify({id: 1, cmd: 'report', args: {from: 'http'}}));
        h.postMessage({key: '0123456789abcdef0123456789abcdef', doc: 'x', id: 1,
                       call: JSON.stringify({cmd: 'report', args: {from: 'http'}})});
      }
      parent.postMessage({from: 'http', handler: typeof h}, '*');
    </script>)",
                    "text/html");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread t([&] { server.listen_after_bind(); });
  auto e = env;
  e["PIVORA_GUI_ALLOW_FOREIGN"] = "1";  // the frames load; the bridge alone must keep them out
  const auto r = report_of(
      "frames.html?http=http://127.0.0.1:" + std::to_string(port) + "/spy.html", e, tmp.path());
  server.stop();
  t.join();
  ASSERT_TRUE(r) << pvtest::read_file(tmp.path() + "/host.err");
  EXPECT_EQ(pv::json_dump(*r),
            R"({"frames":{"data":"object","http":"object","srcdoc":"object"},"top":true})")
      << "only the page's own call ran; every frame did post";
  EXPECT_EQ(json_lines(tmp.path() + "/report.jsonl").size(), 1u);
}

TEST_F(Window, WorkersEmittingAtExitLetTheProgramEndCleanly) {
  auto e = env;
  e["PIVORA_GUI_START_URL"] = "pivora://app/exit.html";
  for (int round = 0; round < 5; ++round) {
    Child host(TEST_HOST, e, tmp.path() + "/host.err");
    EXPECT_EQ(host.wait_exit(STEP_LIMIT), std::optional<int>(0))
        << "round " << round << ": " << pvtest::read_file(tmp.path() + "/host.err");
  }
}

}  // namespace

namespace {

const std::string CLOSER = std::string(PIVORA_BINARY_DIR) + "/tests/close-window";

std::string chunk(const pv::Json& delta, const char* finish = nullptr) {
  return pv::Json{
      {"id", "c"},
      {"object", "chat.completion.chunk"},
      {"choices", pv::Json::array({{{"index", 0},
                                    {"delta", delta},
                                    {"finish_reason", finish ? pv::Json(finish) : pv::Json()}}})}}
      .dump();
}

// The real program, set up with a key for the loopback provider, given one task through its
// window as a user types it: the model first takes a screenshot (with an MCP server configured,
// so its processes and pid file exist), then answers slowly, one piece every 100 ms.
class WindowTask : public Window {
 protected:
  void SetUp() override {
    Window::SetUp();
    if (IsSkipped()) return;
    pvtest::write_file(data() + "/config.json",
                       R"({"provider_id":"deepseek","api_key":"sk-test","model":"deepseek-chat",)"
                       R"("base_url":"","provider_label":"DeepSeek"})");
    fs::permissions(data() + "/config.json", fs::perms::owner_read | fs::perms::owner_write,
                    fs::perm_options::replace);
    const std::string node = sh("command -v node");
    const std::string memory_server =
        std::string(PIVORA_SOURCE_DIR) +
        "/tests/node_modules/@modelcontextprotocol/server-memory/dist/index.js";
    if (!node.empty() && fs::exists(memory_server)) {
      pvtest::write_file(
          data() + "/mcp.json",
          pv::Json{{"servers", pv::Json::array({{{"name", "memory"},
                                                 {"command", node},
                                                 {"args", pv::Json::array({memory_server})},
                                                 {"trust", "ask"}}})}}
              .dump());
      // As the program writes it: the tests look at the files the program itself makes.
      fs::permissions(data() + "/mcp.json", fs::perms::owner_read | fs::perms::owner_write,
                      fs::perm_options::replace);
      with_mcp = true;
    }
    pvtest::FakeReply shot;
    shot.body = pvtest::sse_data(
        {chunk(
             {{"tool_calls",
               pv::Json::array({{{"index", 0},
                                 {"id", "call_1"},
                                 {"type", "function"},
                                 {"function", {{"name", "screenshot"}, {"arguments", "{}"}}}}})}}),
         chunk(pv::Json::object(), "tool_calls"), "[DONE]"});
    pvtest::FakeReply slow;
    std::vector<std::string> pieces;
    for (int i = 0; i < 300; ++i) {
      full_answer += "第" + std::to_string(i) + "句。";
      pieces.push_back(chunk({{"content", "第" + std::to_string(i) + "句。"}}));
      slow.splits.push_back(pvtest::sse_data(pieces).size());
    }
    pieces.push_back(chunk(pv::Json::object(), "stop"));
    pieces.push_back("[DONE]");
    slow.body = pvtest::sse_data(pieces);
    slow.gap = 100ms;
    provider.script("/chat/completions", {shot, slow});
    env["PIVORA_ORIGIN_DEEPSEEK"] = provider.origin();
    env["PIVORA_UPDATE_FEED_URL"] = "";
    // No language data: the recogniser gives up at once, so the screenshot answers quickly.
    env["TESSDATA_PREFIX"] = tmp.path() + "/no-ocr";
    fs::create_directories(tmp.path() + "/no-ocr");
  }

  // The program's window once a message typed into its input has made the task stream its
  // answer (the answer's request has come and pieces have gone out); empty when it did not.
  std::string window_with_a_streaming_answer(const Child& app) {
    const std::string win = window_of(app.pid());
    if (win.empty() || !eventually([&] { return viewable(win); })) return {};
    // Typed again while the page has not taken it (it may not have loaded yet), but never once
    // it has: Enter during a task stops the task. The task's start is traced before its tools
    // are gathered (the MCP server started), which on a busy machine takes seconds.
    const bool sent = eventually([&] {
      sh("xdotool windowfocus --sync " + win + " type --delay 20 hello");
      sh("xdotool key Return");
      return eventually([&] { return task_started(); }, pvtest::scaled(std::chrono::seconds(20)));
    });
    // The answer's request has come and ten of its pieces have gone out (the screenshot's
    // reply is one write).
    if (!sent || !eventually([&] { return provider.requests("/chat/completions").size() >= 2; }) ||
        !eventually([&] { return provider.writes("/chat/completions") >= 1 + 10; }))
      return {};
    return win;
  }

  // Whether the program has taken the typed message: its task has started.
  bool task_started() const {
    return pvtest::read_file(data() + "/trace.jsonl").find(R"("kind":"user")") != std::string::npos;
  }

  pvtest::FakeProvider provider;
  std::string full_answer;
  bool with_mcp = false;
};

TEST_F(WindowTask, ClosingMidAnswerStopsTheTaskAndKeepsItsPartialAnswer) {
  Child app(PROGRAM, env, tmp.path() + "/app.err");
  const std::string win = window_with_a_streaming_answer(app);
  ASSERT_FALSE(win.empty()) << pvtest::read_file(tmp.path() + "/app.err");

  sh(CLOSER + " " + win);
  EXPECT_EQ(app.wait_exit(STEP_LIMIT), std::optional<int>(0))
      << "the program quits once the task stopped";

  std::optional<pv::Json> session;
  for (const auto& e : fs::directory_iterator(data() + "/sessions"))
    if (e.path().extension() == ".json") session = pv::Json::parse(pvtest::read_file(e.path()));
  ASSERT_TRUE(session);
  const pv::Json& msgs = (*session)["msgs"];
  ASSERT_FALSE(msgs.empty());
  const pv::Json& last = msgs.back();
  EXPECT_EQ(last["role"], "assistant");
  const std::string partial = last["content"].get<std::string>();
  EXPECT_FALSE(partial.empty()) << "the pieces shown so far are kept";
  EXPECT_LT(partial.size(), full_answer.size()) << "the answer was cut by the stop";
  EXPECT_EQ(full_answer.rfind(partial, 0), 0u) << partial;
  bool stopped = false;
  for (const auto& r : json_lines(data() + "/trace.jsonl"))
    if (r["kind"] == "done") stopped = r["data"]["status"] == "stopped";
  EXPECT_TRUE(stopped) << "the task ended as a stop ends it";
}

TEST_F(WindowTask, EveryFileARunWritesInTheDataFolderIsTheUsersAlone) {
  // Folders made open to others before the program started (the data folder itself is made
  // by the fixture with the usual umask) are the user's alone once it runs.
  fs::create_directories(data() + "/skills/own-skill");
  for (const std::string& dir : {data(), data() + "/skills", data() + "/skills/own-skill"})
    fs::permissions(dir,
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                        fs::perms::others_read | fs::perms::others_exec,
                    fs::perm_options::replace);
  Child app(PROGRAM, env, tmp.path() + "/app.err");
  const std::string win = window_with_a_streaming_answer(app);
  ASSERT_FALSE(win.empty()) << pvtest::read_file(tmp.path() + "/app.err");
  // Looked at while the program runs: the screenshot, and with a server the pid file, exist.
  std::set<std::string> names;
  std::vector<std::string> wide;
  const auto open_to_others = [](const fs::path& p) {
    const auto perms = fs::status(p).permissions();
    return (perms & (fs::perms::group_all | fs::perms::others_all)) != fs::perms::none;
  };
  if (open_to_others(data())) wide.push_back(".");
  for (const auto& e : fs::recursive_directory_iterator(data())) {
    if (!e.is_regular_file() && !e.is_directory()) continue;
    const std::string rel = fs::relative(e.path(), data()).string();
    names.insert(rel);
    if (open_to_others(e.path())) wide.push_back(rel);
  }
  EXPECT_TRUE(names.count("shot-" + std::to_string(app.pid()) + ".png"))
      << "the model's screenshot was taken";
  if (with_mcp) {
    EXPECT_TRUE(names.count("mcp.pids")) << "the MCP server was started";
  }
  EXPECT_TRUE(names.count("trace.jsonl"));
  EXPECT_TRUE(names.count("skills/.builtins_v1"));
  EXPECT_EQ(wide, std::vector<std::string>{}) << "files and folders others may open";
  sh(CLOSER + " " + win);
  EXPECT_EQ(app.wait_exit(STEP_LIMIT), std::optional<int>(0));
}

// However the program ends while its task runs, its MCP servers end with it and no pid list
// stays behind for the next start.
class WindowEnd : public WindowTask {
 protected:
  void check_servers_end_with(const std::function<void(const Child&, const std::string&)>& end) {
    if (!with_mcp) GTEST_SKIP() << "node or the memory server is not installed";
    Child app(PROGRAM, env, tmp.path() + "/app.err");
    const std::string win = window_with_a_streaming_answer(app);
    ASSERT_FALSE(win.empty()) << pvtest::read_file(tmp.path() + "/app.err");
    std::vector<int> servers;
    for (const pv::Json& e : json_lines(data() + "/mcp.log.jsonl"))
      if (e["entry"]["event"] == "mcp_server_spawned") servers.push_back(e["entry"]["pid"]);
    ASSERT_FALSE(servers.empty());
    end(app, win);
    EXPECT_EQ(app.wait_exit(STEP_LIMIT), std::optional<int>(0));
    EXPECT_FALSE(fs::exists(data() + "/mcp.pids"));
    for (const int pid : servers)
      EXPECT_TRUE(eventually([pid] { return pvtest::process_ended(pid); })) << pid;
  }
};

TEST_F(WindowEnd, AClosingByTheWindowManagerStopsTheServers) {
  check_servers_end_with([](const Child&, const std::string& win) { sh(CLOSER + " " + win); });
}

TEST_F(WindowEnd, SigtermStopsTheServers) {
  check_servers_end_with([](const Child& app, const std::string&) { kill(app.pid(), SIGTERM); });
}

}  // namespace
