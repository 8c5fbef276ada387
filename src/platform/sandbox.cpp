#include "platform/sandbox.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/landlock.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

#include "base/os_error.hpp"
#include "base/unicode.hpp"

namespace pv {
namespace {

// Root keeps its capabilities inside the sandbox; these would undo its mounts (umount, a
// mount namespace entered anew, a chroot into another process's root, a file opened by its
// handle past every mount).
constexpr const char* ROOT_DROPPED_CAPS[] = {"CAP_SYS_ADMIN", "CAP_SYS_PTRACE", "CAP_SYS_CHROOT",
                                             "CAP_DAC_READ_SEARCH"};

// A user namespace of its own, asked for (a set-user-ID bubblewrap would not make one by
// itself), keeps the sandbox out of the /proc/<pid> of processes outside. Root stays root in
// it, without the capabilities that would undo the mounts.
void add_user_rules(std::vector<std::string>& args) {
  args.emplace_back("--unshare-user");
  if (::geteuid() != 0) return;
  args.insert(args.end(), {"--uid", "0", "--gid", "0"});
  for (const char* cap : ROOT_DROPPED_CAPS) {
    args.emplace_back("--cap-drop");
    args.emplace_back(cap);
  }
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

bool is_dir(const std::string& path, bool follow) {
  struct stat st {};
  const int r = follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  return r == 0 && S_ISDIR(st.st_mode);
}

// The socket filter of a command without the desktop session, as a BPF program: socket() of
// the Unix domain fails with EACCES (abstract sockets too, which no file hides), and so does
// io_uring, which could make a socket past the filter. The kernel reads the domain as an int:
// only its low 32 bits are compared, or a value with high bits set would pass.
Result<std::string> socket_filter_bpf() {
  scmp_filter_ctx ctx = ::seccomp_init(SCMP_ACT_ALLOW);
  if (ctx == nullptr) return fail(std::string("seccomp_init"));
  int rc = ::seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EACCES), SCMP_SYS(socket), 1,
                              SCMP_A0(SCMP_CMP_MASKED_EQ, 0xffffffffu, AF_UNIX));
  for (const int call :
       {SCMP_SYS(io_uring_setup), SCMP_SYS(io_uring_enter), SCMP_SYS(io_uring_register)})
    if (rc == 0) rc = ::seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EACCES), call, 0);
  std::string bpf;
  if (rc == 0) {
    const int fd = ::memfd_create("pivora-seccomp", MFD_CLOEXEC);
    rc = fd < 0 ? -errno : ::seccomp_export_bpf(ctx, fd);
    if (rc == 0) {
      const off_t size = ::lseek(fd, 0, SEEK_END);
      bpf.resize(size > 0 ? static_cast<std::size_t>(size) : 0);
      if (size <= 0 || ::pread(fd, bpf.data(), bpf.size(), 0) != size) rc = -EIO;
    }
    if (fd >= 0) ::close(fd);
  }
  ::seccomp_release(ctx);
  if (rc != 0) return fail("seccomp: " + error_text(-rc));
  return bpf;
}

const Result<std::string>& cached_socket_filter() {
  static const Result<std::string> bpf = socket_filter_bpf();
  return bpf;
}

// A descriptor of ours holding `data` from its start: what bubblewrap reads for a file it
// makes or a filter it loads.
Result<int> data_fd(std::string_view data) {
  const int fd = ::memfd_create("pivora-sandbox", MFD_CLOEXEC);
  if (fd < 0) return fail(last_error_text());
  if (!data.empty() &&
      ::pwrite(fd, data.data(), data.size(), 0) != static_cast<ssize_t>(data.size())) {
    const std::string e = last_error_text();
    ::close(fd);
    return fail(e);
  }
  return fd;
}

class ArgsBuilder {
 public:
  explicit ArgsBuilder(SandboxedCommand& out) : out_(out) {}

  // The number the descriptor will have in the child.
  std::string pass(int fd) {
    out_.pass_fds.push_back(fd);
    return std::to_string(2 + out_.pass_fds.size());
  }

  Status add_data(const char* option, std::string_view data, const std::string& dest,
                  const char* perms = nullptr) {
    Result<int> fd = data_fd(data);
    if (!fd) return std::move(fd).take_error();
    if (perms != nullptr) args.insert(args.end(), {"--perms", perms});
    args.insert(args.end(), {option, pass(*fd), dest});
    return {};
  }

