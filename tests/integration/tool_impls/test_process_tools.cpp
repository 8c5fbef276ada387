// The process-backed tools with real programs: run_shell through bash, the screenshot and the
// clipboard under a real X server (the test command's, else an Xvfb started here) and without
// one, and open_target with stand-in openers in place of the system's that record what they
// were given, and with the real launcher of desktop entries.

#include <png.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/os_error.hpp"
#include "base/truncate.hpp"
#include "platform/env.hpp"
#include "platform/spawn.hpp"
#include "support/testkit.hpp"
#include "tool_impls/process_tools.hpp"

// Last: Xlib defines macros (Status, Bool) that would clash with the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using pv::Json;

std::string ok_text(const pv::Result<std::string>& r) {
  EXPECT_TRUE(r.ok()) << r.error();
  return r.ok() ? *r : std::string();
}

std::string fail_text(const pv::Result<std::string>& r) {
  EXPECT_FALSE(r.ok()) << *r;
  return r.ok() ? std::string() : r.error();
}

// A display number with no server behind it.
// A display number nobody serves, counting down from `first`; tests that run at the same time
// start from numbers far apart, so that one's silent server is never the other's dead display.
std::string dead_display(int first = 158) {
  for (int n = first; n > first - 38; --n)
    if (!pvtest::exists("/tmp/.X11-unix/X" + std::to_string(n)) &&
        !pvtest::exists("/tmp/.X" + std::to_string(n) + "-lock"))
      return ":" + std::to_string(n);
  return ":" + std::to_string(first + 1);
}

// The X server of the test command (DISPLAY), else an Xvfb of this test's own, ended with it.
class XServer {
 public:
  static void ensure() {
    static XServer server;
    (void)server;
  }

 private:
  XServer() {
    const auto display = pv::env_get("DISPLAY");
    if (display && !display->empty()) return;
    own_ = std::make_unique<pvtest::OwnXServer>();
    if (own_->ready()) setenv("DISPLAY", own_->display().c_str(), 1);
  }
  ~XServer() {
    if (!own_ || !own_->ready()) return;
    own_.reset();
    unsetenv("DISPLAY");
  }
  std::unique_ptr<pvtest::OwnXServer> own_;
};

class ProcessTools : public ::testing::Test {
 protected:
  pvtest::TempHome home_;
};

class WithDisplay : public ProcessTools {
 protected:
  void SetUp() override {
    XServer::ensure();
    const auto d = pv::env_get("DISPLAY");
    ASSERT_TRUE(d && !d->empty()) << "no X server could be started";
  }
};

// ---- run_shell ------------------------------------------------------------------------

TEST_F(ProcessTools, RunShellAssemblesOutputErrorAndExitLines) {
  struct Case {
    const char* command;
    std::string answer;
  };
  const Case cases[] = {
      {"true", "[exit=0]"},
      {"echo boom >&2; exit 1", "[stderr]\nboom\n[exit=1]"},
      {"printf '  out\\n two  \\n\\n'; printf '\\n err \\n' >&2; exit 2",
       "out\n two\n[stderr]\nerr\n[exit=2]"},
      {"echo 你好", "你好\n[exit=0]"},
      {"kill -KILL $$", "[exit=137]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(ok_text(pv::run_shell({{"command", c.command}})), c.answer);
  }
}

TEST_F(ProcessTools, RunShellCutsTheMiddleOfLongOutput) {
  const std::string answer = ok_text(pv::run_shell({{"command",
                                                     "head -c 40000 /dev/zero | tr '\\0' x; "
                                                     "head -c 9000 /dev/zero | tr '\\0' e >&2"}}));
  EXPECT_EQ(answer, pv::truncate_middle(std::string(40000, 'x'), 30000) + "\n[stderr]\n" +
                        pv::truncate_middle(std::string(9000, 'e'), 8000) + "\n[exit=0]");
}

TEST_F(ProcessTools, RunShellReportsTheTimeOutWithTheClampedLimit) {
  const auto start = Clock::now();
  const std::string answer =
      ok_text(pv::run_shell({{"command", "echo partial; sleep 30"}, {"timeout_secs", 0}}));
  EXPECT_EQ(answer, "partial\n[超时 1s,进程组已杀。需要更久就传 timeout_secs]\n[exit=?]");
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 2.5);
}

