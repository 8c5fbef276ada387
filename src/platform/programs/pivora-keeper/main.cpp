// pivora-keeper STATUS_FD END_FD [--mounts MOUNTS_FD] [--landlock RULES_FD] PROGRAM [ARGS...]: the
// first process of a shell command's sandbox (PID 1 of its own PID namespace). It runs PROGRAM,
// writes its exit code (the exit status, or 128 + the signal) as a decimal line to STATUS_FD when
// it ends and closes that descriptor, then keeps reaping what the command left running, and exits
// once nothing is left. The line is "CODE alone" when no other process of the command was left by
// then: the command's output is then all written, and no one but this keeper and bubblewrap holds
// its pipes. When END_FD turns readable or reaches its end (the program asks, or has gone), it
// kills every process of the namespace, waits until all are gone, and exits: however a process
// detached, it cannot leave the namespace. Anywhere but as PID 1 it refuses to start: its kill(-1)
// would reach every process of the user. The command starts in a new, empty session keyring: the
// keys that the program's session holds are not the command's. With --mounts, MOUNTS_FD holds
// one mount a line, made before anything runs: "p PATH" binds the folder onto itself (a mount
// point cannot be renamed or removed), "r PATH" binds it read-only, "w PATH" writable (its
// top, where the file system shows read-only), and "d PATH", then lines "e NAME" (shown
// read-only as it is), "h NAME" (an empty read-only file) or "l NAME" (the link as it is), then
// ".", covers the folder with a read-only tmpfs holding those entries; a path that a link leads
// through is refused rather than followed. The keeper then gives up the capability that made
// them (a normal user's command runs in a user namespace nested below, as the user, so that no
// one can undo them); any failure runs nothing. With --landlock, RULES_FD holds
// one folder a line: files and folders may be made, removed and renamed below those folders
// only (what may be written at all is the mounts' to say); a rule that cannot be set up leaves
// its folder without, and a ruleset that cannot be set up runs nothing.

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/keyctl.h>
#include <linux/landlock.h>
#include <linux/mount.h>
#include <linux/openat2.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

int parse_fd(const char* s) {
  char* end = nullptr;
  const long v = std::strtol(s, &end, 10);
  return end != s && *end == '\0' && v >= 0 && v < 65536 ? static_cast<int>(v) : -1;
}

int exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return status;
}

void write_status(int& fd, int code, bool alone) {
  if (fd < 0) return;
  char line[32];
  const int len = std::snprintf(line, sizeof line, alone ? "%d alone\n" : "%d\n", code);
  ssize_t n;
  do {
    n = ::write(fd, line, static_cast<std::size_t>(len));
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  fd = -1;
}

// The whole of a descriptor's content, from its start.
std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
  return out;
}

// The lines of a descriptor's text, without their line ends.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Names may be made, removed and renamed only below the folders of `rules`. False with errno
// set when the ruleset cannot be made or enforced.
bool restrict_names(const std::string& rules) {
  const long abi =
      ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  if (abi < 2) {
    if (abi >= 0) errno = EOPNOTSUPP;
    return false;
  }
  landlock_ruleset_attr attr{};
  attr.handled_access_fs = LANDLOCK_ACCESS_FS_REMOVE_DIR | LANDLOCK_ACCESS_FS_REMOVE_FILE |
                           LANDLOCK_ACCESS_FS_MAKE_CHAR | LANDLOCK_ACCESS_FS_MAKE_DIR |
                           LANDLOCK_ACCESS_FS_MAKE_REG | LANDLOCK_ACCESS_FS_MAKE_SOCK |
                           LANDLOCK_ACCESS_FS_MAKE_FIFO | LANDLOCK_ACCESS_FS_MAKE_BLOCK |
                           LANDLOCK_ACCESS_FS_MAKE_SYM | LANDLOCK_ACCESS_FS_REFER;
  const int ruleset =
      static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0));
  if (ruleset < 0) return false;
  for (const std::string& folder : lines_of(rules)) {
    const int fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    landlock_path_beneath_attr beneath{};
    beneath.allowed_access = attr.handled_access_fs;
    beneath.parent_fd = fd;
    (void)::syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &beneath, 0);
    ::close(fd);
  }
  const bool ok = ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
                  ::syscall(SYS_landlock_restrict_self, ruleset, 0) == 0;
  const int saved = errno;
  ::close(ruleset);
  errno = saved;
  return ok;
}

[[noreturn]] void end_everything() {
  // kill(-1) reaches every process of the namespace but this one; a process forked during a
  // pass is caught by the next.
  for (;;) {
    ::kill(-1, SIGKILL);
    const pid_t r = ::waitpid(-1, nullptr, 0);
    if (r < 0 && errno == ECHILD) break;
  }
  ::_exit(137);
}

