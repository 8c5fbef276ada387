#include "tool_impls/process_tools.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/os_error.hpp"
#include "base/text.hpp"
#include "base/truncate.hpp"
#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "platform/helper_programs.hpp"
#include "platform/sandbox.hpp"
#include "platform/spawn.hpp"
#include "store/data_dir.hpp"
#include "store/trace.hpp"
#include "tool_impls/paths.hpp"

namespace pv {
namespace {

// Fixed texts of these tools.
constexpr std::string_view MISSING_COMMAND = "缺 command";
constexpr std::string_view MISSING_TEXT = "缺 text";
constexpr std::string_view MISSING_TARGET = "缺 target";
constexpr std::string_view MISSING_SCRIPT = "缺 script";
constexpr std::string_view RUN_FAILED = "执行失败: ";
constexpr std::string_view STDERR_HEADER = "[stderr]\n";
constexpr std::string_view TIMEOUT_LINE_HEAD = "[超时 ";
constexpr std::string_view TIMEOUT_LINE_TAIL = "s,进程组已杀。需要更久就传 timeout_secs]";
constexpr std::string_view EXIT_LINE_HEAD = "[exit=";
constexpr std::string_view SCREENSHOT_FAILED = "截图失败: ";
constexpr std::string_view SCREENSHOT_SAVED = "截图已保存: ";
constexpr std::string_view SCREENSHOT_NO_TEXT = "(未识别到文字)";
constexpr std::string_view SCREENSHOT_NO_OCR =
    "(没有识别文字: 没有找到 Tesseract。装上 tesseract-ocr、tesseract-ocr-chi-sim 和 "
    "tesseract-ocr-eng 就能读出屏幕上的中英文)";
constexpr std::string_view SCREENSHOT_OCR_FAILED = "(文字识别失败: ";
constexpr std::string_view SCREENSHOT_OCR_TIMED_OUT_HEAD = "(文字识别超过 ";
constexpr std::string_view SCREENSHOT_OCR_TIMED_OUT_TAIL = " 秒,已放弃)";
constexpr std::string_view SCREENSHOT_TEXT_HEADER = "屏幕上的文字:\n";
constexpr std::string_view SCREENSHOT_NO_FILE =
    "截图失败(X 服务器没有给出屏幕图像,请确认 DISPLAY 指向一个可访问的 X 服务器)";
constexpr std::string_view CLIPBOARD_CONTENT = "剪贴板内容:\n";
constexpr std::string_view CLIPBOARD_WRITE_FAILED = "写剪贴板失败: ";
constexpr std::string_view CLIPBOARD_NO_STDIN = "stdin 不可用";
constexpr std::string_view CLIPBOARD_COPIED_HEAD = "已复制 ";
constexpr std::string_view CLIPBOARD_COPIED_TAIL = " 字到剪贴板";
constexpr std::string_view CLIPBOARD_EXIT_CODE = "xclip 退出码 ";
constexpr std::string_view CLIPBOARD_HUNG = "xclip 5 秒内没有结束";
constexpr std::string_view NO_DISPLAY = "没有可用的显示(DISPLAY 未设置)";
constexpr std::string_view OPEN_START_FAILED = "打开失败: ";
constexpr std::string_view OPENED = "已打开 ";
constexpr std::string_view OPEN_FAILED_HEAD = "打开 ";
constexpr std::string_view OPEN_FAILED_MID = " 失败: ";
constexpr std::string_view OPEN_OPTION_REFUSED = "目标以 - 开头,会被当成选项";
constexpr std::string_view OPEN_USER_ENTRY_REFUSED_HEAD = "【未执行】「";
constexpr std::string_view OPEN_USER_ENTRY_REFUSED_MID = "」只有用户自己文件夹里的启动项(";
constexpr std::string_view OPEN_USER_ENTRY_REFUSED_TAIL =
    "),那里的文件可能是别的程序写进去的,未经用户确认不启动。请用户确认后再打开,或由用户自己打开。";
constexpr std::string_view PLAN_NEEDS_SANDBOX =
    "计划模式只在沙箱里运行 shell 命令,而沙箱无法启动: ";
constexpr std::string_view SANDBOX_UNAVAILABLE_NOTICE =
    "Shell 沙箱无法启动,命令将直接在本机运行(数据文件夹与密钥不受保护);计划模式不运行 shell "
    "命令。原因: ";
constexpr std::string_view WRITES_CWD_HEAD = "只能写它运行的文件夹 ";
constexpr std::string_view WRITES_CWD_TAIL =
    " 及其下的文件(其中 Git 仓库的 .git、钩子文件夹和 PATH 里的文件夹除外),以及 /tmp 和 "
    "/var/tmp;别处都只读。要改别处,请改用文件工具(会征求用户同意),或请用户确认这条命令。";
constexpr std::string_view WRITES_NO_CWD_HEAD = "它运行的文件夹 ";
constexpr std::string_view WRITES_NO_CWD_TAIL =
    " 不能写,只有 /tmp 和 /var/tmp 可写。未经确认的命令只能写它运行的那个文件夹,而且那得是主目录下"
    "的一个普通文件夹(路径里没有以 . "
    "开头的隐藏文件夹),或主目录外你自己的、不属于系统的文件夹;主目录"
    "本身、隐藏文件夹、系统文件夹和皮沃的数据文件夹都不行。要写项目或文档,就把它所在的文件夹作为 "
    "cwd "
    "传入;要改别处,请改用文件工具(会征求用户同意),或请用户确认这条命令。";
constexpr std::string_view UNSCANNED_HEAD = "工作文件夹 ";
constexpr std::string_view UNSCANNED_TOO_MANY_FOLDERS = " 里的文件夹太多(要查的超过 ";
constexpr std::string_view UNSCANNED_TOO_MANY_REPOSITORIES = " 里的 Git 仓库太多(超过 ";
constexpr std::string_view UNSCANNED_COUNT_TAIL = " 个)";
constexpr std::string_view UNSCANNED_UNREADABLE = " 里有读不了的 ";
constexpr std::string_view UNSCANNED_TAIL =
    ",没能查完其中的 Git 仓库,所以这条命令不能写它(它的钩子可能被改写)。请把 cwd "
    "设为更具体的子文件夹,"
    "或请用户确认这条命令。";
constexpr std::string_view APPLESCRIPT_UNSUPPORTED =
    "Linux 上没有 AppleScript;请改用 run_shell 跑 bash 命令。";

// xclip's own message when it cannot reach the X server.
constexpr std::string_view XCLIP_NO_DISPLAY = "Can't open display";

std::string cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) out += p;
  return out;
}