TEST_F(ProcessTools, RunShellRunsInTheResolvedWorkingFolder) {
  ::mkdir((home_.home() + "/sub").c_str(), 0755);
  pvtest::TempDir elsewhere;
  struct Case {
    Json args;
    std::string folder;
  };
  const Case cases[] = {
      {{{"command", "pwd -P"}}, home_.home()},
      {{{"command", "pwd -P"}, {"cwd", 7}}, home_.home()},
      {{{"command", "pwd -P"}, {"cwd", "sub"}}, home_.home() + "/sub"},
      {{{"command", "pwd -P"}, {"cwd", " ~/sub "}}, home_.home() + "/sub"},
      {{{"command", "pwd -P"}, {"cwd", elsewhere.path()}}, elsewhere.path()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    char real[PATH_MAX];
    ASSERT_NE(realpath(c.folder.c_str(), real), nullptr);
    EXPECT_EQ(ok_text(pv::run_shell(c.args)), std::string(real) + "\n[exit=0]");
  }
}

TEST_F(ProcessTools, RunShellStartFailuresAndMissingCommand) {
  EXPECT_EQ(fail_text(pv::run_shell({{"command", "true"}, {"cwd", "no/such/folder"}})),
            "执行失败: " + pv::error_text(ENOENT));
  for (const Json& args : {Json::object(), Json{{"command", 5}}, Json(nullptr)})
    EXPECT_EQ(fail_text(pv::run_shell(args)), "缺 command");
}

TEST_F(ProcessTools, RunShellRunsNoStartUpFileOfTheUser) {
  pvtest::write_file(home_.home() + "/rc", "echo start-up file ran\n");
  pvtest::ScopedEnv env;
  env.set("BASH_ENV", home_.home() + "/rc").set("ENV", home_.home() + "/rc");
  EXPECT_EQ(ok_text(pv::run_shell({{"command", "echo hi"}})), "hi\n[exit=0]");
}

// ---- screenshot -----------------------------------------------------------------------

struct Png {
  unsigned width = 0;
  unsigned height = 0;
  std::vector<unsigned char> rgb;
};

bool read_png(const std::string& path, Png& out) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return false;
  image.format = PNG_FORMAT_RGB;
  out.width = image.width;
  out.height = image.height;
  out.rgb.resize(PNG_IMAGE_SIZE(image));
  return png_image_finish_read(&image, nullptr, out.rgb.data(), 0, nullptr) != 0;
}

TEST_F(WithDisplay, ScreenshotWritesTheWholeScreenAsPng) {
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  const unsigned w = static_cast<unsigned>(DisplayWidth(display, DefaultScreen(display)));
  const unsigned h = static_cast<unsigned>(DisplayHeight(display, DefaultScreen(display)));
  // A colour whose channels all differ, so a swapped channel order shows.
  const Window root = DefaultRootWindow(display);
  XSetWindowBackground(display, root, 0x2080F0);
  XClearWindow(display, root);
  XSync(display, False);
  // Stays connected: an X server resets (dropping the background) when its last client leaves.
  const std::unique_ptr<Display, int (*)(Display*)> connection(display, XCloseDisplay);

  const std::string path = pv::screenshot_path();
  EXPECT_EQ(path, home_.data() + "/shot-" + std::to_string(getpid()) + ".png");
  // No recogniser installed: the image is still taken, and the answer says what to install.
  pvtest::TempDir empty_bin;
  const pvtest::ScopedSystemFolders no_programs({empty_bin.path()});
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(
        ok_text(pv::screenshot(Json{{"ignored", 1}})),
        "截图已保存: " + path +
            "\n(没有识别文字: 没有找到 Tesseract。装上 tesseract-ocr、tesseract-ocr-chi-sim 和 "
            "tesseract-ocr-eng 就能读出屏幕上的中英文)");
    Png png;
    ASSERT_TRUE(read_png(path, png));
    EXPECT_EQ(png.width, w);
    EXPECT_EQ(png.height, h);
    for (std::size_t at : {std::size_t{0}, png.rgb.size() - 3}) {
      EXPECT_EQ(png.rgb[at], 0x20);
      EXPECT_EQ(png.rgb[at + 1], 0x80);
      EXPECT_EQ(png.rgb[at + 2], 0xF0);
    }
    // The user's screen is readable by the user alone.
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    pvtest::write_file(path, "spoilt");  // the second round must write the file anew
  }
}