// The mounts' descriptors, closed in runs: a call per run rather than one per descriptor.
void close_all(std::vector<int>& fds) {
  std::sort(fds.begin(), fds.end());
  for (std::size_t i = 0; i < fds.size();) {
    std::size_t j = i;
    while (j + 1 < fds.size() && fds[j + 1] == fds[j] + 1) ++j;
    ::syscall(SYS_close_range, fds[i], fds[j], 0);
    i = j + 1;
  }
  fds.clear();
}

struct CoverEntry {
  char kind;  // 'e' shown read-only, 'h' an empty read-only file, 'l' the link as it is
  std::string name;
  int tree = -1;  // 'e': its clone, taken before the folder is covered
  bool folder = false;
  std::string target;  // 'l'
};

// The entries of a covered folder (lines from `i` up to "."), read before the cover hides them;
// an entry gone since it was listed is left out.
bool take_entries(int dir, const std::vector<std::string>& lines, std::size_t& i,
                  std::vector<CoverEntry>& out, std::vector<int>& ours) {
  for (; i < lines.size() && lines[i] != "."; ++i) {
    const std::string& line = lines[i];
    if (line.size() < 3 || line[1] != ' ' || std::strchr("ehl", line[0]) == nullptr) {
      errno = EINVAL;
      return false;
    }
    CoverEntry e{line[0], line.substr(2), -1, false, {}};
    if (e.kind == 'e') {
      e.tree = static_cast<int>(
          ::syscall(SYS_open_tree, dir, e.name.c_str(),
                    OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_RECURSIVE | AT_SYMLINK_NOFOLLOW));
      if (e.tree < 0 && errno == ENOENT) continue;
      if (e.tree < 0) return false;
      ours.push_back(e.tree);
      struct stat st {};
      if (::fstat(e.tree, &st) != 0) return false;
      e.folder = S_ISDIR(st.st_mode);
    } else if (e.kind == 'l') {
      char buf[4096];
      const ssize_t n = ::readlinkat(dir, e.name.c_str(), buf, sizeof buf);
      if (n < 0 && (errno == ENOENT || errno == EINVAL)) continue;  // gone, or no link now
      if (n < 0 || static_cast<std::size_t>(n) >= sizeof buf) return false;
      e.target.assign(buf, static_cast<std::size_t>(n));
    }
    out.push_back(std::move(e));
  }
  if (i < lines.size()) return true;
  errno = EINVAL;
  return false;
}

// "d PATH", its entries, ".": an empty tmpfs over the folder with the entries as they were, each
// read-only, the tmpfs read-only as well: a file written there later never shows.
bool cover_folder(const std::vector<std::string>& lines, std::size_t& i, std::vector<int>& ours) {
  open_how how{};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS;
  const int dir =
      static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, lines[i].c_str() + 2, &how, sizeof how));
  if (dir < 0) return false;
  ours.push_back(dir);
  std::vector<CoverEntry> entries;
  if (!take_entries(dir, lines, ++i, entries, ours)) return false;
  const int fs = static_cast<int>(::syscall(SYS_fsopen, "tmpfs", FSOPEN_CLOEXEC));
  if (fs < 0) return false;
  ours.push_back(fs);
  if (::syscall(SYS_fsconfig, fs, FSCONFIG_SET_STRING, "mode", "0755", 0) != 0 ||
      ::syscall(SYS_fsconfig, fs, FSCONFIG_CMD_CREATE, nullptr, nullptr, 0) != 0)
    return false;
  const int top = static_cast<int>(
      ::syscall(SYS_fsmount, fs, FSMOUNT_CLOEXEC, MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV));
  if (top < 0) return false;
  ours.push_back(top);
  if (::syscall(SYS_move_mount, top, "", dir, "",
                MOVE_MOUNT_F_EMPTY_PATH | MOVE_MOUNT_T_EMPTY_PATH) != 0)
    return false;
  mount_attr read_only{};
  read_only.attr_set = MOUNT_ATTR_RDONLY;
  for (const CoverEntry& e : entries) {
    const char* name = e.name.c_str();
    bool ok = false;
    if (e.kind == 'l') {
      ok = ::symlinkat(e.target.c_str(), top, name) == 0;
    } else if (e.kind == 'h' || !e.folder) {
      ok = ::mknodat(top, name, S_IFREG | 0444, 0) == 0;
    } else {
      ok = ::mkdirat(top, name, 0755) == 0;
    }
    if (ok && e.kind == 'e')
      ok = ::syscall(SYS_mount_setattr, e.tree, "", AT_EMPTY_PATH | AT_RECURSIVE, &read_only,
                     sizeof read_only) == 0 &&
           ::syscall(SYS_move_mount, e.tree, "", top, name, MOVE_MOUNT_F_EMPTY_PATH) == 0;
    if (!ok) return false;
  }
  return ::syscall(SYS_mount_setattr, top, "", AT_EMPTY_PATH, &read_only, sizeof read_only) == 0;
}