  std::vector<std::string> args;

 private:
  SandboxedCommand& out_;
};

// Folders of the desktop session that a command without it must not reach.
Status hide_desktop(ArgsBuilder& b, ProcessCommand& cmd) {
  for (const std::string_view v : SESSION_VARIABLES)
    cmd.env.emplace_back(std::string(v), std::nullopt);
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR");
      runtime != nullptr && *runtime == '/' && is_dir(runtime, true)) {
    const std::string dir = real_path(runtime);
    if (!dir.empty() && dir != "/") b.args.insert(b.args.end(), {"--tmpfs", dir});
  }
  if (is_dir("/tmp/.X11-unix", false)) b.args.insert(b.args.end(), {"--tmpfs", "/tmp/.X11-unix"});
  if (DIR* d = ::opendir("/tmp")) {
    while (const dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (!name.starts_with("dbus-")) continue;
      const std::string path = "/tmp/" + name;
      struct stat st {};
      // A plain file is no bus (bubblewrap leaves an empty one where a socket went away while a
      // sandbox was made): hiding it would cost every later command a mount.
      if (::lstat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) continue;
      if (S_ISDIR(st.st_mode)) {
        b.args.insert(b.args.end(), {"--tmpfs", path});
      } else if (Status s = b.add_data("--ro-bind-data", "", path); !s) {
        ::closedir(d);
        return s;
      }
    }
    ::closedir(d);
  }
  const Result<std::string>& bpf = cached_socket_filter();
  if (!bpf) return fail(bpf.error());
  Result<int> fd = data_fd(*bpf);
  if (!fd) return std::move(fd).take_error();
  b.args.insert(b.args.end(), {"--seccomp", b.pass(*fd)});
  return {};
}

// The protected folder's entries as they are now, each read-only, over an empty folder: a file
// the program writes later (a key saved while a command runs, by a rename over the old file)
// never shows inside, nor does the temporary file of such a save. The hidden ones are empty
// files made from descriptors of ours.
Status protect_dir(ArgsBuilder& b, const std::string& dir, const SandboxRules& rules) {
  // A hidden entry that is a link (a key file kept with the user's dotfiles) hides its target
  // too, wherever that lies.
  std::vector<std::string> targets;
  if (DIR* d = ::opendir(dir.c_str()); d != nullptr && rules.hidden) {
    while (const dirent* e = ::readdir(d)) {
      if (!rules.hidden(e->d_name) || link_target(dir + "/" + e->d_name).empty()) continue;
      const std::string target = real_path(dir + "/" + e->d_name);
      struct stat st {};
      if (!target.empty() && ::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        targets.push_back(target);
    }
    ::closedir(d);
  }
  b.args.insert(b.args.end(), {"--tmpfs", dir});
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      const std::string path = dir + "/" + name;
      const bool a_target = !targets.empty() && std::find(targets.begin(), targets.end(),
                                                          real_path(path)) != targets.end();
      if ((rules.hidden && rules.hidden(name)) || a_target) {
        if (Status s = b.add_data("--file", "", path, "0444"); !s) {
          ::closedir(d);
          return s;
        }
      } else if (std::string target = link_target(path); !target.empty()) {
        b.args.insert(b.args.end(), {"--symlink", target, path});
      } else {
        // "-try": a save renames its temporary file away, perhaps between this listing and
        // the mount; an entry gone by then is simply not there inside.
        b.args.insert(b.args.end(), {"--ro-bind-try", path, path});
      }
    }
    ::closedir(d);
  }
  b.args.insert(b.args.end(), {"--remount-ro", dir});
  for (const std::string& target : targets) {
    if (is_below_or_same(target, dir)) continue;  // an entry hidden above
    if (Status s = b.add_data("--ro-bind-data", "", target); !s) return s;
  }
  return {};
}

std::string parent_of(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? std::string("/") : path.substr(0, slash);
}

// Whether the keeper can fix folders with Landlock: ABI 2 or later, where a file may be moved
// between folders (ABI 1 refuses every such move once a ruleset handles any right).
bool landlock_usable() {
  static const bool usable = [] {
    const long abi =
        ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    return abi >= 2;
  }();
  return usable;
}