const Json* arg(const Json& args, const char* key) {
  if (!args.is_object()) return nullptr;
  const auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

const std::string* string_arg(const Json& args, const char* key) {
  const Json* v = arg(args, key);
  return v != nullptr && v->is_string() ? v->get_ptr<const std::string*>() : nullptr;
}

std::string trimmed(std::string_view s) {
  return std::string(trim(s));
}

bool has_display() {
  const auto d = env_get("DISPLAY");
  return d && !d->empty();
}

std::chrono::nanoseconds seconds(int s) {
  return std::chrono::seconds(s);
}

// The application folders of the XDG lookup order, the user's own first, as launchers take them.
std::vector<std::string> application_dirs() {
  std::vector<std::string> dirs;
  const auto data_home = env_get("XDG_DATA_HOME");
  if (data_home && !data_home->empty()) {
    dirs.push_back(*data_home + "/applications");
  } else {
    const auto home = env_get("HOME");
    dirs.push_back((home && !home->empty() ? *home : home_dir()) + "/.local/share/applications");
  }
  const auto data_dirs = env_get("XDG_DATA_DIRS");
  const std::string list =
      data_dirs && !data_dirs->empty() ? *data_dirs : "/usr/local/share:/usr/share";
  std::size_t start = 0;
  for (;;) {
    const std::size_t colon = list.find(':', start);
    const std::string dir = list.substr(start, colon == std::string::npos ? colon : colon - start);
    if (!dir.empty()) dirs.push_back(join_path(dir, "applications"));
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return dirs;
}

// A bare name: something that names no path and holds no white space.
bool is_bare_name(std::string_view s) {
  if (s.empty() || s.find('/') != std::string_view::npos) return false;
  std::size_t i = 0;
  while (i < s.size())
    if (is_white_space(utf8_next(s, i))) return false;
  return true;
}

// The first entry "<name>.desktop" of the XDG lookup order.
std::optional<std::string> first_desktop_entry(const std::string& name) {
  for (const std::string& dir : application_dirs()) {
    struct stat st {};
    const std::string file = dir + "/" + name + ".desktop";
    if (::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return file;
  }
  return std::nullopt;
}

// What opening a bare name launches: the system's entry of that name, or with the user's
// consent the first of the XDG lookup order (the user's own folders come first there).
struct EntryChoice {
  std::optional<std::string> launch;     // the entry file to launch
  std::optional<std::string> user_only;  // an entry of the user's folders alone, not launched
};

EntryChoice choose_desktop_entry(const std::string& name, bool user_consented) {
  if (!is_bare_name(name)) return {};
  const std::optional<std::string> system = system_desktop_entry(name);
  const std::optional<std::string> first = first_desktop_entry(name);
  if (user_consented) return {first ? first : system, std::nullopt};
  if (system) return {system, std::nullopt};
  return {std::nullopt, first};
}

// The text a target comes to once it is no web address and names nothing that exists.
std::string unquoted_target(std::string_view target) {
  std::string unquoted(trim(target));
  std::erase(unquoted, '"');
  return unquoted;
}

// A helper program of the system run sandboxed: the file system read-only, the data folder's
// secrets hidden. `display` keeps the desktop session and the network namespace, where the X
// server is reached (its abstract socket belongs to the network namespace); without it the
// helper has neither. `keeper` ends every process of it at the limit and with the program.
// nullopt where the sandbox cannot start here: the helper then runs as it is, as shell
// commands do (the settings say so).
Result<std::optional<SandboxedCommand>> sandboxed_helper(const ProcessCommand& cmd, bool display,
                                                         bool keeper) {
  if (!sandbox_status()) return std::optional<SandboxedCommand>();
  SandboxRules rules;
  rules.protected_dir = data_dir();
  rules.hidden = is_secret_data_file_name;
  rules.read_only_root = true;
  rules.desktop = display;
  rules.network = display;
  if (keeper) rules.keeper = helper_program_path(KEEPER_PROGRAM);
  Result<SandboxedCommand> prepared = sandboxed(SANDBOX_PROGRAM, cmd, rules);
  if (!prepared) return fail(prepared.error());
  return std::optional<SandboxedCommand>(std::move(*prepared));
}

// Runs a helper of the system through run_with_timeout, sandboxed as sandboxed_helper says.
Result<ProcessOutcome> run_helper(const ProcessCommand& cmd, int limit_secs, bool display) {
  Result<std::optional<SandboxedCommand>> sandbox = sandboxed_helper(cmd, display, true);
  if (!sandbox) return fail(sandbox.error());
  if (!*sandbox) return run_with_timeout(cmd, seconds(limit_secs));
  return run_with_timeout((*sandbox)->command, seconds(limit_secs), (*sandbox)->run_options());
}

// bubblewrap names its own failures on standard error; the helper never ran then.
constexpr std::string_view SANDBOX_ERROR_PREFIX = "bwrap: ";

std::optional<std::string> sandbox_failure(const ProcessOutcome& r) {
  if (r.exit_code.value_or(0) == 0) return std::nullopt;
  const std::string_view err = trim(r.stderr_text);
  if (!err.starts_with(SANDBOX_ERROR_PREFIX)) return std::nullopt;
  return std::string(err);
}

// Writes all of data to fd (non-blocking) before the deadline. Gives false with errno set on a
// write error, and false with errno ETIMEDOUT when the deadline passes.
bool write_all_until(int fd, std::string_view data,
                     std::chrono::steady_clock::time_point deadline) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::size_t off = 0;
  while (off < data.size()) {
    const ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n > 0) {
      off += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      errno = ETIMEDOUT;
      return false;
    }
    pollfd p{fd, POLLOUT, 0};
    ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
  }
  return true;
}

Result<std::string> clipboard_read() {
  if (!has_display()) return fail(std::string(NO_DISPLAY));
  Result<std::string> xclip = system_program("xclip");
  if (!xclip) return fail(xclip.error());
  const ProcessCommand cmd{*xclip, {"-selection", "clipboard", "-o"}, "", {}};
  Result<ProcessOutcome> r = run_helper(cmd, CLIPBOARD_READ_TIMEOUT_SECS, true);
  if (!r) return fail(r.error());
  if (auto failed = sandbox_failure(*r)) return fail(std::move(*failed));
  // An empty clipboard also makes xclip fail; only an unreachable display is an error.
  if (r->exit_code.value_or(0) != 0 && r->stderr_text.find(XCLIP_NO_DISPLAY) != std::string::npos)
    return fail(trimmed(r->stderr_text));
  return cat({CLIPBOARD_CONTENT, truncate_middle(r->stdout_text, CLIPBOARD_READ_MAX_CHARS)});
}

// xclip takes the selection in the process it leaves behind, a moment after the one we started
// has ended; until then a read still gives the old text. The copy is told once the clipboard
// serves the new one (or after a short while: the text was handed over either way).
void wait_until_clipboard_serves(const std::string& xclip, const std::string& text) {
  if (text.empty()) return;  // an empty selection reads as xclip's failure
  constexpr auto SETTLE_LIMIT = std::chrono::seconds(2);
  const ProcessCommand cmd{xclip, {"-selection", "clipboard", "-o"}, "", {}};
  const auto until = std::chrono::steady_clock::now() + SETTLE_LIMIT;
  for (;;) {
    Result<ProcessOutcome> r = run_helper(cmd, CLIPBOARD_READ_TIMEOUT_SECS, true);
    if (!r || sandbox_failure(*r) || r->stdout_text == text) return;
    if (std::chrono::steady_clock::now() >= until) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

Result<std::string> clipboard_write(const Json& args) {
  const std::string* text = string_arg(args, "text");
  if (text == nullptr) return fail(std::string(MISSING_TEXT));
  if (!has_display()) return fail(cat({CLIPBOARD_WRITE_FAILED, NO_DISPLAY}));

  Result<std::string> xclip = system_program("xclip");
  if (!xclip) return fail(cat({CLIPBOARD_WRITE_FAILED, xclip.error()}));
  // xclip leaves a process behind that serves the clipboard; its output goes to the null
  // device, so it holds no pipe of ours, and it is never killed. It runs without a keeper, so
  // that it goes on serving once the program has ended.
  const ProcessCommand cmd{*xclip, {"-selection", "clipboard", "-i"}, "", {}};
  Result<std::optional<SandboxedCommand>> sandbox = sandboxed_helper(cmd, true, false);
  if (!sandbox) return fail(cat({CLIPBOARD_WRITE_FAILED, sandbox.error()}));
  SpawnOptions options;
  options.in = StdStream::Pipe;
  options.out = StdStream::Null;
  options.err = StdStream::Null;
  if (*sandbox) options.pass_fds = (*sandbox)->pass_fds;
  Result<ChildProcess> spawned = spawn_child(*sandbox ? (*sandbox)->command : cmd, options);
  if (!spawned) return fail(cat({CLIPBOARD_WRITE_FAILED, spawned.error()}));
  ChildProcess& child = *spawned;
  if (child.stdin_fd < 0) {
    release_to_reaper(std::move(child));
    return fail(std::string(CLIPBOARD_NO_STDIN));
  }

  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(CLIPBOARD_WRITE_TIMEOUT_SECS);
  if (!write_all_until(child.stdin_fd, *text, deadline)) {
    const int err = errno;
    if (err == ETIMEDOUT) {
      kill_process_group(child, SIGKILL);
      release_to_reaper(std::move(child));
      return fail(cat({CLIPBOARD_WRITE_FAILED, CLIPBOARD_HUNG}));
    }
    release_to_reaper(std::move(child));
    return fail(error_text(err));
  }
  child.close_stdin();

  for (;;) {
    Result<std::optional<int>> state = try_wait(child);
    if (!state) break;  // the wait's errors do not undo the copy
    if (state->has_value()) {
      if (**state != 0)
        return fail(cat({CLIPBOARD_WRITE_FAILED, CLIPBOARD_EXIT_CODE, std::to_string(**state)}));
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      // xclip, inside the sandbox or not, shares the group of the child we started; it has
      // left nothing behind to serve the selection yet, as it does so once it exits.
      kill_process_group(child, SIGKILL);
      release_to_reaper(std::move(child));
      return fail(cat({CLIPBOARD_WRITE_FAILED, CLIPBOARD_HUNG}));
    }
    wait_exit_event(child, POLL_INTERVAL_MS);
  }
  wait_until_clipboard_serves(*xclip, *text);
  return cat({CLIPBOARD_COPIED_HEAD, std::to_string(utf8_count(utf8_lossy(*text))),
              CLIPBOARD_COPIED_TAIL});
}

// The capture program writes "<file>.tmp-<its pid>" and renames it when done; one ended at the
// limit leaves that file behind.
void remove_capture_leftovers(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::string dir = path.substr(0, slash);
  const std::string prefix = path.substr(slash + 1) + ".tmp-";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  while (const dirent* e = ::readdir(d))
    if (std::string_view(e->d_name).starts_with(prefix)) ::unlinkat(::dirfd(d), e->d_name, 0);
  ::closedir(d);
}

}  // namespace

ProcessCommand shell_command(std::string_view command_line) {
  return ProcessCommand{"/bin/bash",
                        {"-c", std::string(command_line)},
                        "",
                        {{"BASH_ENV", std::nullopt}, {"ENV", std::nullopt}}};
}

int shell_timeout_secs(const Json& args) {
  const Json* v = arg(args, "timeout_secs");
  if (v == nullptr) return SHELL_TIMEOUT_DEFAULT_SECS;
  std::uint64_t secs;
  if (v->is_number_unsigned()) {
    secs = v->get<std::uint64_t>();
  } else if (v->is_number_integer() && v->get<std::int64_t>() >= 0) {
    secs = static_cast<std::uint64_t>(v->get<std::int64_t>());
  } else {
    return SHELL_TIMEOUT_DEFAULT_SECS;
  }
  if (secs == 0) return 1;
  return secs > static_cast<std::uint64_t>(SHELL_TIMEOUT_MAX_SECS) ? SHELL_TIMEOUT_MAX_SECS
                                                                   : static_cast<int>(secs);
}

std::string screenshot_path() {
  return join_path(data_dir(), "shot-" + std::to_string(::getpid()) + ".png");
}

Result<std::string> run_shell(const Json& args) {
  return run_shell(args, PermissionMode::Ask, false);
}

namespace {

// What the system says of a write that a read-only mount refused (EROFS), of a mount point
// that cannot be removed or renamed (EBUSY), and of a name that may not be made or removed in a
// folder kept as it is (EACCES), in English and in Chinese.
constexpr std::string_view WRITE_REFUSED_MARKS[] = {"Read-only file system",   "只读文件系统",
                                                    "Device or resource busy", "设备或资源忙",
                                                    "Permission denied",       "权限不够"};

// What an unconfirmed command whose write was refused may write, in the words of the result.
// `writable` is what the command was given, as unconfirmed_writable_folders found it.
std::string write_refused_line(const std::string& cwd, const std::vector<std::string>& writable,
                               const std::vector<UnjudgedFolder>& unjudged) {
  const std::string real = real_path(cwd);
  const bool given_up = std::any_of(unjudged.begin(), unjudged.end(),
                                    [&](const UnjudgedFolder& u) { return u.folder == real; });
  const bool writes_cwd = !given_up && !writable.empty() && writable.front() == real &&
                          real != real_path("/tmp") && real != real_path("/var/tmp");
  if (writes_cwd) return cat({SHELL_WRITE_REFUSED_NOTE, WRITES_CWD_HEAD, cwd, WRITES_CWD_TAIL});
  return cat({SHELL_WRITE_REFUSED_NOTE, WRITES_NO_CWD_HEAD, cwd, WRITES_NO_CWD_TAIL});
}

// Why a working folder was given up.
std::string unscanned_line(const UnjudgedFolder& u) {
  std::string why;
  switch (u.why) {
    case ScanShortfall::too_many_folders:
      why = cat(
          {UNSCANNED_TOO_MANY_FOLDERS, std::to_string(MAX_SCANNED_FOLDERS), UNSCANNED_COUNT_TAIL});
      break;
    case ScanShortfall::too_many_repositories:
      why = cat({UNSCANNED_TOO_MANY_REPOSITORIES, std::to_string(MAX_REPOSITORIES),
                 UNSCANNED_COUNT_TAIL});
      break;
    case ScanShortfall::unreadable: why = cat({UNSCANNED_UNREADABLE, u.where}); break;
  }
  return cat({SHELL_SANDBOX_LINE_HEAD, UNSCANNED_HEAD, u.folder, why, UNSCANNED_TAIL});
}

bool write_refused(const ProcessOutcome& r) {
  return contains_any(r.stderr_text, WRITE_REFUSED_MARKS) ||
         contains_any(r.stdout_text, WRITE_REFUSED_MARKS);
}

}  // namespace

std::optional<std::string> shell_sandbox_notice() {
  const Status& available = sandbox_status();
  if (available) return std::nullopt;
  return cat({SANDBOX_UNAVAILABLE_NOTICE, available.error()});
}

std::optional<std::string> shell_sandbox_notice_if_known() {
  if (sandbox_status_if_known() == nullptr) return std::nullopt;
  return shell_sandbox_notice();
}

void prepare_shell_sandbox() {
  remove_sandbox_leftovers();
  probe_sandbox_in_background();
}

Result<std::string> run_shell(const Json& args, PermissionMode mode, bool user_confirmed) {
  const std::string* command = string_arg(args, "command");
  if (command == nullptr) return fail(std::string(MISSING_COMMAND));
  ProcessCommand cmd = shell_command(*command);
  const std::string* cwd = string_arg(args, "cwd");
  cmd.cwd = cwd != nullptr ? resolve_path(*cwd) : home_dir();
  const int limit = shell_timeout_secs(args);

  const bool read_only = permission_mode_row(mode).gate.changes == ModeChanges::Refused;
  std::optional<SandboxedCommand> sandbox;
  std::vector<std::string> writable;  // what an unconfirmed command may write
  if (const Status& available = sandbox_status(); available) {
    SandboxRules rules;
    rules.protected_dir = data_dir();
    rules.hidden = is_secret_data_file_name;
    rules.keeper = helper_program_path(KEEPER_PROGRAM);
    rules.desktop = shell_keeps_desktop(mode, user_confirmed);
    rules.network = !read_only;
    rules.read_only_root = read_only;
    if (shell_writes_limited(mode, user_confirmed)) {
      rules.home = home_dir();
      writable = unconfirmed_writable_folders(cmd.cwd, rules.home, rules.protected_dir);
      rules.writable = writable;
      rules.protected_locations =
          protected_locations(rules.home, env_get("PATH").value_or(std::string()));
    }
    Result<SandboxedCommand> prepared = sandboxed(SANDBOX_PROGRAM, cmd, rules);
    if (!prepared) return fail(cat({RUN_FAILED, prepared.error()}));
    sandbox.emplace(std::move(*prepared));
  } else {
    // A mode that refuses changes promises that nothing changes; without the sandbox only a
    // guess could keep it.
    if (read_only) return fail(cat({PLAN_NEEDS_SANDBOX, available.error()}));
    static std::once_flag traced;
    std::call_once(traced, [&] {
      trace_event("shell_sandbox_unavailable", Json{{"reason", available.error()}});
    });
  }

  // Only the start and the end of the output can reach the answer; the rest is counted.
  RunOptions options;
  options.keep_bytes = SHELL_KEPT_BYTES;
  if (sandbox) options = sandbox->run_options(options);
  Result<ProcessOutcome> r =
      run_with_timeout(sandbox ? sandbox->command : cmd, seconds(limit), options);
  if (!r) return fail(cat({RUN_FAILED, r.error()}));

  std::vector<std::string> parts;
  const std::string_view out = trim(r->stdout_text);
  if (!out.empty()) parts.push_back(truncate_middle(out, SHELL_STDOUT_MAX_CHARS));
  const std::string_view err = trim(r->stderr_text);
  if (!err.empty())
    parts.push_back(cat({STDERR_HEADER, truncate_middle(err, SHELL_STDERR_MAX_CHARS)}));
  if (r->timed_out)
    parts.push_back(cat({TIMEOUT_LINE_HEAD, std::to_string(limit), TIMEOUT_LINE_TAIL}));
  parts.push_back(cat({EXIT_LINE_HEAD, r->exit_code ? std::to_string(*r->exit_code) : "?", "]"}));
  if (sandbox && shell_writes_limited(mode, user_confirmed)) {
    for (const UnjudgedFolder& u : sandbox->unjudged) parts.push_back(unscanned_line(u));
    if (write_refused(*r))
      parts.push_back(write_refused_line(cmd.cwd, writable, sandbox->unjudged));
  }

  std::string answer;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) answer += '\n';
    answer += parts[i];
  }
  return answer;
}