// What the recogniser gives becomes the answer's text: a stand-in tesseract in place of the
// system's answers as a real one would, or with how it was run.
TEST_F(WithDisplay, ScreenshotAnswersWhatTheRecogniserGives) {
  struct Case {
    const char* name;
    std::string script;  // the stand-in's body
    std::string text;    // what follows the path line
  };
  const std::string path = pv::screenshot_path();
  const Case cases[] = {
      {"how it runs", "printf '%s|' \"$OMP_THREAD_LIMIT\" \"$@\"",
       "屏幕上的文字:\n1|" + path + "|stdout|-l|chi_sim+eng|-c|preserve_interword_spaces=1|"},
      {"text tidied: form feed, trailing blanks, runs of empty lines",
       "printf '  桌面  \\n\\n\\n\\nHello World \\n\\f'", "屏幕上的文字:\n  桌面\n\nHello World"},
      {"nothing recognised", "printf ' \\n\\f'", "(未识别到文字)"},
      {"a language pack missing",
       "echo \"Error opening data file /usr/share/tesseract-ocr/5/tessdata/chi_sim.traineddata\" "
       ">&2\n"
       "echo \"Failed loading language 'chi_sim'\" >&2\nexit 1",
       "(文字识别失败: Failed loading language 'chi_sim')"},
  };
  pvtest::TempDir bin;
  const pvtest::ScopedSystemFolders system({bin.path()});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pvtest::write_file(bin / "tesseract", "#!/bin/sh\n" + c.script + "\n");
    ::chmod((bin / "tesseract").c_str(), 0755);
    EXPECT_EQ(ok_text(pv::screenshot(Json::object())), "截图已保存: " + path + "\n" + c.text);
  }
}

// Whether the window of that name shows the image on the screen, pixel for pixel (within a
// little); false while there is no such window or it is not yet drawn.
bool shows_image(Display* display, const std::string& name, const Png& png) {
  const auto found =
      pv::run_with_timeout({"xdotool", {"search", "--onlyvisible", "--name", name}, "", {}}, 30s);
  if (!found || found->exit_code != 0 || found->stdout_text.empty()) return false;
  const ::Window window = std::stoul(found->stdout_text);
  // The window may go between the search and the questions below: an error then means "not
  // shown", not the end of the test program (Xlib's default).
  const auto ignore = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  const ::Window root = DefaultRootWindow(display);
  int x = -1, y = -1;
  ::Window child = 0;
  const bool placed = XTranslateCoordinates(display, window, root, 0, 0, &x, &y, &child) != 0;
  const int screen_w = DisplayWidth(display, DefaultScreen(display));
  const int screen_h = DisplayHeight(display, DefaultScreen(display));
  XImage* shot = nullptr;
  if (placed && x >= 0 && y >= 0 && x + static_cast<int>(png.width) <= screen_w &&
      y + static_cast<int>(png.height) <= screen_h)
    shot = XGetImage(display, root, x, y, png.width, png.height, AllPlanes, ZPixmap);
  XSync(display, False);
  XSetErrorHandler(ignore);
  if (shot == nullptr) return false;
  std::size_t alike = 0;
  for (unsigned row = 0; row < png.height; ++row)
    for (unsigned col = 0; col < png.width; ++col) {
      const unsigned long pixel = XGetPixel(shot, static_cast<int>(col), static_cast<int>(row));
      const unsigned char* want = &png.rgb[(std::size_t{row} * png.width + col) * 3];
      const int got[3] = {static_cast<int>((pixel >> 16) & 0xFF),
                          static_cast<int>((pixel >> 8) & 0xFF), static_cast<int>(pixel & 0xFF)};
      bool near = true;
      for (int c = 0; c < 3; ++c) near = near && std::abs(got[c] - want[c]) <= 16;
      alike += near;
    }
  XDestroyImage(shot);
  return alike * 100 >= std::size_t{png.width} * png.height * 99;
}