// Makes the mounts of `lines`; false with errno set at the first that fails. A path gone since
// it was looked at leaves nothing to keep.
bool make_mounts(const std::string& text) {
  std::vector<int> ours;
  auto close_ours = [&ours] { close_all(ours); };
  const std::vector<std::string> lines = lines_of(text);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (line.starts_with("d ")) {
      if (!cover_folder(lines, i, ours)) return false;
      continue;
    }
    if (line.size() < 3 || (line[0] != 'p' && line[0] != 'r' && line[0] != 'w') || line[1] != ' ') {
      errno = EINVAL;
      return false;
    }
    open_how how{};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS;
    const int at =
        static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, line.c_str() + 2, &how, sizeof how));
    if (at < 0 && errno == ENOENT) continue;
    if (at < 0) return false;
    const int tree = static_cast<int>(::syscall(
        SYS_open_tree, at, "", OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_EMPTY_PATH | AT_RECURSIVE));
    bool ok = tree >= 0;
    if (ok && line[0] != 'p') {
      // The top only: what a folder below it holds keeps its own mount.
      mount_attr attr{};
      (line[0] == 'r' ? attr.attr_set : attr.attr_clr) = MOUNT_ATTR_RDONLY;
      ok = ::syscall(SYS_mount_setattr, tree, "", AT_EMPTY_PATH, &attr, sizeof attr) == 0;
    }
    if (ok)
      ok = ::syscall(SYS_move_mount, tree, "", at, "",
                     MOVE_MOUNT_F_EMPTY_PATH | MOVE_MOUNT_T_EMPTY_PATH) == 0;
    ours.push_back(at);
    if (tree >= 0) ours.push_back(tree);
    if (!ok) return false;  // the keeper exits: its descriptors go with it
    if (ours.size() >= 512) close_ours();
  }
  close_ours();
  // The working folder was entered before: entered again, it is the one under the new mounts.
  char cwd[4096];
  if (::getcwd(cwd, sizeof cwd) == nullptr || ::chdir(cwd) != 0) return false;
  return true;
}