std::optional<int> shell_exit_code(std::string_view result) {
  // The command's own output comes first, so the last such line is the one run_shell wrote.
  std::optional<int> code;
  std::size_t start = 0;
  while (start <= result.size()) {
    const std::size_t end = std::min(result.find('\n', start), result.size());
    std::string_view line = result.substr(start, end - start);
    if (line.starts_with(EXIT_LINE_HEAD) && line.ends_with(']')) {
      line = line.substr(EXIT_LINE_HEAD.size(), line.size() - EXIT_LINE_HEAD.size() - 1);
      int value = 0;
      const auto [at, ec] = std::from_chars(line.data(), line.data() + line.size(), value);
      code = ec == std::errc() && at == line.data() + line.size() ? std::optional<int>(value)
                                                                  : std::nullopt;
    }
    start = end + 1;
  }
  return code;
}

namespace {

// Tesseract's page text made plain: no form feed, no blanks at line ends, at most one empty
// line in a row, none at either end.
std::string tidy_screen_text(std::string_view raw) {
  std::string out;
  int empty_lines = 0;
  std::size_t start = 0;
  while (start <= raw.size()) {
    std::size_t end = raw.find('\n', start);
    if (end == std::string_view::npos) end = raw.size();
    std::string line(raw.substr(start, end - start));
    std::erase(line, '\f');
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r'))
      line.pop_back();
    if (line.empty()) {
      ++empty_lines;
    } else {
      if (!out.empty()) out += empty_lines > 0 ? "\n\n" : "\n";
      out += line;
      empty_lines = 0;
    }
    start = end + 1;
  }
  return out;
}

// The text on the captured screen, or a line in parentheses saying why there is none. Tesseract
// runs as a child with a time limit, so a slow recognition can be ended; one thread only,
// because its OpenMP threads spin and, on a busy machine, take many times longer.
std::string screen_text(const std::string& image) {
  Result<std::string> tesseract = system_program(OCR_PROGRAM);
  if (!tesseract) return std::string(SCREENSHOT_NO_OCR);
  const ProcessCommand cmd{
      *tesseract,
      {image, "stdout", "-l", std::string(OCR_LANGUAGES), "-c", "preserve_interword_spaces=1"},
      "",
      {{"OMP_THREAD_LIMIT", "1"}}};
  // Reading an image needs neither the desktop nor the network.
  Result<ProcessOutcome> r = run_helper(cmd, SCREEN_TEXT_TIMEOUT_SECS, false);
  if (!r) return cat({SCREENSHOT_OCR_FAILED, r.error(), ")"});
  if (r->timed_out)
    return cat({SCREENSHOT_OCR_TIMED_OUT_HEAD, std::to_string(SCREEN_TEXT_TIMEOUT_SECS),
                SCREENSHOT_OCR_TIMED_OUT_TAIL});
  if (r->exit_code.value_or(1) != 0) {
    // Its last line names the reason (a missing language pack, an unreadable image).
    const std::string err = trimmed(r->stderr_text);
    const std::size_t nl = err.rfind('\n');
    return cat({SCREENSHOT_OCR_FAILED, nl == std::string::npos ? err : err.substr(nl + 1), ")"});
  }
  const std::string text = tidy_screen_text(r->stdout_text);
  if (text.empty()) return std::string(SCREENSHOT_NO_TEXT);
  return cat({SCREENSHOT_TEXT_HEADER, truncate_middle(text, SCREEN_TEXT_MAX_CHARS)});
}

}  // namespace

