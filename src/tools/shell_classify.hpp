#pragma once
// Judges a shell command line without running it, for the permission gate: read-only (a
// whitelist: every simple command is a known reader), changing (a blacklist: some simple
// command is a known writer or a recursive/forced removal) and catastrophic (a few commands
// that can wipe a system or a disk). These are heuristics on the text the model wrote; the
// two lists are not complements, so a command in neither (python, cp) is neither.
//
// The judgements look through what bash would run: quotes, backslashes and $'...' escapes are
// removed from words, redirections and grouping are set aside, wrappers (env, nohup, nice,
// time, timeout, xargs, setsid, stdbuf, command, exec, ionice, flock, chroot, busybox,
// builtin) are judged by the command they start, and the text given to `bash -c`, `sh -c`,
// `dash -c`, `zsh -c`, `flock -c`, `eval` or `env -S` is judged as a command line of its own,
// and so is the body of a shell function definition (`NAME() ( BODY )`, `NAME() { ...; }`).
// Assignments that make a reader load code or run programs (LD_*, GIT_*, PATH, BASH_ENV, ENV,
// PS4, *EDITOR, ...), a shell's --rcfile or --init-file, and xargs feeding a reader whose
// options can write make a command not read-only. Options of some readers that write, delete
// or run commands (find -delete, sort -o, curl -d, rg --pre, git branch -d, ...), a new branch
// or tag (git branch NAME, git tag NAME) and flock's lock file make a command neither
// read-only nor harmless.

#include <string>
#include <string_view>
#include <vector>

namespace pv {

// The simple commands of a command line, trimmed, empty ones dropped. "&&" and "||" are
// replaced by ';' first; the line splits at every ';', '|' (but the one of ">|") and line feed
// (quotes or not), and at every '&' outside single and double quotes that is not part of "&&",
// ">&", "&>", "<&" or "|&" (bash runs a background job there and goes on).
std::vector<std::string> split_command_segments(std::string_view command);

// The command word of a segment's words without its folder part: the first word that is not
// an assignment (contains '=' and does not begin with '/' or '='), cut after its last '/';
// empty when every word is an assignment.
std::string command_name(const std::vector<std::string>& words);

// Every word of a command line as bash would pass it on (quotes and backslashes removed),
// across all its simple commands, redirection targets included; operators left out.
std::vector<std::string> command_line_words(std::string_view command);

// The words of each simple command the line runs, as command_line_words gives them, after its
// wrappers (and one sudo with its options); the text given to a shell, eval or env -S counts
// as a line of its own.
std::vector<std::vector<std::string>> simple_commands(std::string_view command);

// True only when every simple command of the line is a known reader.
bool is_read_only_command(std::string_view command);

// True when some simple command is a known changing command or a destructive removal, or
// redirects output into a file other than /dev/null.
bool command_may_write(std::string_view command);

// The commands find runs on what it finds (-exec, -execdir, -ok, -okdir), each up to its ";"
// or "{} +", from the words after find's name; `other` is set by an action that deletes or
// writes a file.
std::vector<std::vector<std::string>> find_exec_commands(const std::vector<std::string>& args,
                                                         bool* other = nullptr);

// rm with a recursive or force flag, or rmdir.
bool is_destructive_segment(std::string_view segment);

// True for a removal of the root, the home folder (in any spelling) or a folder above it, or
// a system folder (also find ... -delete), a write onto a block device (dd, a redirection,
// mkfs), halt, reboot, shutdown, disk erasure and a shell that reads its script from
// standard input. Reads HOME.
bool is_catastrophic_command(std::string_view command);

}  // namespace pv