// The real recogniser on a real screen: an image of known Chinese and Latin lines shown at the
// top left of the X display.
TEST_F(WithDisplay, ScreenshotReadsTheChineseAndLatinTextOnTheScreen) {
  const auto langs = pv::run_with_timeout({"tesseract", {"--list-langs"}, "", {}}, 60s);
  if (!langs || langs->stdout_text.find("chi_sim") == std::string::npos)
    GTEST_SKIP() << "tesseract with chi_sim is not installed";
  const std::string font = "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc";
  if (!pvtest::exists(font)) GTEST_SKIP() << "no CJK font (fonts-noto-cjk)";
  // A display of its own: the other screenshot tests, run at the same time, look at the whole
  // screen of the shared one.
  const pvtest::OwnXServer own;
  ASSERT_TRUE(own.ready()) << "no X server could be started";
  pvtest::ScopedEnv display;
  display.set("DISPLAY", own.display());
  const std::string image = home_.home() + "/text.png";
  const auto drawn =
      pv::run_with_timeout({"convert",
                            {"-size", "900x300", "xc:white", "-font", font, "-pointsize", "48",
                             "-fill", "black", "-annotate", "+40+110", "屏幕文字识别测试",
                             "-annotate", "+40+220", "Hello Pivora 2026", image},
                            "",
                            {}},
                           60s);
  ASSERT_TRUE(drawn && drawn->exit_code == 0) << (drawn ? drawn->stderr_text : drawn.error());
  Png png;
  ASSERT_TRUE(read_png(image, png));
  Display* x = XOpenDisplay(own.display().c_str());
  ASSERT_NE(x, nullptr);
  const std::unique_ptr<Display, int (*)(Display*)> connection(x, XCloseDisplay);
  pv::SpawnOptions quiet;
  quiet.out = quiet.err = pv::StdStream::Null;
  auto shown = pv::spawn_child(
      {"display", {"-title", "pivora-ocr-text", "-geometry", "+0+0", image}, "", {}}, quiet);
  ASSERT_TRUE(shown) << shown.error();
  // The image is drawn some time after its window maps, and on a busy machine both take long:
  // the screen is shot once it shows the image.
  const bool painted =
      pvtest::eventually([&] { return shows_image(x, "pivora-ocr-text", png); }, 90s);
  const auto start = Clock::now();
  const std::string answer = painted ? ok_text(pv::screenshot(Json::object())) : std::string();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  pv::kill_process(*shown, SIGKILL);
  (void)pv::wait_child(*shown);
  ASSERT_TRUE(painted) << "the image never showed on the screen";
  std::cout << "screenshot with text recognition took " << took.count() << " ms\n";
  EXPECT_EQ(answer.rfind("截图已保存: " + pv::screenshot_path() + "\n屏幕上的文字:\n", 0), 0u)
      << answer;
  EXPECT_NE(answer.find("屏幕文字识别测试"), std::string::npos) << answer;
  EXPECT_NE(answer.find("Hello Pivora 2026"), std::string::npos) << answer;
}

TEST_F(ProcessTools, ScreenshotWithoutADisplayFailsAndLeavesNoStaleImage) {
  struct Case {
    std::optional<std::string> display;
    std::string failure;
  };
  const std::string dead = dead_display();
  const Case cases[] = {
      {std::nullopt, "截图失败: 没有可用的显示(DISPLAY 未设置)"},
      {"", "截图失败: 没有可用的显示(DISPLAY 未设置)"},
      {dead, "截图失败: 无法连接显示 " + dead},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.display.value_or("(unset)"));
    pvtest::ScopedEnv env;
    if (c.display)
      env.set("DISPLAY", *c.display);
    else
      env.unset("DISPLAY");
    pvtest::write_file(pv::screenshot_path(), "an earlier screenshot");
    EXPECT_EQ(fail_text(pv::screenshot(Json::object())), c.failure);
    EXPECT_FALSE(pvtest::exists(pv::screenshot_path()));
  }
}