Result<std::string> screenshot(const Json&) {
  const std::string path = screenshot_path();
  (void)make_dirs(path.substr(0, path.rfind('/')));
  // A file left by an earlier screenshot must not pass for this one.
  if (Status s = remove_file(path); !s) return fail(cat({SCREENSHOT_FAILED, s.error()}));

  const ProcessCommand cmd{helper_program_path(SCREENSHOT_PROGRAM), {path}, "", {}};
  Result<ProcessOutcome> r = run_with_timeout(cmd, seconds(SCREENSHOT_TIMEOUT_SECS));
  if (!r) return fail(cat({SCREENSHOT_FAILED, r.error()}));
  if (r->timed_out) remove_capture_leftovers(path);
  if (path_exists(path)) return cat({SCREENSHOT_SAVED, path, "\n", screen_text(path)});
  // The capture program names its reason (no display, an X error) on standard error.
  const std::string reason = trimmed(r->stderr_text);
  if (r->exit_code.value_or(0) != 0 && !reason.empty())
    return fail(cat({SCREENSHOT_FAILED, reason}));
  return fail(std::string(SCREENSHOT_NO_FILE));
}

Result<std::string> clipboard(const Json& args) {
  const std::string* action = string_arg(args, "action");
  if (action != nullptr && *action == "write") return clipboard_write(args);
  return clipboard_read();
}

