#pragma once
// The operating-system sandbox of shell commands and MCP servers (bubblewrap). Always: a user
// namespace of its own; one folder read-only, as it was when the command started, with some of
// its entries shown as empty files; every folder above it a mount point, so that it cannot be
// moved away. Asked for: a PID namespace whose first process is our keeper (which ends every
// process of the command at the limit, and with the program), an IPC namespace and a session
// of its own; no desktop session (no Unix-domain sockets, the runtime folder and the X and
// D-Bus sockets hidden, their variables removed); no network; the whole file system read-only
// with a private scratch folder as TMPDIR. Whatever bubblewrap reads comes from descriptors
// opened here, never from a path that a command could change. A write that the sandbox stops
// fails with the system's own error (EROFS), inside the command.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "platform/process.hpp"
#include "platform/protected_paths.hpp"
#include "platform/sandbox_layout.hpp"

namespace pv {

// Debian's bubblewrap, by fixed path: a program found through PATH could be one a command wrote.
inline constexpr const char* SANDBOX_PROGRAM = "/usr/bin/bwrap";

// The keeper program, found with helper_program_path.
inline constexpr std::string_view KEEPER_PROGRAM = "pivora-keeper";
// Its option naming the descriptor of its Landlock rules: one folder a line, below which names
// may be made and removed; nowhere else.
inline constexpr std::string_view KEEPER_LANDLOCK_OPTION = "--landlock";
// Its option naming the descriptor of the mounts it makes before the command starts: "w PATH"
// (writable), "p PATH" (bound onto itself, so that it cannot be moved or removed) or "r PATH"
// (read-only), a line each, shallowest first.
inline constexpr std::string_view KEEPER_MOUNTS_OPTION = "--mounts";

// The variables of the user's desktop session, removed for a command without it.
inline constexpr std::string_view SESSION_VARIABLES[] = {
    "DISPLAY",       "WAYLAND_DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS",
    "SSH_AUTH_SOCK", "GPG_AGENT_INFO"};

// The folder the private scratch folder of a read-only file system is mounted on (TMPDIR).
inline constexpr const char* SANDBOX_SCRATCH_DIR = "/dev/shm";

struct SandboxRules {
  std::string protected_dir;  // read-only inside; empty: none
  // Which entries of protected_dir are shown as an empty file, by name.
  std::function<bool(std::string_view)> hidden;
  // The keeper's path: the command runs under it in PID, IPC namespaces and a session of its
  // own, and ends with the program. Empty: none of these.
  std::string keeper;
  bool desktop = true;          // false: without the user's desktop session
  bool network = true;          // false: a network namespace of its own (loopback only)
  bool read_only_root = false;  // the whole file system read-only
  // Without read_only_root and when not empty: only these folders (absolute) and what lies
  // below them are writable, the rest of the file system is read-only and has only the basic
  // devices. Inside them the protected locations stay read-only, the repositories' git folders
  // and hooks folders too (sandbox_layout.hpp), one that is missing cannot be made, and no
  // folder above one can be moved or removed. The home folder is never writable as a whole:
  // where a writable folder holds it, it is read-only there but for a writable folder below it.
  std::vector<std::string> writable;
  std::string home;
  std::vector<ProtectedLocation> protected_locations;
  // Without a keeper: a PID namespace of its own all the same, so that whatever the command
  // leaves behind, however it detached, ends with it.
  bool own_pids = false;
  // When not -1: the command's standard output is this descriptor (a pipe's write end) rather
  // than bubblewrap's own, which bubblewrap keeps open while the command runs; so the pipe
  // ends when the command and what it started close it. Taken over by sandboxed (closed with
  // the SandboxedCommand, also when it fails).
  int output_fd = -1;
};

// The folders a command may write that the user did not confirm: its working folder and what
// lies below when that is a folder below the home folder with no hidden folder on the way, or
// a folder outside it that the user owns and that is neither a folder of the system (/etc,
// /usr, /opt, /home, ...; /var/tmp excepted) nor the data folder or one below it; then /tmp and
// /var/tmp (unless one is the home folder). The home folder itself, a folder above it or a
// hidden one gives nothing of itself. Real paths, the working folder first (its repositories
// are looked for first), one may lie inside another.
std::vector<std::string> unconfirmed_writable_folders(const std::string& cwd,
                                                      const std::string& home,
                                                      const std::string& data);

// Whether a sandbox can be set up here: the error text of a trial run of `program` with the
// strictest rules when it cannot (bubblewrap missing, no user namespaces).
Status probe_sandbox(const std::string& program);

// probe_sandbox(SANDBOX_PROGRAM), asked once per process.
const Status& sandbox_status();

// Starts the probe on a thread of its own, so that a later sandbox_status() seldom waits.
void probe_sandbox_in_background();

// sandbox_status() once known; nullptr while the probe still runs.
const Status* sandbox_status_if_known();

// A command prepared to run inside the sandbox, with the descriptors it needs: pass_fds go to
// the child as 3, 4, ... (RunOptions::pass_fds, SpawnOptions::pass_fds); with a keeper the two
// ends of its channels for RunOptions. All are closed with the object.
class SandboxedCommand {
 public:
  SandboxedCommand() = default;
  SandboxedCommand(SandboxedCommand&& other) noexcept;
  SandboxedCommand& operator=(SandboxedCommand&&) = delete;
  ~SandboxedCommand();

  ProcessCommand command;
  std::vector<int> pass_fds;
  // Writable folders given up because their scan could not finish.
  std::vector<UnjudgedFolder> unjudged;
  int exit_report_fd = -1;
  int end_request_fd = -1;

  // The options of run_with_timeout for this command.
  RunOptions run_options(RunOptions base = {}) const;
};

Result<SandboxedCommand> sandboxed(const std::string& program, const ProcessCommand& cmd,
                                   const SandboxRules& rules);

// Removes the folders "pivora-sandbox-*" that runs of older versions left in the temporary
// folder. Only what they held is removed; anything else keeps its folder.
void remove_sandbox_leftovers();

}  // namespace pv
