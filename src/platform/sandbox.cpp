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
#include "platform/fs.hpp"
#include "platform/sandbox_layout.hpp"

namespace pv {
namespace {

// Root keeps its capabilities inside the sandbox; these would undo its mounts (umount, a
// mount namespace entered anew, a chroot into another process's root, a file opened by its
// handle past every mount).
constexpr const char* ROOT_DROPPED_CAPS[] = {"CAP_SYS_ADMIN", "CAP_SYS_PTRACE", "CAP_SYS_CHROOT",
                                             "CAP_DAC_READ_SEARCH"};

// A user namespace of its own, asked for (a set-user-ID bubblewrap would not make one by
// itself), keeps the sandbox out of the /proc/<pid> of processes outside. Root stays root in
// it, without the capabilities that would undo the mounts. When the keeper makes mounts of its
// own it keeps the capability that takes until they are made, and gives it up before the
// command starts; a normal user's command then runs as the user in a user namespace the keeper
// nests below (bubblewrap nests one itself when it does not start the keeper as that root).
void add_user_rules(std::vector<std::string>& args, bool keeper_mounts) {
  args.emplace_back("--unshare-user");
  const bool root = ::geteuid() == 0;
  if (!root && !keeper_mounts) return;
  args.insert(args.end(), {"--uid", "0", "--gid", "0"});
  if (!root) {
    // The keeper nests the command's namespace itself, mapping the user's id to this one's 0.
    args.insert(args.end(), {"--cap-add", "CAP_SYS_ADMIN", "--cap-add", "CAP_SETFCAP"});
    return;
  }
  for (const char* cap : ROOT_DROPPED_CAPS) {
    if (keeper_mounts && std::string_view(cap) == "CAP_SYS_ADMIN") continue;
    args.emplace_back("--cap-drop");
    args.emplace_back(cap);
  }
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
      runtime != nullptr && *runtime == '/' && is_dir(runtime)) {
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

// One entry of the protected folder as the command sees it.
struct CoverEntry {
  char kind;  // 'e' shown read-only as it is, 'h' an empty read-only file, 'l' the link as it is
  std::string name;
  std::string target;  // of a link
};

// The protected folder's entries as they are now, and the files outside it that hidden links
// lead to (which are hidden as well).
void list_cover(const std::string& dir, const SandboxRules& rules, std::vector<CoverEntry>& entries,
                std::vector<std::string>& outside) {
  std::vector<std::pair<std::string, std::string>> listed;  // name, link target
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      const bool link = e->d_type == DT_LNK || e->d_type == DT_UNKNOWN;
      listed.emplace_back(name, link ? link_target(dir + "/" + name) : std::string());
    }
    ::closedir(d);
  }
  // A hidden entry that is a link (a key file kept with the user's dotfiles) hides its target
  // too, wherever that lies.
  std::vector<std::string> targets;
  for (const auto& [name, link] : listed) {
    if (!rules.hidden || !rules.hidden(name) || link.empty()) continue;
    const std::string target = real_path(dir + "/" + name);
    struct stat st {};
    if (!target.empty() && ::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode))
      targets.push_back(target);
  }
  for (const auto& [name, link] : listed) {
    const bool a_target =
        !targets.empty() &&
        std::find(targets.begin(), targets.end(), real_path(dir + "/" + name)) != targets.end();
    if ((rules.hidden && rules.hidden(name)) || a_target)
      entries.push_back({'h', name, {}});
    else if (!link.empty())
      entries.push_back({'l', name, link});
    else
      entries.push_back({'e', name, {}});
  }
  for (const std::string& target : targets)
    if (!is_below_or_same(target, dir)) outside.push_back(target);  // an entry hidden above
}

