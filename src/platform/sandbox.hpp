#pragma once
// The operating-system sandbox of shell commands (bubblewrap): the command sees the file system,
// network and environment as they are, except that one folder is read-only, as it was when the
// command started, with some of its files hidden behind an empty file, and, when asked, the whole
// file system is read-only with a private scratch folder as TMPDIR. A write that the sandbox stops
// fails with the system's own error (EROFS), inside the command.

#include <string>
#include <vector>

#include "base/result.hpp"
#include "platform/process.hpp"

namespace pv {

// Debian's bubblewrap, by fixed path: a program found through PATH could be one a command wrote.
inline constexpr const char* SANDBOX_PROGRAM = "/usr/bin/bwrap";

struct SandboxRules {
  std::string protected_dir;              // read-only inside; empty: none
  // Entries of protected_dir whose names begin with one of these, with or without a leading dot
  // (so also the temporary files of a save, ".config.json.*.tmp"), are shown as an empty file.
  std::vector<std::string> hidden_names;
  bool read_only_root = false;            // the whole file system read-only
};

// Whether a sandbox can be set up here: the error text of a trial run of `program` with the
// strictest rules when it cannot (bubblewrap missing, no user namespaces).
Status probe_sandbox(const std::string& program);

// probe_sandbox(SANDBOX_PROGRAM), asked once per process.
const Status& sandbox_status();

// A command that runs inside the sandbox. The private scratch folder of read_only_root is made
// here and removed by the returned guard's destructor; a command whose preparation fails
// gives the error text.
class SandboxedCommand {
 public:
  SandboxedCommand() = default;
  SandboxedCommand(SandboxedCommand&& other) noexcept;
  SandboxedCommand& operator=(SandboxedCommand&&) = delete;
  ~SandboxedCommand();

  ProcessCommand command;

 private:
  friend Result<SandboxedCommand> sandboxed(const std::string& program, const ProcessCommand& cmd,
                                            const SandboxRules& rules);
  std::string scratch_;
};

Result<SandboxedCommand> sandboxed(const std::string& program, const ProcessCommand& cmd,
                                   const SandboxRules& rules);

}  // namespace pv