// A folder whose entries are fixed in place has a tmpfs of its own with each entry bound onto
// it; past this many entries it is made read-only as a whole instead.
constexpr std::size_t MAX_FIXED_ENTRIES = 2048;
// How far the repositories in a writable folder are looked for: the folder, its entries and
// theirs, with at most this many names looked at per command.
constexpr int MAX_REPOSITORY_PROBES = 800;
// Repositories kept read-only per command, each a mount of its own.
constexpr int MAX_REPOSITORIES = 64;
// Links followed from one protected location to the next.
constexpr int MAX_LINK_HOPS = 8;

// Where the writable folders meet the protected locations: what is bound read-only, and which
// folders keep their entries as they are, so that a missing location cannot be made there and a
// link there cannot be swapped.
class WritableLayout {
 public:
  explicit WritableLayout(const std::vector<std::string>& roots) {
    for (const std::string& r : roots) {
      const std::string real = real_path(r);
      if (!real.empty() && is_dir(real, true)) roots_.push_back(real);
    }
    scan_from_ = roots_;  // in the order given: the working folder first
    std::sort(roots_.begin(), roots_.end());
    roots_.erase(std::unique(roots_.begin(), roots_.end()), roots_.end());
    std::vector<std::string> kept;
    for (const std::string& r : roots_)
      if (kept.empty() || !is_below_or_same(r, kept.back())) kept.push_back(r);
    roots_ = std::move(kept);
  }

  // Keeps the location read-only (and, when missing, unmade) wherever it lies in a root.
  void protect(const std::string& path, int hops = 0) {
    if (path.empty() || path[0] != '/' || hops > MAX_LINK_HOPS) return;
    std::string real = "/";
    std::size_t i = 1;
    while (i <= path.size()) {
      std::size_t j = path.find('/', i);
      if (j == std::string::npos) j = path.size();
      const std::string part = path.substr(i, j - i);
      const std::string rest = j < path.size() ? path.substr(j) : std::string();
      i = j + 1;
      if (part.empty() || part == ".") continue;
      if (part == "..") {
        real = parent_of(real);
        continue;
      }
      const std::string next = (real == "/" ? std::string() : real) + "/" + part;
      struct stat st {};
      if (::lstat(next.c_str(), &st) != 0) {
        fix(real);  // missing: its folder admits no new names
        return;
      }
      if (S_ISLNK(st.st_mode)) {
        fix(real);  // the link stays where it is
        const std::string target = link_target(next);
        if (target.empty()) return;
        protect(normal_absolute_path(target[0] == '/' ? target + rest : real + "/" + target + rest),
                hops + 1);
        return;
      }
      real = next;
    }
    read_only(real);
  }

  // A folder whose entries stay as they are, in a root.
  void fix(const std::string& real) {
    if (in_root(real)) fixed_.insert(real);
  }

  // The same below a root only: a root is a mount point, which cannot be moved anyway.
  void fix_below_root(const std::string& real) {
    if (in_root(real) && std::find(roots_.begin(), roots_.end(), real) == roots_.end())
      fixed_.insert(real);
  }

  // The repositories in the roots (the first MAX_REPOSITORIES found): their .git stays
  // read-only.
  void protect_repositories() {
    int budget = MAX_REPOSITORY_PROBES;
    int repositories = 0;
    for (const std::string& root : scan_from_) {
      if (budget <= 0) break;
      // The working folder itself, its entries and theirs (not below hidden folders, which
      // hold tools' own files rather than projects); of /tmp and /var/tmp, which hold every
      // program's files, the folder and its entries only.
      const bool scratch = root == real_path("/tmp") || root == real_path("/var/tmp");
      const int max_depth = scratch ? 1 : 2;
      std::vector<std::pair<std::string, int>> todo = {{root, 0}};
      while (!todo.empty() && budget > 0) {
        auto [dir, depth] = todo.back();
        todo.pop_back();
        --budget;
        // The whole of .git, one mount: its hooks and config, and those of its submodules
        // and worktrees; what reads a repository works on it as it is.
        if (is_dir(dir + "/.git", false)) {
          if (++repositories > MAX_REPOSITORIES) return;
          protect(dir + "/.git");
          continue;
        }
        if (depth == max_depth) continue;
        DIR* d = ::opendir(dir.c_str());
        if (d == nullptr) continue;
        while (const dirent* e = ::readdir(d)) {
          if (e->d_name[0] == '.' || budget <= 0) continue;
          if (e->d_type != DT_DIR && e->d_type != DT_UNKNOWN) continue;
          const std::string child = (dir == "/" ? std::string() : dir) + "/" + e->d_name;
          if (e->d_type == DT_UNKNOWN && !is_dir(child, false)) continue;
          --budget;
          todo.emplace_back(child, depth + 1);
        }
        ::closedir(d);
      }
    }
  }