std::optional<std::string> user_only_desktop_entry(std::string_view target) {
  const std::string t = trimmed(target);
  if (t.starts_with("http://") || t.starts_with("https://") || path_exists(resolve_path(t)))
    return std::nullopt;
  return choose_desktop_entry(unquoted_target(t), false).user_only;
}

Result<std::string> open_target(const Json& args, bool user_consented) {
  const std::string* target = string_arg(args, "target");
  if (target == nullptr) return fail(std::string(MISSING_TARGET));
  const std::string t = trimmed(*target);

  // Arguments go to the opener as a vector, so nothing needs quoting. A bare name is never
  // run from PATH: only a program with a desktop entry starts by name, and that entry is
  // launched by its path, so that no other file of the same name can stand in for it. A
  // .desktop file named by its path is a file like any other: the opener shows it.
  std::string_view opener = "xdg-open";
  std::vector<std::string> opener_args;
  if (t.starts_with("http://") || t.starts_with("https://")) {
    opener_args = {t};
  } else if (const std::string resolved = resolve_path(t); path_exists(resolved)) {
    opener_args = {resolved};
  } else {
    const std::string unquoted = unquoted_target(t);
    // The openers take no "--": a leading '-' would be read as one of their options.
    if (unquoted.starts_with('-'))
      return fail(cat({OPEN_FAILED_HEAD, t, OPEN_FAILED_MID, OPEN_OPTION_REFUSED}));
    const EntryChoice entry = choose_desktop_entry(unquoted, user_consented);
    if (entry.user_only)
      return fail(cat({OPEN_USER_ENTRY_REFUSED_HEAD, unquoted, OPEN_USER_ENTRY_REFUSED_MID,
                       *entry.user_only, OPEN_USER_ENTRY_REFUSED_TAIL}));
    if (entry.launch) {
      opener = "gio";
      opener_args = {"launch", *entry.launch};
    } else {
      opener_args = {unquoted};
    }
  }
  Result<std::string> program = system_program(opener);
  if (!program) return fail(cat({OPEN_START_FAILED, program.error()}));

  // The opener starts the user's applications, which need the user's whole session: it runs
  // outside the sandbox, in a session of its own, and is left running when it has not ended
  // by the limit (it may be the viewer itself).
  RunOptions options;
  options.new_session = true;
  options.leave_running_at_limit = true;
  Result<ProcessOutcome> r =
      run_with_timeout(ProcessCommand{*program, std::move(opener_args), "", {}},
                       seconds(OPEN_TIMEOUT_SECS), options);
  if (!r) return fail(cat({OPEN_START_FAILED, r.error()}));
  if (!r->exit_code || *r->exit_code == 0) return cat({OPENED, t});
  return fail(cat({OPEN_FAILED_HEAD, t, OPEN_FAILED_MID, trimmed(r->stderr_text)}));
}

Result<std::string> run_applescript(const Json& args) {
  if (string_arg(args, "script") != nullptr) return fail(std::string(APPLESCRIPT_UNSUPPORTED));
  return fail(std::string(MISSING_SCRIPT));
}

}  // namespace pv