// An X server that takes the connection and never answers: the capture program waits until
// the limit ends it.
TEST_F(ProcessTools, ScreenshotEndedAtTheLimitLeavesNoTemporaryFile) {
  const std::string display = dead_display(110);
  const std::string socket_path = "/tmp/.X11-unix/X" + display.substr(1);
  ::mkdir("/tmp/.X11-unix", 01777);
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  pvtest::ScopedEnv env;
  env.set("DISPLAY", display);

  // What a capture ended while writing leaves: its file beside the target.
  const std::string leftover = pv::screenshot_path() + ".tmp-4242";
  pvtest::write_file(leftover, "half an image");
  const auto start = Clock::now();
  fail_text(pv::screenshot(Json::object()));
  EXPECT_GE(Clock::now() - start, std::chrono::seconds(pv::SCREENSHOT_TIMEOUT_SECS));
  EXPECT_FALSE(pvtest::exists(leftover));
  EXPECT_FALSE(pvtest::exists(pv::screenshot_path()));
  ::close(listener);
  ::unlink(socket_path.c_str());
}

// ---- clipboard ------------------------------------------------------------------------

std::string xclip_out() {
  auto r = pv::run_with_timeout({"xclip", {"-selection", "clipboard", "-o"}, "", {}}, 30s);
  EXPECT_TRUE(r.ok()) << r.error();
  return r.ok() ? r->stdout_text : std::string();
}

// One test for everything on the shared clipboard, so parallel runs cannot mix their texts.
TEST_F(WithDisplay, ClipboardWritesAndReadsTheClipboard) {
  const std::string text = "你好 clipboard " + std::to_string(getpid());
  const auto start = Clock::now();
  EXPECT_EQ(ok_text(pv::clipboard({{"action", "write"}, {"text", text}})),
            "已复制 " + std::to_string(13 + std::to_string(getpid()).size()) + " 字到剪贴板");
  // Not held by the xclip that stays behind, which serves the text until another copy.
  EXPECT_LT(Clock::now() - start, pvtest::scaled(std::chrono::seconds(30)));
  // The process xclip leaves behind serves the text after the call.
  EXPECT_EQ(xclip_out(), text);

  for (const Json& args : {Json{{"action", "read"}}, Json{{"action", "READ"}}, Json::object(),
                           Json{{"action", 3}, {"text", "not written"}}}) {
    SCOPED_TRACE(args.dump());
    EXPECT_EQ(ok_text(pv::clipboard(args)), "剪贴板内容:\n" + text);
  }

  EXPECT_EQ(ok_text(pv::clipboard({{"action", "write"}, {"text", "你好"}})), "已复制 2 字到剪贴板");
  EXPECT_EQ(xclip_out(), "你好");

  // Read as it came, untrimmed, with the middle cut beyond 10000 characters.
  const std::string long_text = " " + std::string(6000, 'a') + std::string(6000, 'b') + "\n";
  ok_text(pv::clipboard({{"action", "write"}, {"text", long_text}}));
  EXPECT_EQ(ok_text(pv::clipboard({{"action", "read"}})),
            "剪贴板内容:\n" + pv::truncate_middle(long_text, 10000));
}