  // The mounts, in order: the roots writable, the fixed folders, then what is read-only. With
  // `landlock`, the fixed folders that lie in a chain of fixed folders from their root are
  // fixed by the keeper's Landlock rules instead, which cost no mount per entry: the folders
  // where names may be made and removed are added to `grants`, one a line.
  Status add_to(ArgsBuilder& b, bool landlock, std::string* grants) {
    // A root inside a read-only location (a command run in ~/.ssh) is not writable at all.
    std::vector<std::string> roots;
    for (const std::string& r : roots_)
      if (!covered_by(r, read_only_)) roots.push_back(r);
    for (const std::string& r : roots) b.args.insert(b.args.end(), {"--bind", r, r});
    std::vector<std::string> fixed(fixed_.begin(), fixed_.end());
    std::sort(fixed.begin(), fixed.end(), shallow_first);
    std::set<std::string> by_rules;
    if (landlock) {
      for (const std::string& dir : fixed)
        if (!covered_by(dir, read_only_) && in(dir, roots) && chained(dir)) by_rules.insert(dir);
      for (const std::string& r : roots) grant(r, by_rules, *grants);
    }
    for (const std::string& dir : fixed) {
      if (by_rules.count(dir) != 0 || covered_by(dir, read_only_) || !in(dir, roots)) continue;
      if (Status s = fix_entries(b, dir); !s) return s;
    }
    std::vector<std::string> ro(read_only_.begin(), read_only_.end());
    std::sort(ro.begin(), ro.end(), shallow_first);
    std::vector<std::string> done;
    for (const std::string& p : ro) {
      if (covered_by(p, done) || !in(p, roots)) continue;
      // "-try": a location that went away since it was looked at (another program's
      // repository in /tmp removed meanwhile) leaves nothing to protect.
      b.args.insert(b.args.end(), {"--ro-bind-try", p, p});
      done.push_back(p);
    }
    return {};
  }

  bool in_root(const std::string& real) const { return in(real, roots_); }

 private:
  // The folder and every folder above it up to its root are fixed.
  bool chained(const std::string& dir) const {
    for (std::string at = dir;; at = parent_of(at)) {
      if (fixed_.count(at) == 0) return false;
      if (std::find(roots_.begin(), roots_.end(), at) != roots_.end()) return true;
      if (at == "/") return false;
    }
  }

  // Names may be made and removed anywhere below `dir`, unless it is fixed by the rules: then
  // only within its entries that are folders (each granted in the same way).
  static void grant(const std::string& dir, const std::set<std::string>& by_rules,
                    std::string& grants) {
    if (by_rules.count(dir) == 0) {
      grants += dir;
      grants += '\n';
      return;
    }
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return;
    std::vector<std::string> folders;
    while (const dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      const std::string path = (dir == "/" ? std::string() : dir) + "/" + name;
      if (e->d_type == DT_DIR || (e->d_type == DT_UNKNOWN && is_dir(path, false)))
        folders.push_back(path);
    }
    ::closedir(d);
    for (const std::string& f : folders) grant(f, by_rules, grants);
  }

  static bool shallow_first(const std::string& a, const std::string& b) {
    const auto da = std::count(a.begin(), a.end(), '/');
    const auto db = std::count(b.begin(), b.end(), '/');
    return da != db ? da < db : a < b;
  }

  static bool in(const std::string& real, const std::vector<std::string>& roots) {
    return std::any_of(roots.begin(), roots.end(),
                       [&](const std::string& r) { return is_below_or_same(real, r); });
  }

  template <class Paths>
  static bool covered_by(const std::string& real, const Paths& paths) {
    return std::any_of(paths.begin(), paths.end(),
                       [&](const std::string& p) { return is_below_or_same(real, p); });
  }

