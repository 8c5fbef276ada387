#pragma once
// The tools that act through other programs of the system: the shell, the screenshot, the
// clipboard, the opener of files, folders, programs and web addresses, and the AppleScript tool
// that this platform does not offer. Each body takes the call's arguments object and gives a
// success text or a failure text; each blocks its thread for at most its time limit.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"
#include "platform/process.hpp"
#include "platform/sandbox.hpp"
#include "store/permission_mode.hpp"

namespace pv {

inline constexpr int SHELL_TIMEOUT_MAX_SECS = 600;
inline constexpr int SHELL_TIMEOUT_DEFAULT_SECS = 60;
inline constexpr int SCREENSHOT_TIMEOUT_SECS = 15;
// Reading the text of a full screen takes a few seconds of one core; a loaded machine is given
// room before the screenshot answers without its text.
inline constexpr int SCREEN_TEXT_TIMEOUT_SECS = 60;
inline constexpr std::size_t SCREEN_TEXT_MAX_CHARS = 20000;
inline constexpr int CLIPBOARD_READ_TIMEOUT_SECS = 5;
inline constexpr int CLIPBOARD_WRITE_TIMEOUT_SECS = 5;
inline constexpr int OPEN_TIMEOUT_SECS = 10;

inline constexpr std::size_t SHELL_STDOUT_MAX_CHARS = 30000;
inline constexpr std::size_t SHELL_STDERR_MAX_CHARS = 8000;
inline constexpr std::size_t CLIPBOARD_READ_MAX_CHARS = 10000;

// Of each stream of a shell command this many bytes from the start and from the end are kept:
// a character takes at most 4 bytes, so the cut of the longer budget always finds enough.
inline constexpr std::size_t SHELL_KEPT_BYTES = 4 * SHELL_STDOUT_MAX_CHARS;

// The name of the capture program, found with helper_program_path.
inline constexpr std::string_view SCREENSHOT_PROGRAM = "pivora-screenshot";
// The text recogniser the screenshot runs on its image (Tesseract, a program of the system),
// and its languages.
inline constexpr std::string_view OCR_PROGRAM = "tesseract";
inline constexpr std::string_view OCR_LANGUAGES = "chi_sim+eng";

// One shell command line as a prepared command: /bin/bash -c with BASH_ENV and ENV removed, so
// that no start-up file of the user's runs first.
ProcessCommand shell_command(std::string_view command_line);

// run_shell's time limit in seconds: "timeout_secs" when it is a non-negative integer (0 counts
// as 1, above 600 as 600), else 60.
int shell_timeout_secs(const Json& args);

// The one screenshot file of this program run, in the data folder.
std::string screenshot_path();

// Runs the command in the shell sandbox: the data folder read-only with every secret file and
// copy of one hidden, in a PID namespace that ends with the limit and with the program. A
// command the user did not confirm (every one in plan mode, the unconfirmed ones in ask and
// accept-edits mode) runs without the desktop session; in plan mode the whole file system is
// read-only and there is no network. Where the sandbox cannot start, plan mode refuses to run
// the command and the other modes run it without the sandbox (the trace says so once per
// program run).
Result<std::string> run_shell(const Json& args, PermissionMode mode, bool user_confirmed = false);
Result<std::string> run_shell(const Json& args);  // in ask mode, unconfirmed

// The exit code that a run_shell result reports on its last "[exit=N]" line; nothing when it
// reports none (a command killed at its limit reports "?").
std::optional<int> shell_exit_code(std::string_view result);

// Whether a command runs with the user's desktop session.
bool shell_keeps_desktop(PermissionMode mode, bool user_confirmed);

// Whether a command may write only its working folder, /tmp and /var/tmp, with the protected
// locations read-only there too: one the user did not confirm in ask and accept-edits mode.
bool shell_writes_limited(PermissionMode mode, bool user_confirmed);

// The sandbox lines of such a command's result: when a write of it was refused, what it may
// write (its working folder when that is one it may write, else why not); when its working
// folder was given up because its repositories could not all be found, why. Each begins with
// the head.
inline constexpr std::string_view SHELL_SANDBOX_LINE_HEAD = "[沙箱] ";
inline constexpr std::string_view SHELL_WRITE_REFUSED_NOTE = "[沙箱] 这条命令未经用户确认,";

// Where the shell sandbox cannot start, the notice that says so (for the chat and the
// settings); nullopt when it works. Asks the probe (and may wait for it).
std::optional<std::string> shell_sandbox_notice();
// The same without waiting: nullopt also while the probe still runs.
std::optional<std::string> shell_sandbox_notice_if_known();

// For start-up: removes what sandboxes of dead runs left and starts the sandbox probe.
void prepare_shell_sandbox();
Result<std::string> screenshot(const Json& args);
Result<std::string> clipboard(const Json& args);

// Opens a web address, a file or folder, or an application by the name of its desktop entry,
// through the system's opener (never a program found through PATH). Only the system's desktop
// entries are launched, unless the user consented to the call (user_consented): an entry that
// only the user's own folders hold (~/.local/share/applications and the like, where any
// program of the user's may write one) is then refused.
Result<std::string> open_target(const Json& args, bool user_consented);

// Whether the user stands behind a call: confirmed it, or chose a mode that runs every call
// unasked (auto, bypass). Never in plan mode.
bool call_consented(PermissionMode mode, bool user_confirmed);

// The path of the desktop entry that open_target of `target` would find only in the user's own
// folders (so that it needs the user's confirmation); nullopt for every other target.
std::optional<std::string> user_only_desktop_entry(std::string_view target);

Result<std::string> run_applescript(const Json& args);

}  // namespace pv
