#include "platform/sandbox.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <mutex>

#include "base/os_error.hpp"
#include "base/unicode.hpp"

namespace pv {
namespace {

// Root keeps its capabilities inside the sandbox; these would undo its mounts (umount, a
// mount namespace entered anew, a chroot into another process's root, a file opened by its
// handle past every mount).
constexpr const char* ROOT_DROPPED_CAPS[] = {"CAP_SYS_ADMIN", "CAP_SYS_PTRACE", "CAP_SYS_CHROOT",
                                             "CAP_DAC_READ_SEARCH"};

// Another user runs the sandbox in a user namespace of its own, which keeps it out of the
// /proc/<pid>/root of processes outside; root needs one asked for, and loses the capabilities
// that would undo the mounts.
void add_root_rules(std::vector<std::string>& args) {
  if (::geteuid() != 0) return;
  args.insert(args.end(), {"--unshare-user", "--uid", "0", "--gid", "0"});
  for (const char* cap : ROOT_DROPPED_CAPS) {
    args.emplace_back("--cap-drop");
    args.emplace_back(cap);
  }
}

std::string temp_root() {
  const char* t = std::getenv("TMPDIR");
  return t != nullptr && *t == '/' ? std::string(t) : std::string("/tmp");
}

std::string real_path(const std::string& path) {
  char* r = ::realpath(path.c_str(), nullptr);
  if (r == nullptr) return {};
  std::string out(r);
  std::free(r);
  return out;
}

// The target of a symbolic link; empty for anything else.
std::string link_target(const std::string& path) {
  std::string buf(4096, '\0');
  const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) return {};
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

}  // namespace

Status probe_sandbox(const std::string& program) {
  std::vector<std::string> args = {"--ro-bind", "/", "/", "--dev", "/dev", "--tmpfs", "/tmp"};
  add_root_rules(args);
  args.insert(args.end(), {"--", "/bin/true"});
  Result<ProcessOutcome> r =
      run_with_timeout(ProcessCommand{program, args, "/", {}}, std::chrono::seconds(10));
  if (!r) return fail(r.error());
  if (r->exit_code == 0) return {};
  const std::string_view reason = trim(r->stderr_text);
  if (!reason.empty()) return fail(std::string(reason));
  return fail("exit " + (r->exit_code ? std::to_string(*r->exit_code) : std::string("?")));
}

const Status& sandbox_status() {
  static std::once_flag once;
  static Status status;
  std::call_once(once, [] { status = probe_sandbox(SANDBOX_PROGRAM); });
  return status;
}

SandboxedCommand::SandboxedCommand(SandboxedCommand&& other) noexcept
    : command(std::move(other.command)), scratch_(std::move(other.scratch_)) {
  other.scratch_.clear();
}

SandboxedCommand::~SandboxedCommand() {
  if (scratch_.empty()) return;
  ::unlink((scratch_ + "/empty").c_str());
  ::rmdir((scratch_ + "/tmp").c_str());
  ::rmdir(scratch_.c_str());
}

Result<SandboxedCommand> sandboxed(const std::string& program, const ProcessCommand& cmd,
                                   const SandboxRules& rules) {
  SandboxedCommand out;
  // A folder of this run: the empty file shown in place of hidden files, and the mount point
  // of the private scratch folder.
  std::string dir = temp_root() + "/pivora-sandbox-XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) return fail(last_error_text());
  out.scratch_ = dir;
  const std::string empty = dir + "/empty";
  const int fd = ::open(empty.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0444);
  if (fd < 0) return fail(last_error_text());
  ::close(fd);
  const std::string scratch = dir + "/tmp";

  std::vector<std::string> args;
  if (rules.read_only_root) {
    if (::mkdir(scratch.c_str(), 0700) != 0) return fail(last_error_text());
    args = {"--ro-bind", "/", "/", "--dev", "/dev", "--tmpfs", scratch};
  } else {
    args = {"--dev-bind", "/", "/"};
  }
  // The real path: the command may reach the folder through any link, and all lead here.
  const std::string protected_dir =
      rules.protected_dir.empty() ? std::string() : real_path(rules.protected_dir);
  if (!protected_dir.empty()) {
    // The folder's entries as they are now, each read-only, over an empty folder: a file the
    // program writes later (a key saved while a command runs, by a rename over the old file)
    // never shows inside, nor does the temporary file of such a save.
    args.insert(args.end(), {"--tmpfs", protected_dir});
    if (DIR* d = ::opendir(protected_dir.c_str())) {
      while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        const std::string path = protected_dir + "/" + name;
        bool hidden = false;
        // A save's temporary file is the name with a dot before it.
        const std::string_view bare =
            name.starts_with('.') ? std::string_view(name).substr(1) : std::string_view(name);
        for (const std::string& h : rules.hidden_names) hidden = hidden || bare.starts_with(h);
        if (hidden) {
          args.insert(args.end(), {"--ro-bind", empty, path});
        } else if (std::string target = link_target(path); !target.empty()) {
          args.insert(args.end(), {"--symlink", target, path});
        } else {
          args.insert(args.end(), {"--ro-bind", path, path});
        }
      }
      ::closedir(d);
    }
    args.insert(args.end(), {"--remount-ro", protected_dir});
  }
  add_root_rules(args);
  args.emplace_back("--");
  args.push_back(cmd.program);
  args.insert(args.end(), cmd.args.begin(), cmd.args.end());

  out.command = ProcessCommand{program, std::move(args), cmd.cwd, cmd.env};
  if (rules.read_only_root) out.command.env.emplace_back("TMPDIR", scratch);
  return out;
}

}  // namespace pv