  void read_only(const std::string& real) {
    // Also a location that holds a root: the root then is no longer writable.
    const bool holds_root = std::any_of(roots_.begin(), roots_.end(), [&](const std::string& r) {
      return is_below_or_same(r, real);
    });
    if (in_root(real) || holds_root) read_only_.insert(real);
  }

  // The folder's entries as they are, each bound onto a tmpfs of its own, which is then made
  // read-only: within each entry everything is writable as before, but no entry can be added,
  // removed or renamed, and a link keeps its target.
  static Status fix_entries(ArgsBuilder& b, const std::string& dir) {
    std::vector<std::string> mounts;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) {
      b.args.insert(b.args.end(), {"--ro-bind-try", dir, dir});
      return {};
    }
    bool too_many = false;
    while (const dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      if (mounts.size() / 3 >= MAX_FIXED_ENTRIES) {
        too_many = true;
        break;
      }
      const std::string path = (dir == "/" ? std::string() : dir) + "/" + name;
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) continue;  // gone, or not ours to see
      if (S_ISLNK(st.st_mode)) {
        const std::string target = link_target(path);
        if (!target.empty()) mounts.insert(mounts.end(), {"--symlink", target, path});
      } else {
        mounts.insert(mounts.end(), {"--bind-try", path, path});
      }
    }
    ::closedir(d);
    if (too_many) {
      b.args.insert(b.args.end(), {"--ro-bind-try", dir, dir});
      return {};
    }
    b.args.insert(b.args.end(), {"--tmpfs", dir});
    b.args.insert(b.args.end(), mounts.begin(), mounts.end());
    b.args.insert(b.args.end(), {"--remount-ro", dir});
    return {};
  }

  std::vector<std::string> roots_;
  std::vector<std::string> scan_from_;
  std::set<std::string> fixed_;
  std::set<std::string> read_only_;
};

// The system's own folders: a command that runs in one of them writes nothing there unasked.
constexpr std::string_view SYSTEM_FOLDERS[] = {"/bin",   "/boot",  "/dev",    "/etc",  "/lib",
                                               "/lib32", "/lib64", "/libx32", "/proc", "/run",
                                               "/sbin",  "/sys",   "/usr",    "/var"};

}  // namespace

std::vector<std::string> unconfirmed_writable_folders(const std::string& cwd,
                                                      const std::string& home) {
  std::vector<std::string> out;
  const std::string real_cwd = real_path(cwd);
  const std::string real_home = real_path(home);
  const bool system =
      std::any_of(std::begin(SYSTEM_FOLDERS), std::end(SYSTEM_FOLDERS), [&](std::string_view f) {
        return is_below_or_same(real_cwd, f) && !is_below_or_same(real_cwd, "/var/tmp");
      });
  const bool above_home =
      !real_home.empty() && is_below_or_same(real_home, real_cwd) && real_home != real_cwd;
  if (!real_cwd.empty() && real_cwd != "/" && !system && !above_home) out.push_back(real_cwd);
  for (const char* scratch : {"/tmp", "/var/tmp"}) {
    const std::string real = real_path(scratch);
    if (real.empty() || !is_dir(real, true)) continue;
    if (std::find(out.begin(), out.end(), real) == out.end()) out.push_back(real);
  }
  return out;
}

Status probe_sandbox(const std::string& program) {
  std::vector<std::string> args;
  add_user_rules(args);
  args.insert(args.end(), {"--unshare-pid", "--unshare-ipc", "--unshare-net", "--new-session",
                           "--die-with-parent", "--ro-bind", "/", "/", "--dev", "/dev", "--proc",
                           "/proc", "--tmpfs", SANDBOX_SCRATCH_DIR, "--", "/bin/true"});
  Result<ProcessOutcome> r =
      run_with_timeout(ProcessCommand{program, args, "/", {}}, std::chrono::seconds(10));
  if (!r) return fail(r.error());
  if (r->exit_code == 0) return {};
  const std::string_view reason = trim(r->stderr_text);
  if (!reason.empty()) return fail(std::string(reason));
  return fail("exit " + (r->exit_code ? std::to_string(*r->exit_code) : std::string("?")));
}