TEST_F(ProcessTools, ClipboardWithoutADisplayFails) {
  const std::string dead = dead_display();
  struct Case {
    std::optional<std::string> display;
    Json args;
    std::string failure;
  };
  const Case cases[] = {
      {std::nullopt, {{"action", "read"}}, "没有可用的显示(DISPLAY 未设置)"},
      {std::nullopt,
       {{"action", "write"}, {"text", "x"}},
       "写剪贴板失败: 没有可用的显示(DISPLAY 未设置)"},
      {dead, {{"action", "read"}}, "Error: Can't open display: " + dead},
      {dead, {{"action", "write"}, {"text", "x"}}, "写剪贴板失败: xclip 退出码 1"},
      {std::nullopt, {{"action", "write"}}, "缺 text"},
      {std::nullopt, {{"action", "write"}, {"text", 12}}, "缺 text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump() + " on " + c.display.value_or("(unset)"));
    pvtest::ScopedEnv env;
    if (c.display)
      env.set("DISPLAY", *c.display);
    else
      env.unset("DISPLAY");
    EXPECT_EQ(fail_text(pv::clipboard(c.args)), c.failure);
  }
}

// ---- open_target ----------------------------------------------------------------------

std::string desktop_entry(const std::string& exec) {
  return "[Desktop Entry]\nType=Application\nName=T\nExec=" + exec + "\n";
}

// Stand-in openers in place of the system's, a folder of the system's desktop entries and one of
// the user's (XDG_DATA_HOME).
class OpenTarget : public ProcessTools {
 protected:
  void SetUp() override {
    ::mkdir(bin_.c_str(), 0755);
    for (const char* d : {"share", "share/applications", "system-apps"})
      ::mkdir((dir_ / d).c_str(), 0755);
    pvtest::write_file(user_apps_ + "/pvviewer.desktop", desktop_entry("/bin/true"));
    pvtest::write_file(system_apps_ + "/pvsystem.desktop", desktop_entry("/bin/true"));
    pvtest::write_file(user_apps_ + "/pvboth.desktop", desktop_entry("/bin/true"));
    pvtest::write_file(system_apps_ + "/pvboth.desktop", desktop_entry("/bin/true"));
    // Each stand-in records its arguments one per line, and its session and process ids.
    const std::string recorder =
        "#!/bin/sh\n"
        "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$PV_LOG.$(basename \"$0\")\"\n"
        "echo \"$(cut -d' ' -f6 /proc/$$/stat) $$\" > \"$PV_LOG.session\"\n"
        "echo '  没有处理程序  ' >&2\n"
        "[ -n \"$PV_OPEN_SLEEP\" ] && exec sleep \"$PV_OPEN_SLEEP\"\n"
        "exit \"${PV_OPEN_EXIT:-0}\"\n";
    for (const char* name : OPENERS) {
      pvtest::write_file(bin_ + "/" + name, recorder);
      ::chmod((bin_ + "/" + name).c_str(), 0755);
    }
    // A program of the same name first on PATH is never run.
    env_.set("PATH", bin_ + ":" + pv::env_get("PATH").value_or("/usr/bin:/bin"))
        .set("PV_LOG", dir_ / "log")
        .set("XDG_DATA_HOME", dir_ / "share")
        .set("XDG_DATA_DIRS", dir_ / "no-share");
  }

  std::string log(const std::string& program) { return pvtest::read_file(dir_ / "log." + program); }
  void forget_logs() {
    for (const char* p : OPENERS) ::unlink((dir_ / "log." + p).c_str());
  }

  static constexpr const char* OPENERS[] = {"xdg-open", "gio", "reboot"};
  pvtest::TempDir dir_;
  pvtest::ScopedEnv env_;
  std::string bin_ = dir_ / "bin";
  std::string user_apps_ = dir_ / "share/applications";
  std::string system_apps_ = dir_ / "system-apps";
  pvtest::ScopedSystemFolders system_{{bin_}, {system_apps_}};
};

TEST_F(OpenTarget, HandsTheTargetToTheRightOpener) {
  pvtest::write_file(home_.home() + "/报告.docx", "doc");
  // A desktop entry named by its path is a file to show, never an application to start.
  pvtest::write_file(home_.home() + "/run-me.desktop", desktop_entry("/usr/bin/touch /tmp/x"));
  const std::string refused_mid = "」只有用户自己文件夹里的启动项(";
  const std::string refused_tail =
      "),那里的文件可能是别的程序写进去的,未经用户确认不启动。请用户确认后再打开,"
      "或由用户自己打开。";
  struct Case {
    std::string target;
    bool consented;
    std::string program;  // empty: refused, nothing runs
    std::string args;
    std::string answer;
  };
  const Case cases[] = {
      {"https://example.com/a b?q=\"1\"&r", false, "xdg-open",
       "https://example.com/a b?q=\"1\"&r\n", "已打开 https://example.com/a b?q=\"1\"&r"},
      {"  http://127.0.0.1:9/  ", false, "xdg-open", "http://127.0.0.1:9/\n",
       "已打开 http://127.0.0.1:9/"},
      {" ~/报告.docx ", false, "xdg-open", home_.home() + "/报告.docx\n", "已打开 ~/报告.docx"},
      {"报告.docx", false, "xdg-open", home_.home() + "/报告.docx\n", "已打开 报告.docx"},
      {"~/run-me.desktop", true, "xdg-open", home_.home() + "/run-me.desktop\n",
       "已打开 ~/run-me.desktop"},
      {"notepad", false, "xdg-open", "notepad\n", "已打开 notepad"},
      {"\"~/无此 文件.txt\"", false, "xdg-open", "~/无此 文件.txt\n", "已打开 \"~/无此 文件.txt\""},
      // The system's entries start by their path; the user's own only with the user's consent.
      {"pvsystem", false, "gio", "launch\n" + system_apps_ + "/pvsystem.desktop\n",
       "已打开 pvsystem"},
      {"\"pvsystem\"", false, "gio", "launch\n" + system_apps_ + "/pvsystem.desktop\n",
       "已打开 \"pvsystem\""},
      {"pvviewer", true, "gio", "launch\n" + user_apps_ + "/pvviewer.desktop\n", "已打开 pvviewer"},
      {"pvviewer", false, "", "",
       "【未执行】「pvviewer" + refused_mid + user_apps_ + "/pvviewer.desktop" + refused_tail},
      // Where both hold one, the user's comes first as in every launcher, once consented.
      {"pvboth", false, "gio", "launch\n" + system_apps_ + "/pvboth.desktop\n", "已打开 pvboth"},
      {"pvboth", true, "gio", "launch\n" + user_apps_ + "/pvboth.desktop\n", "已打开 pvboth"},
      // A bare program name on PATH is never run: it goes to the opener as a name.
      {"reboot", true, "xdg-open", "reboot\n", "已打开 reboot"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + (c.consented ? " (consented)" : ""));
    forget_logs();
    const auto r = pv::open_target({{"target", c.target}}, c.consented);
    EXPECT_EQ(r.ok() ? *r : r.error(), c.answer);
    EXPECT_EQ(r.ok(), !c.program.empty());
    if (!c.program.empty()) {
      EXPECT_EQ(log(c.program), c.args);
    }
    for (const char* p : OPENERS) {
      if (c.program == p) continue;
      EXPECT_FALSE(pvtest::exists(dir_ / "log." + p)) << p << " ran";
    }
  }
}

// The real launcher starts the very entry chosen: a user's entry of the same name as the
// system's does not take its place unless the user consented.
TEST_F(OpenTarget, TheSystemsLauncherStartsTheChosenEntry) {
  const pvtest::ScopedSystemFolders real({"/usr/bin", "/bin"}, {system_apps_});
  const std::string touched = dir_ / "touched";
  for (const auto& [dir, who] : {std::pair{system_apps_, "system"}, {user_apps_, "user"}})
    pvtest::write_file(dir + "/pvboth.desktop",
                       desktop_entry("/usr/bin/touch " + touched + "-" + who));
  pvtest::write_file(user_apps_ + "/pvviewer.desktop",
                     desktop_entry("/usr/bin/touch " + touched + "-viewer"));
  const auto appears = [](const std::string& path) {
    const auto until = Clock::now() + 20s;
    while (!pvtest::exists(path) && Clock::now() < until) std::this_thread::sleep_for(20ms);
    return pvtest::exists(path);
  };
  EXPECT_EQ(ok_text(pv::open_target({{"target", "pvboth"}}, false)), "已打开 pvboth");
  EXPECT_TRUE(appears(touched + "-system"));
  EXPECT_FALSE(pvtest::exists(touched + "-user"));
  fail_text(pv::open_target({{"target", "pvviewer"}}, false));
  EXPECT_FALSE(pvtest::exists(touched + "-viewer"));
  // The controls: with the user's consent the user's entries start.
  EXPECT_EQ(ok_text(pv::open_target({{"target", "pvboth"}}, true)), "已打开 pvboth");
  EXPECT_TRUE(appears(touched + "-user"));
  EXPECT_EQ(ok_text(pv::open_target({{"target", "pvviewer"}}, true)), "已打开 pvviewer");
  EXPECT_TRUE(appears(touched + "-viewer"));
}

TEST_F(OpenTarget, TargetThatLooksLikeAnOptionNeverReachesTheOpener) {
  // A file of that name is handed over by its full path, which starts with '/'.
  pvtest::write_file(home_.home() + "/-notes.txt", "n");
  EXPECT_EQ(ok_text(pv::open_target({{"target", "-notes.txt"}}, false)), "已打开 -notes.txt");
  EXPECT_EQ(log("xdg-open"), home_.home() + "/-notes.txt\n");
  forget_logs();

  const struct {
    std::string target, shown;
  } refused[] = {
      {"--help", "--help"}, {" -x ", "-x"}, {"\"--manual\"", "\"--manual\""}, {"-", "-"}};
  for (const auto& [target, shown] : refused) {
    SCOPED_TRACE(target);
    EXPECT_EQ(fail_text(pv::open_target({{"target", target}}, true)),
              "打开 " + shown + " 失败: 目标以 - 开头,会被当成选项");
    for (const char* p : OPENERS) EXPECT_FALSE(pvtest::exists(dir_ / "log." + p)) << p << " ran";
  }
}

TEST_F(OpenTarget, RunsTheOpenerInASessionOfItsOwn) {
  ok_text(pv::open_target({{"target", "notepad"}}, false));
  const std::string ids = pvtest::read_file(dir_ / "log.session");
  const auto blank = ids.find(' ');
  ASSERT_NE(blank, std::string::npos) << ids;
  EXPECT_EQ(ids.substr(0, blank) + "\n", ids.substr(blank + 1));
  EXPECT_NE(ids.substr(0, blank), std::to_string(getsid(0)));
}

TEST_F(OpenTarget, ReportsTheOpenersFailure) {
  env_.set("PV_OPEN_EXIT", "4");
  EXPECT_EQ(fail_text(pv::open_target({{"target", " notepad "}}, false)),
            "打开 notepad 失败: 没有处理程序");
  // No opener installed; one on PATH does not count.
  ::unlink((bin_ + "/xdg-open").c_str());
  EXPECT_EQ(fail_text(pv::open_target({{"target", "notepad"}}, false)),
            "打开失败: " + pv::error_text(ENOENT));
  for (const Json& args : {Json::object(), Json{{"target", 1}}, Json{{"target", nullptr}}})
    EXPECT_EQ(fail_text(pv::open_target(args, true)), "缺 target");
}

TEST_F(OpenTarget, LeavesAnOpenerRunningThatOutlastsTheLimit) {
  env_.set("PV_OPEN_SLEEP", "60");
  const auto start = Clock::now();
  EXPECT_EQ(ok_text(pv::open_target({{"target", "https://example.com/"}}, false)),
            "已打开 https://example.com/");
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_GE(took, 10.0);
  EXPECT_LT(took, 11.5);
  const std::string ids = pvtest::read_file(dir_ / "log.session");
  const pid_t opener = static_cast<pid_t>(std::stol(ids.substr(ids.find(' ') + 1)));
  EXPECT_EQ(::kill(opener, 0), 0) << "the opener was ended";
  ::kill(opener, SIGKILL);
}

// Which calls count as the user's: confirmed ones, and every call of the modes that run all
// calls unasked; none in plan mode.
TEST(CallConsented, ByModeAndConfirmation) {
  using pv::PermissionMode;
  const struct {
    PermissionMode mode;
    bool confirmed, consented;
  } cases[] = {
      {PermissionMode::Ask, false, false},         {PermissionMode::Ask, true, true},
      {PermissionMode::AcceptEdits, false, false}, {PermissionMode::AcceptEdits, true, true},
      {PermissionMode::Plan, true, false},         {PermissionMode::Auto, false, true},
      {PermissionMode::Bypass, false, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(pv::call_consented(c.mode, c.confirmed), c.consented)
        << static_cast<int>(c.mode) << " " << c.confirmed;
}

// ---- run_applescript ------------------------------------------------------------------

TEST_F(ProcessTools, AppleScriptIsNotOfferedHere) {
  EXPECT_EQ(fail_text(pv::run_applescript({{"script", "tell app \"Finder\" to quit"}})),
            "Linux 上没有 AppleScript;请改用 run_shell 跑 bash 命令。");
  EXPECT_EQ(fail_text(pv::run_applescript({{"script", ""}})),
            "Linux 上没有 AppleScript;请改用 run_shell 跑 bash 命令。");
  for (const Json& args : {Json::object(), Json{{"script", 1}}})
    EXPECT_EQ(fail_text(pv::run_applescript(args)), "缺 script");
}

}  // namespace