// The id outside that id 0 of this user namespace stands for ("/proc/self/uid_map").
long outer_id(const char* map) {
  const int fd = ::open(map, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char buf[128] = {};
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return -1;
  char* end = nullptr;
  const long inside = std::strtol(buf, &end, 10);
  const long outside = std::strtol(end, nullptr, 10);
  return inside == 0 ? outside : -1;
}

bool write_text(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  const int saved = errno;
  ::close(fd);
  errno = saved;
  return ok;
}

// Drops the capabilities in `drop` (a bit per capability) from every set, the bounding set too.
bool drop_capabilities(unsigned long long drop) {
  // Up to the last capability this kernel knows (the first it refuses as unknown).
  for (int cap = 0; cap < 64; ++cap)
    if (((drop >> cap) & 1) && ::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && errno == EINVAL)
      break;
  (void)::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  for (int i = 0; i < 2; ++i) {
    const auto keep = static_cast<__u32>(~(drop >> (32 * i)));
    data[i].effective &= keep;
    data[i].permitted &= keep;
    data[i].inheritable &= keep;
  }
  return ::syscall(SYS_capset, &header, data) == 0;
}

// After the mounts: root keeps root without the capability that made them; anyone else goes
// on as the user outside, in a user namespace nested below, with no capability at all (the
// capability to map the id 0 of the namespace above it is needed at the nesting).
bool give_up_mount_rights() {
  const long uid = outer_id("/proc/self/uid_map");
  const long gid = outer_id("/proc/self/gid_map");
  if (uid < 0 || gid < 0) {
    errno = EINVAL;
    return false;
  }
  if (uid == 0) return drop_capabilities(1ULL << CAP_SYS_ADMIN);
  if (::unshare(CLONE_NEWUSER) != 0 || !write_text("/proc/self/setgroups", "deny") ||
      !write_text("/proc/self/uid_map", std::to_string(uid) + " 0 1\n") ||
      !write_text("/proc/self/gid_map", std::to_string(gid) + " 0 1\n"))
    return false;
  return drop_capabilities(~0ULL) && ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0;
}

// Starts the program with `mask` as its signal mask; -1 with errno set when it cannot start.
// vfork: the program starts without a copy of this process's memory, and without the reset of
// signal handlers that posix_spawn makes (this process sets none). The child shares our memory
// until it execs, which is how a failed exec reports its error.
pid_t start_program(char** argv, const sigset_t* mask) {
  volatile int exec_error = 0;
  const pid_t pid = ::vfork();
  if (pid == 0) {
    ::sigprocmask(SIG_SETMASK, mask, nullptr);
    ::execvp(argv[0], argv);
    exec_error = errno;
    ::_exit(127);
  }
  if (pid < 0) return -1;
  if (exec_error == 0) return pid;
  ::waitpid(pid, nullptr, 0);
  errno = exec_error;
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fputs("usage: pivora-keeper STATUS_FD END_FD PROGRAM [ARGS...]\n", stderr);
    return 2;
  }
  int status_fd = parse_fd(argv[1]);
  const int end_fd = parse_fd(argv[2]);
  if (status_fd < 0 || end_fd < 0) {
    std::fputs("pivora-keeper: bad descriptor\n", stderr);
    return 2;
  }
  if (::getpid() != 1) {
    std::fputs("pivora-keeper: not the first process of a PID namespace\n", stderr);
    return 2;
  }
  ::fcntl(status_fd, F_SETFD, FD_CLOEXEC);
  ::fcntl(end_fd, F_SETFD, FD_CLOEXEC);
  // A kernel without keyrings has none to reach; any other failure leaves the program's own
  // in reach, so nothing runs.
  if (::syscall(SYS_keyctl, KEYCTL_JOIN_SESSION_KEYRING, nullptr) < 0 && errno != ENOSYS) {
    std::fprintf(stderr, "pivora-keeper: no session keyring of its own: %s\n",
                 std::strerror(errno));
    write_status(status_fd, 126, true);
    return 126;
  }
  int program = 3;
  for (const char* option : {"--mounts", "--landlock"}) {
    if (std::strcmp(argv[program], option) != 0) continue;
    const int fd = argc > program + 2 ? parse_fd(argv[program + 1]) : -1;
    if (fd < 0) {
      std::fputs("pivora-keeper: bad descriptor\n", stderr);
      write_status(status_fd, 2, true);
      return 2;
    }
    const std::string lines = read_all(fd);
    ::close(fd);
    const bool mounts = option[2] == 'm';
    if (mounts ? !make_mounts(lines) || !give_up_mount_rights() : !restrict_names(lines)) {
      std::fprintf(stderr, "pivora-keeper: %s: %s\n",
                   mounts ? "the folders could not be kept in place" : "no Landlock rules",
                   std::strerror(errno));
      write_status(status_fd, 126, true);
      return 126;
    }
    program += 2;
  }
  // No process of the command may trace or read this one.
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);

  sigset_t chld;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  sigset_t old;
  ::sigprocmask(SIG_BLOCK, &chld, &old);
  const int sig_fd = ::signalfd(-1, &chld, SFD_CLOEXEC | SFD_NONBLOCK);

  const pid_t shell = start_program(argv + program, &old);
  if (shell < 0) {
    std::fprintf(stderr, "pivora-keeper: %s: %s\n", argv[program], std::strerror(errno));
    write_status(status_fd, 127, true);
    return 127;
  }

  int shell_code = -1;  // once the shell has ended and until it is reported
  for (;;) {
    for (;;) {
      int status = 0;
      const pid_t r = ::waitpid(-1, &status, WNOHANG);
      if (r == shell) shell_code = exit_code_of(status);
      if (r > 0) continue;
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 && errno == ECHILD) {
        // The shell and all it left have ended. Every process left in the namespace is a
        // child of this one (orphans come here), so no child means no process.
        if (shell_code >= 0) write_status(status_fd, shell_code, true);
        ::_exit(0);
      }
      break;
    }
    if (shell_code >= 0) {
      write_status(status_fd, shell_code, false);
      shell_code = -1;
    }
    pollfd fds[2] = {{end_fd, POLLIN, 0}, {sig_fd, POLLIN, 0}};
    // Without a signalfd the children are looked at every 50 ms.
    const int n = ::poll(fds, sig_fd >= 0 ? 2 : 1, sig_fd >= 0 ? -1 : 50);
    if (n < 0 && errno != EINTR) end_everything();
    if (n > 0 && fds[0].revents != 0) end_everything();
    if (n > 0 && sig_fd >= 0 && fds[1].revents != 0) {
      signalfd_siginfo info;
      while (::read(sig_fd, &info, sizeof info) > 0) {
      }
    }
  }
}