namespace {

struct ProbeState {
  std::once_flag once;
  std::atomic<bool> known{false};
  Status status;
};

ProbeState& probe_state() {
  static ProbeState* state = new ProbeState();  // a background probe may outlive main
  return *state;
}

}  // namespace

const Status& sandbox_status() {
  ProbeState& p = probe_state();
  std::call_once(p.once, [&p] {
    p.status = probe_sandbox(SANDBOX_PROGRAM);
    p.known = true;
  });
  return p.status;
}

void probe_sandbox_in_background() {
  try {
    std::thread([] { (void)sandbox_status(); }).detach();
  } catch (...) {
    // No thread: the first command asks instead.
  }
}

const Status* sandbox_status_if_known() {
  ProbeState& p = probe_state();
  return p.known ? &p.status : nullptr;
}

SandboxedCommand::SandboxedCommand(SandboxedCommand&& other) noexcept
    : command(std::move(other.command)),
      pass_fds(std::move(other.pass_fds)),
      exit_report_fd(other.exit_report_fd),
      end_request_fd(other.end_request_fd) {
  other.pass_fds.clear();
  other.exit_report_fd = other.end_request_fd = -1;
}

SandboxedCommand::~SandboxedCommand() {
  for (const int fd : pass_fds) ::close(fd);
  if (exit_report_fd >= 0) ::close(exit_report_fd);
  if (end_request_fd >= 0) ::close(end_request_fd);
}

RunOptions SandboxedCommand::run_options(RunOptions base) const {
  base.pass_fds = pass_fds;
  base.exit_report_fd = exit_report_fd;
  base.end_request_fd = end_request_fd;
  return base;
}