// The protected folder's entries as they are now, each read-only, over an empty folder: a file
// the program writes later (a key saved while a command runs, by a rename over the old file)
// never shows inside, nor does the temporary file of such a save. The hidden ones are empty
// files made from descriptors of ours. The keeper makes them when it makes mounts (a few calls
// each, where bubblewrap reads the mount table after each); its lines name the folder, then its
// entries, then ".".
Status protect_dir(ArgsBuilder& b, const std::string& dir, const SandboxRules& rules,
                   std::string* keeper_lines) {
  std::vector<CoverEntry> entries;
  std::vector<std::string> outside;
  list_cover(dir, rules, entries, outside);
  const auto one_line = [](const CoverEntry& e) { return e.name.find('\n') == std::string::npos; };
  if (keeper_lines != nullptr && dir.find('\n') == std::string::npos &&
      std::all_of(entries.begin(), entries.end(), one_line)) {
    std::string lines = "d " + dir + "\n";
    for (const CoverEntry& e : entries) lines += std::string(1, e.kind) + " " + e.name + "\n";
    // First: the keeper's other mounts carry it along.
    *keeper_lines = lines + ".\n" + *keeper_lines;
  } else {
    b.args.insert(b.args.end(), {"--tmpfs", dir});
    for (const CoverEntry& e : entries) {
      const std::string path = dir + "/" + e.name;
      if (e.kind == 'h') {
        if (Status s = b.add_data("--file", "", path, "0444"); !s) return s;
      } else if (e.kind == 'l') {
        b.args.insert(b.args.end(), {"--symlink", e.target, path});
      } else {
        // "-try": a save renames its temporary file away, perhaps between this listing and
        // the mount; an entry gone by then is simply not there inside.
        b.args.insert(b.args.end(), {"--ro-bind-try", path, path});
      }
    }
    b.args.insert(b.args.end(), {"--remount-ro", dir});
  }
  for (const std::string& target : outside)
    if (Status s = b.add_data("--ro-bind-data", "", target); !s) return s;
  return {};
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

// The folder's entries as they are, each bound onto a tmpfs of its own, which is then made
// read-only: within each entry everything is writable as before, but no entry can be added,
// removed or renamed, and a link keeps its target.
Status fix_entries(ArgsBuilder& b, const std::string& dir) {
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

// The system's own folders, and those that hold other users' homes and mounted disks: a working
// folder outside the home folder in one of them gets nothing of itself to write.
constexpr std::string_view SYSTEM_FOLDERS[] = {
    "/bin",    "/boot", "/dev",  "/etc",  "/lib", "/lib32", "/lib64",
    "/libx32", "/proc", "/run",  "/sbin", "/sys", "/usr",   "/var",
    "/opt",    "/srv",  "/home", "/root", "/mnt", "/media", "/snap"};

// Whether an unconfirmed command may write its working folder (a real path).
bool working_folder_writable(const std::string& cwd, const std::string& home,
                             const std::string& data) {
  if (cwd.empty() || cwd == "/") return false;
  if (!data.empty() && is_below_or_same(cwd, data)) return false;
  if (!home.empty() && is_below_or_same(home, cwd)) return false;  // the home folder or above
  if (!home.empty() && is_below_or_same(cwd, home)) {
    // Below the home folder: no hidden folder on the way, where programs keep what runs later.
    for (std::size_t at = home.size(); at != std::string::npos; at = cwd.find('/', at + 1))
      if (at + 1 < cwd.size() && cwd[at + 1] == '.') return false;
    return true;
  }
  const bool system =
      std::any_of(std::begin(SYSTEM_FOLDERS), std::end(SYSTEM_FOLDERS), [&](std::string_view f) {
        return is_below_or_same(cwd, f) && !is_below_or_same(cwd, "/var/tmp");
      });
  if (system) return false;
  struct stat st {};
  return ::stat(cwd.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

}  // namespace

std::vector<std::string> unconfirmed_writable_folders(const std::string& cwd,
                                                      const std::string& home,
                                                      const std::string& data) {
  std::vector<std::string> out;
  const std::string real_cwd = real_path(cwd);
  const std::string real_home = real_path(home);
  const std::string real_data = data.empty() ? std::string() : real_path(data);
  if (working_folder_writable(real_cwd, real_home, real_data)) out.push_back(real_cwd);
  for (const char* scratch : {"/tmp", "/var/tmp"}) {
    const std::string real = real_path(scratch);
    if (real.empty() || !is_dir(real) || real == real_home) continue;
    if (std::find(out.begin(), out.end(), real) == out.end()) out.push_back(real);
  }
  return out;
}

Status probe_sandbox(const std::string& program) {
  std::vector<std::string> args;
  add_user_rules(args, false);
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
      unjudged(std::move(other.unjudged)),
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
    // also for root (/proc/sys read-only: here, or by the keeper when it makes mounts).
    args.insert(args.end(), {"--proc", "/proc"});
    if (!some_writable) args.insert(args.end(), {"--ro-bind", "/proc/sys", "/proc/sys"});
    if (!rules.read_only_root && !some_writable)
      args.insert(args.end(), {"--ro-bind", "/sys", "/sys"});
  } else if (rules.own_pids) {
    args.insert(args.end(), {"--proc", "/proc"});
  }
}

// The layout made by bubblewrap alone, shallowest first: its binds are recursive and give what
// they carry their own flags, so a writable folder below a read-only one (a working folder in a
// home folder that /tmp holds) comes after it.
Status add_layout_mounts(ArgsBuilder& b, const LayoutPlan& plan) {
  struct Op {
    std::string path;
    int kind;  // 0 writable, 1 pinned, 2 fixed, 3 read-only
  };
  std::vector<Op> ops;
  for (const std::string& r : plan.writable) ops.push_back({r, 0});
  for (const LayoutMount& m : plan.mounts) ops.push_back({m.path, m.read_only ? 3 : 1});
  for (const std::string& dir : plan.fixed_entries) ops.push_back({dir, 2});
  auto depth = [](const std::string& p) { return std::count(p.begin(), p.end(), '/'); };
  std::stable_sort(ops.begin(), ops.end(), [&](const Op& a, const Op& c) {
    return depth(a.path) != depth(c.path) ? depth(a.path) < depth(c.path) : a.kind < c.kind;
  });
  for (const Op& op : ops) {
    if (op.kind == 2) {
      if (Status s = fix_entries(b, op.path); !s) return s;
      continue;
    }
    const char* option = op.kind == 0 ? "--bind" : op.kind == 1 ? "--bind-try" : "--ro-bind-try";
    b.args.insert(b.args.end(), {option, op.path, op.path});
  }
  return {};
}

// What the keeper does before the command starts: the mounts it makes ("w PATH": writable; "p
// PATH": bound onto itself; "r PATH": read-only) and its Landlock rules.
struct KeeperWork {
  std::string mounts;
  std::string grants;
};

// The mounts the keeper makes, shallowest first: a bubblewrap mount costs it a reading of the
// mount table, a keeper's three or four calls. Each is read-only or writable at its top only,
// so that a writable folder below keeps its own. Where folders are fixed by bubblewrap (a tmpfs
// with their entries), bubblewrap binds the writable folders too, before them.
void add_keeper_mounts(ArgsBuilder& b, const LayoutPlan& plan, KeeperWork& work) {
  struct Line {
    std::string path;
    char kind;  // 'w' writable, 'p' pinned, 'r' read-only
  };
  std::vector<Line> lines;
  for (const std::string& r : plan.writable) {
    if (plan.fixed_entries.empty())
      lines.push_back({r, 'w'});
    else
      b.args.insert(b.args.end(), {"--bind", r, r});
  }
  for (const LayoutMount& m : plan.mounts) lines.push_back({m.path, m.read_only ? 'r' : 'p'});
  const auto depth = [](const std::string& p) { return std::count(p.begin(), p.end(), '/'); };
  std::stable_sort(lines.begin(), lines.end(), [&](const Line& a, const Line& c) {
    return depth(a.path) != depth(c.path) ? depth(a.path) < depth(c.path)
                                          : (a.kind == 'w') > (c.kind == 'w');
  });
  if (lines.empty()) {
    b.args.insert(b.args.end(), {"--ro-bind", "/proc/sys", "/proc/sys"});
    return;
  }
  work.mounts = "r /proc/sys\n";
  for (const Line& l : lines) {
    work.mounts += l.kind;
    work.mounts += ' ';
    work.mounts += l.path;
    work.mounts += '\n';
  }
}

// The writable folders and what stays protected inside them, or, without any, the folders above
// the protected one held in place.
Status add_folders(ArgsBuilder& b, const SandboxRules& rules, const std::string& protected_dir,
                   bool kept, bool some_writable, KeeperWork& work,
                   std::vector<UnjudgedFolder>& unjudged) {
  if (some_writable) {
    LayoutInput in;
    in.writable = rules.writable;
    in.home = rules.home;
    in.locations = rules.protected_locations;
    in.protected_dir = protected_dir;
    in.landlock = kept && landlock_usable();
    const LayoutPlan plan = plan_writable_layout(in);
    unjudged = plan.unjudged;
    if (kept) {
      add_keeper_mounts(b, plan, work);
      for (const std::string& dir : plan.fixed_entries)
        if (Status s = fix_entries(b, dir); !s) return s;
    } else if (Status s = add_layout_mounts(b, plan); !s) {
      return s;
    }
    work.grants = plan.grants;
    return {};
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
                  KeeperWork work) {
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
  if (!work.mounts.empty()) {
    Result<int> fd = data_fd(work.mounts);
    if (!fd) return std::move(fd).take_error();
    b.args.insert(b.args.end(), {std::string(KEEPER_MOUNTS_OPTION), b.pass(*fd)});
  }
  if (!work.grants.empty()) {
    // The command's devices (/dev/shm, a FIFO made there) are its own.
    work.grants += "/dev\n";
    Result<int> fd = data_fd(work.grants);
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
  const bool kept = !rules.keeper.empty();
  const bool some_writable = !rules.read_only_root && !rules.writable.empty();
  add_namespaces_and_root(args, out.command, rules, kept, some_writable);

  // The real path: the command may reach the folder through any link, and all lead here.
  const std::string protected_dir =
      rules.protected_dir.empty() ? std::string() : real_path(rules.protected_dir);
  KeeperWork work;
  if (Status s = add_folders(b, rules, protected_dir, kept, some_writable, work, out.unjudged); !s)
    return std::move(s).take_error();
  add_user_rules(args, !work.mounts.empty());
  if (!rules.desktop) {
    if (Status s = hide_desktop(b, out.command); !s) return std::move(s).take_error();
  }
  if (!protected_dir.empty()) {
    std::string* keeper_lines = work.mounts.empty() ? nullptr : &work.mounts;
    if (Status s = protect_dir(b, protected_dir, rules, keeper_lines); !s)
      return std::move(s).take_error();
  }

  args.emplace_back("--");
  if (kept) {
    if (Status s = add_keeper(b, out, rules, std::move(work)); !s) return std::move(s).take_error();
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
