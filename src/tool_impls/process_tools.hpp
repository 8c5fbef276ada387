#pragma once
// The tools that act through other programs of the system: the shell, the screenshot, the
// clipboard, the opener of files, folders, programs and web addresses, and the AppleScript tool
// that this platform does not offer. Each body takes the call's arguments object and gives a
// success text or a failure text; each blocks its thread for at most its time limit.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"
#include "platform/process.hpp"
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

// The files of the data folder that shell commands never see: the key and the MCP servers'
// tokens.
inline constexpr std::string_view SANDBOX_HIDDEN_FILES[] = {"config.json", "mcp.json"};

// The name of the capture program, found with helper_program_path.
inline constexpr std::string_view SCREENSHOT_PROGRAM = "pivora-screenshot";
// The text recogniser the screenshot runs on its image (Tesseract), and its languages.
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

// Runs the command in the shell sandbox: the data folder read-only with config.json and
// mcp.json hidden, in plan mode the whole file system read-only. Where the sandbox cannot start
// the command runs without it, and the trace says so once per program run.
Result<std::string> run_shell(const Json& args, PermissionMode mode);
Result<std::string> run_shell(const Json& args);  // in ask mode
Result<std::string> screenshot(const Json& args);
Result<std::string> clipboard(const Json& args);
Result<std::string> open_target(const Json& args);
Result<std::string> run_applescript(const Json& args);

}  // namespace pv