namespace {

// The namespaces the command leaves, the root it sees and its /proc.
void add_namespaces_and_root(std::vector<std::string>& args, ProcessCommand& command,
                             const SandboxRules& rules, bool kept, bool some_writable) {
  if (kept) {
    args.insert(args.end(), {"--unshare-pid", "--as-pid-1", "--unshare-ipc", "--new-session",
                             "--die-with-parent"});
  } else if (rules.own_pids) {
    // Not ended with the program (nor with the thread that started it): a server outlives a
    // normal close, and the next start ends it.
    args.emplace_back("--unshare-pid");
  }
  if (!rules.network) args.emplace_back("--unshare-net");
  if (rules.read_only_root) {
    args.insert(args.end(),
                {"--ro-bind", "/", "/", "--dev", "/dev", "--tmpfs", SANDBOX_SCRATCH_DIR});
    command.env.emplace_back("TMPDIR", SANDBOX_SCRATCH_DIR);
  } else if (some_writable) {
    args.insert(args.end(), {"--ro-bind", "/", "/", "--dev", "/dev"});
  } else {
    args.insert(args.end(), {"--dev-bind", "/", "/"});
  }
  if (kept) {
    // The command's own processes only; the kernel's settings and devices stay as they are,
    // also for root.
    args.insert(args.end(), {"--proc", "/proc", "--ro-bind", "/proc/sys", "/proc/sys"});
    if (!rules.read_only_root && !some_writable)
      args.insert(args.end(), {"--ro-bind", "/sys", "/sys"});
  } else if (rules.own_pids) {
    args.insert(args.end(), {"--proc", "/proc"});
  }
}

// The writable folders and what stays protected inside them, or, without any, the folders above
// the protected one held in place.
Status add_folders(ArgsBuilder& b, const SandboxRules& rules, const std::string& protected_dir,
                   bool kept, bool some_writable, std::string* grants) {
  if (some_writable) {
    WritableLayout layout(rules.writable);
    for (const ProtectedLocation& l : rules.protected_locations) layout.protect(l.path);
    layout.protect_repositories();
    // The folders that hold the data folder keep their entries, so that it stays where the
    // program looks for it (a root is a mount point already).
    if (!protected_dir.empty())
      for (std::string above = parent_of(protected_dir); above != "/"; above = parent_of(above))
        layout.fix_below_root(above);
    return layout.add_to(b, kept && landlock_usable(), grants);
  }
  if (!protected_dir.empty() && !rules.read_only_root) {
    // Every folder above it is bound onto itself: a mount point cannot be renamed or removed,
    // so the folder stays where the program looks for it.
    for (std::size_t slash = protected_dir.find('/', 1); slash != std::string::npos;
         slash = protected_dir.find('/', slash + 1)) {
      const std::string above = protected_dir.substr(0, slash);
      b.args.insert(b.args.end(), {"--dev-bind", above, above});
    }
  }
  return {};
}

// The keeper that runs the command inside: the pipes of its exit report and of the request to
// end, and the Landlock rules it applies when there are grants.
Status add_keeper(ArgsBuilder& b, SandboxedCommand& out, const SandboxRules& rules,
                  std::string grants) {
  int report[2];
  int end[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return fail(last_error_text());
  if (::pipe2(end, O_CLOEXEC) != 0) {
    const std::string e = last_error_text();
    ::close(report[0]);
    ::close(report[1]);
    return fail(e);
  }
  out.exit_report_fd = report[0];
  out.end_request_fd = end[1];
  const std::string report_number = b.pass(report[1]);
  const std::string end_number = b.pass(end[0]);
  b.args.insert(b.args.end(), {rules.keeper, report_number, end_number});
  if (!grants.empty()) {
    // The command's devices (/dev/shm, a FIFO made there) are its own.
    grants += "/dev\n";
    Result<int> fd = data_fd(grants);
    if (!fd) return std::move(fd).take_error();
    b.args.insert(b.args.end(), {std::string(KEEPER_LANDLOCK_OPTION), b.pass(*fd)});
  }
  return {};
}

}  // namespace

Result<SandboxedCommand> sandboxed(const std::string& program, const ProcessCommand& cmd,
                                   const SandboxRules& rules) {
  SandboxedCommand out;
  out.command = ProcessCommand{program, {}, cmd.cwd, cmd.env};
  ArgsBuilder b(out);
  // First, so that it is descriptor 3 in the sandbox (a shell redirects single digits only).
  const std::string output_number = rules.output_fd >= 0 ? b.pass(rules.output_fd) : std::string();
  std::vector<std::string>& args = b.args;
  add_user_rules(args);
  const bool kept = !rules.keeper.empty();
  const bool some_writable = !rules.read_only_root && !rules.writable.empty();
  add_namespaces_and_root(args, out.command, rules, kept, some_writable);

  // The real path: the command may reach the folder through any link, and all lead here.
  const std::string protected_dir =
      rules.protected_dir.empty() ? std::string() : real_path(rules.protected_dir);
  std::string grants;  // the keeper's Landlock rules, when it has any
  if (Status s = add_folders(b, rules, protected_dir, kept, some_writable, &grants); !s)
    return std::move(s).take_error();
  if (!rules.desktop) {
    if (Status s = hide_desktop(b, out.command); !s) return std::move(s).take_error();
  }
  if (!protected_dir.empty()) {
    if (Status s = protect_dir(b, protected_dir, rules); !s) return std::move(s).take_error();
  }

  args.emplace_back("--");
  if (kept) {
    if (Status s = add_keeper(b, out, rules, std::move(grants)); !s)
      return std::move(s).take_error();
  }
  if (!output_number.empty()) {
    args.insert(args.end(),
                {"/bin/sh", "-c",
                 "exec 1>&" + output_number + " " + output_number + ">&-; exec \"$@\"", "sh"});
  }
  args.push_back(cmd.program);
  args.insert(args.end(), cmd.args.begin(), cmd.args.end());
  out.command.args = std::move(args);
  return out;
}

void remove_sandbox_leftovers() {
  const char* t = std::getenv("TMPDIR");
  const std::string root = t != nullptr && *t == '/' ? std::string(t) : std::string("/tmp");
  DIR* d = ::opendir(root.c_str());
  if (d == nullptr) return;
  while (const dirent* e = ::readdir(d)) {
    if (!std::string_view(e->d_name).starts_with("pivora-sandbox-")) continue;
    struct stat st {};
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
        st.st_uid != ::geteuid())
      continue;
    const int dir =
        ::openat(::dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) continue;
    // What such a run held: the empty stand-in and the mount point of the scratch folder.
    ::unlinkat(dir, "empty", 0);
    ::unlinkat(dir, "tmp", AT_REMOVEDIR);
    ::close(dir);
    ::unlinkat(::dirfd(d), e->d_name, AT_REMOVEDIR);
  }
  ::closedir(d);
}

}  // namespace pv
