#include "platform/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <optional>
#include <random>
#include <vector>

#include "base/os_error.hpp"

namespace pv {
namespace {

std::string temp_name_for(const std::string& path) {
  static std::atomic<unsigned> counter{0};
  const auto slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  // A name near the system's limit must still leave room for the tag.
  const std::string base =
      (slash == std::string::npos ? path : path.substr(slash + 1)).substr(0, 200);
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return dir + "." + base + "." + std::to_string(getpid()) + "-" +
         std::to_string(counter.fetch_add(1)) + "-" + std::to_string(rng() % 1000000) + ".tmp";
}

// The writer's process id of a name that temp_name_for made for target (any target when
// empty): "." + target + "." + pid + "-" + counter + "-" + random + ".tmp".
std::optional<long> temp_file_writer(std::string_view name, std::string_view target) {
  constexpr std::string_view SUFFIX = ".tmp";
  if (name.size() < 2 + SUFFIX.size() || name[0] != '.' || !name.ends_with(SUFFIX))
    return std::nullopt;
  name.remove_suffix(SUFFIX.size());
  const auto dot = name.rfind('.');
  if (dot == 0 || dot == std::string_view::npos) return std::nullopt;
  if (!target.empty() && name.substr(1, dot - 1) != target) return std::nullopt;
  const std::string_view tag = name.substr(dot + 1);
  long pid = 0;
  std::size_t i = 0;
  for (int part = 0; part < 3; ++part) {
    const std::size_t start = i;
    long value = 0;
    while (i < tag.size() && tag[i] >= '0' && tag[i] <= '9' && i - start < 18)
      value = value * 10 + (tag[i++] - '0');
    if (i == start) return std::nullopt;
    if (part == 0) pid = value;
    if (part < 2 && (i >= tag.size() || tag[i++] != '-')) return std::nullopt;
  }
  if (i != tag.size() || pid <= 0) return std::nullopt;
  return pid;
}

}  // namespace

// A new temporary file for path, locked: the lock tells remove_stale_temp_files that its
// writer still runs, whoever has the process id of its name later. A file that the clean-up
// took between the create and the lock has no name any more; another name is tried then.
static int create_locked_temp(const std::string& path, unsigned mode, std::string& tmp) {
  for (int attempt = 0;; ++attempt) {
    tmp = temp_name_for(path);
    const int fd =
        ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0) return -1;
    struct stat st {};
    if (::flock(fd, LOCK_EX) == 0 && ::fstat(fd, &st) == 0 && st.st_nlink > 0) return fd;
    const int e = errno;
    ::close(fd);
    if (attempt == 3) {
      errno = e != 0 ? e : ENOENT;
      return -1;
    }
  }
}

Status write_file_atomic(const std::string& path, std::string_view data, WriteOptions options) {
  std::string tmp;
  const int fd = create_locked_temp(path, options.mode, tmp);
  if (fd < 0) return fail(last_error_text());
  // The umask may have narrowed the mode; private files must not be wider than asked.
  ::fchmod(fd, static_cast<mode_t>(options.mode));
  const auto discard = [&](int e) {
    ::unlink(tmp.c_str());
    ::close(fd);
    return fail(error_text(e));
  };
  if (const int e = write_sequentially(fd, data)) return discard(e);
  if (options.sync && ::fsync(fd) != 0) return discard(errno);
  // The lock lives on in `held` until the rename is done; closing fd still reports a failed
  // write-back.
  const int held = ::dup(fd);
  if (held < 0) return discard(errno);
  if (::close(fd) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    ::close(held);
    return fail(error_text(e));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    ::close(held);
    return fail(error_text(e));
  }
  ::close(held);
  return {};
}

// Closes fd unless it is a regular file; errno tells why.
static bool keep_if_regular(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) return true;
  const int e = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
  ::close(fd);
  errno = e;
  return false;
}

int open_regular_for_reading(int dir_fd, const char* name, bool follow_links, struct stat& st) {
  const int path_fd = ::openat(dir_fd, name, O_PATH | O_CLOEXEC | (follow_links ? 0 : O_NOFOLLOW));
  if (path_fd < 0) return -errno;
  if (::fstat(path_fd, &st) != 0) {
    const int e = errno;
    ::close(path_fd);
    return -e;
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(path_fd);
    return OPEN_NOT_REGULAR;
  }
  // The descriptor's own link in /proc opens the very file that was judged.
  const std::string self = "/proc/self/fd/" + std::to_string(path_fd);
  const int fd = ::open(self.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  const int e = errno;
  ::close(path_fd);
  return fd >= 0 ? fd : -e;
}

int read_at_most(int fd, std::uint64_t offset, std::size_t max_bytes, std::string& out) {
  constexpr std::size_t CHUNK = 64 * 1024;
  const std::size_t start = out.size();
  while (out.size() - start < max_bytes) {
    const std::size_t want = std::min(CHUNK, max_bytes - (out.size() - start));
    const std::size_t at = out.size();
    out.resize(at + want);
    const ssize_t n = ::pread(fd, out.data() + at, want, static_cast<off_t>(offset));
    if (n < 0) {
      out.resize(at);
      if (errno == EINTR) continue;
      return errno;
    }
    out.resize(at + static_cast<std::size_t>(n));
    if (n == 0) break;
    offset += static_cast<std::uint64_t>(n);
  }
  return 0;
}

Result<FileHead> read_file_head(const std::string& path, std::size_t max_bytes) {
  struct stat st {};
  const int fd = open_regular_for_reading(AT_FDCWD, path.c_str(), true, st);
  if (fd == OPEN_NOT_REGULAR) return fail(error_text(S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
  if (fd < 0) return fail(error_text(-fd));
  FileHead head;
  if (st.st_size > 0)
    head.bytes.reserve(std::min<std::size_t>(static_cast<std::size_t>(st.st_size), max_bytes) + 1);
  // One byte past the limit tells whether there is more.
  const std::size_t want = max_bytes == SIZE_MAX ? max_bytes : max_bytes + 1;
  const int e = read_at_most(fd, 0, want, head.bytes);
  ::close(fd);
  if (e != 0) return fail(error_text(e));
  if (head.bytes.size() > max_bytes) {
    head.bytes.resize(max_bytes);
    head.whole = false;
  }
  return head;
}

Result<std::string> read_file_bytes(const std::string& path) {
  auto head = read_file_head(path, SIZE_MAX);
  if (!head) return std::move(head).take_error();
  return std::move(head->bytes);
}

namespace {

constexpr int MAX_LINK_HOPS = 40;  // as the kernel's own limit on a path

std::string folder_of(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Follows the links of path's last part to the file a write changes. exists tells whether
// that file is there; st is its metadata then. Gives 0 or the errno.
int follow_links(std::string& path, struct stat& st, bool& exists) {
  for (int hops = 0;; ++hops) {
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno != ENOENT) return errno;
      exists = false;  // a new file, or the one a dangling link names
      return 0;
    }
    if (!S_ISLNK(st.st_mode)) {
      exists = true;
      return 0;
    }
    if (hops == MAX_LINK_HOPS) return ELOOP;
    char buf[PATH_MAX];
    const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
    if (n < 0) return errno;
    if (static_cast<std::size_t>(n) == sizeof buf) return ENAMETOOLONG;
    const std::string to(buf, static_cast<std::size_t>(n));
    path = to.front() == '/' ? to : folder_of(path) + "/" + to;
  }
}

int write_all(int fd, std::string_view data) {
  std::size_t off = 0;
  while (off < data.size()) {
    const ssize_t n = ::pwrite(fd, data.data() + off, data.size() - off, static_cast<off_t>(off));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    off += static_cast<std::size_t>(n);
  }
  return 0;
}

// A FIFO or a device: written to as it is; O_NONBLOCK makes a FIFO without a reader fail at
// once instead of blocking the tool.
int write_into(int dir, const std::string& name, std::string_view data) {
  const int fd =
      ::openat(dir, name.c_str(),
               O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW, 0666);
  if (fd < 0) return errno;
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  if (const int e = write_sequentially(fd, data)) {
    ::close(fd);
    return e;
  }
  if (::close(fd) != 0) return errno;
  return 0;
}

// Reserves the blocks for size bytes from the start of the file without changing a byte of it.
int reserve_space(int fd, const struct stat& before, std::size_t size) {
  if (size == 0) return 0;
  int r;
  do r = ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size));
  while (r != 0 && errno == EINTR);
  if (r == 0) return 0;
  const int e = errno;
  if (e == EOPNOTSUPP || e == ENOSYS) {
    // A file system that cannot reserve: its free space must hold the growth at least.
    struct statvfs vfs {};
    if (::fstatvfs(fd, &vfs) != 0) return errno;
    const auto old_size = static_cast<std::uint64_t>(before.st_size);
    const std::uint64_t growth = size > old_size ? size - old_size : 0;
    return static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize >= growth ? 0 : ENOSPC;
  }
  // Blocks reserved before the failure lie past the end of the file: give them back.
  struct stat now {};
  if (::fstat(fd, &now) == 0 && now.st_blocks > before.st_blocks)
    (void)::ftruncate(fd, before.st_size);
  return e;
}

// Overwrites a regular file in place, so the inode and with it every other name of the file
// stay, once the space for the new content is reserved: a full disk fails before a byte changes.
int overwrite_in_place(int dir, const std::string& name, std::string_view data,
                       const struct stat& before) {
  const int fd =
      ::openat(dir, name.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) return errno;
  const auto fail_with = [fd](int e) {
    ::close(fd);
    return e;
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail_with(errno);
  if (!S_ISREG(st.st_mode)) return fail_with(EINVAL);
  if (const int e = reserve_space(fd, st, data.size())) return fail_with(e);
  if (const int e = write_all(fd, data)) return fail_with(e);
  if (static_cast<std::uint64_t>(st.st_size) > data.size() &&
      ::ftruncate(fd, static_cast<off_t>(data.size())) != 0)
    return fail_with(errno);
  // A write by anyone but root clears the set-ID bits.
  if ((before.st_mode & (S_ISUID | S_ISGID)) != 0) (void)::fchmod(fd, before.st_mode & 07777);
  if (::close(fd) != 0) return errno;
  return 0;
}

}  // namespace

int replace_file_content_at(int dir, const std::string& name, std::string_view data) {
  struct stat st {};
  bool exists = true;
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return errno;
    exists = false;
  }
  if (exists && S_ISLNK(st.st_mode)) return ELOOP;
  if (exists && S_ISDIR(st.st_mode)) return EISDIR;
  if (exists && !S_ISREG(st.st_mode)) return write_into(dir, name, data);
  if (exists && st.st_nlink > 1) return overwrite_in_place(dir, name, data, st);

  const std::string tmp = temp_name_for(name);
  const int fd = ::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY,
                          exists ? 0600 : 0666);
  if (fd < 0) {
    const int e = errno;
    // A file that may be written in a folder that may not be changed.
    if (exists && (e == EACCES || e == EPERM)) return overwrite_in_place(dir, name, data, st);
    return e;
  }
  const auto discard = [&](int e) {
    ::close(fd);
    ::unlinkat(dir, tmp.c_str(), 0);
    return e;
  };
  if (exists) {
    struct stat mine {};
    if (::fstat(fd, &mine) != 0) return discard(errno);
    // Replacing a file whose owner cannot be kept would take it from its owner.
    if ((mine.st_uid != st.st_uid || mine.st_gid != st.st_gid) &&
        ::fchown(fd, st.st_uid, st.st_gid) != 0) {
      discard(0);
      return overwrite_in_place(dir, name, data, st);
    }
  }
  if (const int e = write_all(fd, data)) return discard(e);
  // After the owner and the write, both of which may clear the set-ID bits.
  if (exists && ::fchmod(fd, st.st_mode & 07777) != 0) return discard(errno);
  // The new content is on disk before it replaces the old: a crash leaves one of the two.
  if (::fsync(fd) != 0) return discard(errno);
  if (::close(fd) != 0) {
    const int e = errno;
    ::unlinkat(dir, tmp.c_str(), 0);
    return e;
  }
  if (::renameat(dir, tmp.c_str(), dir, name.c_str()) != 0) {
    const int e = errno;
    ::unlinkat(dir, tmp.c_str(), 0);
    // A file mounted over another (a bind mount) cannot be renamed over.
    if (exists && e == EBUSY) return overwrite_in_place(dir, name, data, st);
    return e;
  }
  return 0;
}

int replace_file_content(const std::string& path, std::string_view data) {
  std::string target = path;
  struct stat st {};
  bool exists = false;
  if (const int e = follow_links(target, st, exists)) return e;
  const auto slash = target.rfind('/');
  const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
  const int dir = ::open(folder_of(target).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return errno;
  const int e = replace_file_content_at(dir, name, data);
  ::close(dir);
  return e;
}

int open_regular_for_append(const std::string& path, unsigned mode) {
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY,
             static_cast<mode_t>(mode));
  if (fd < 0 || !keep_if_regular(fd)) return -1;
  return fd;
}

int append_to_file(const std::string& path, unsigned mode, std::string_view text) {
  const int fd = open_regular_for_append(path, mode);
  if (fd < 0) return errno;
  std::size_t off = 0;
  int e = 0;
  while (off < text.size()) {
    const ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      e = errno;
      break;
    }
    off += static_cast<std::size_t>(n);
  }
  // A line cut short (a full disk) is taken back, so the next one starts on a line of its own.
  if (e != 0 && off > 0) {
    const off_t end = ::lseek(fd, 0, SEEK_CUR);
    if (end >= static_cast<off_t>(off)) (void)::ftruncate(fd, end - static_cast<off_t>(off));
  }
  ::close(fd);
  return e;
}

int write_sequentially(int fd, std::string_view data) {
  std::size_t off = 0;
  while (off < data.size()) {
    const ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    off += static_cast<std::size_t>(n);
  }
  return 0;
}

void remove_stale_temp_files(const std::string& dir, std::string_view target) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  while (const dirent* e = ::readdir(d)) {
    if (!temp_file_writer(e->d_name, target)) continue;
    // A writer holds the lock of its file until the rename: one whose lock can be taken has
    // no writer any more, whatever process has that id now.
    const int fd =
        ::openat(::dirfd(d), e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) continue;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0)
      (void)::unlinkat(::dirfd(d), e->d_name, 0);
    ::close(fd);
  }
  ::closedir(d);
}

Status make_dirs(const std::string& path, unsigned mode) {
  if (path.empty()) return fail(error_text(ENOENT));
  std::size_t pos = 0;
  for (;;) {
    pos = path.find('/', pos + 1);
    const std::string part = path.substr(0, pos);
    if (!part.empty() && ::mkdir(part.c_str(), static_cast<mode_t>(mode)) != 0) {
      const int e = errno;
      if (e != EEXIST) return fail(error_text(e));
    }
    if (pos == std::string::npos) break;
  }
  if (!is_dir(path)) return fail(error_text(ENOTDIR));
  return {};
}

Status make_dir_private_if_owned(const std::string& path, bool follow_link) {
  const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow_link ? 0 : O_NOFOLLOW);
  UniqueFd dir(::open(path.c_str(), flags));
  if (dir.get() < 0) return fail(last_error_text());
  struct stat st {};
  if (::fstat(dir.get(), &st) != 0) return fail(last_error_text());
  if (st.st_uid != ::geteuid() || (st.st_mode & 07777) == PRIVATE_DIR_MODE) return {};
  if (::fchmod(dir.get(), PRIVATE_DIR_MODE) != 0) return fail(last_error_text());
  return {};
}

Status remove_file(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(last_error_text());
  return {};
}

Status remove_tree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return fail(error_text(ec.value()));
  return {};
}

Status remove_tree_at(int parent, const std::string& name) {
  UniqueFd dir(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0) return fail(last_error_text());
  const int listing_fd = ::dup(dir.get());
  if (listing_fd < 0) return fail(last_error_text());
  DIR* listing = ::fdopendir(listing_fd);
  if (listing == nullptr) {
    const int err = errno;
    ::close(listing_fd);
    return fail(error_text(err));
  }
  std::vector<std::pair<std::string, bool>> entries;  // name, whether a real folder
  while (const dirent* e = ::readdir(listing)) {
    const std::string entry = e->d_name;
    if (entry == "." || entry == "..") continue;
    struct stat st {};
    if (::fstatat(dir.get(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    entries.emplace_back(entry, S_ISDIR(st.st_mode));
  }
  ::closedir(listing);
  for (const auto& [entry, is_folder] : entries) {
    if (is_folder) {
      if (Status st = remove_tree_at(dir.get(), entry); !st) return st;
    } else if (::unlinkat(dir.get(), entry.c_str(), 0) != 0 && errno != ENOENT) {
      return fail(last_error_text());
    }
  }
  if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0) return fail(last_error_text());
  return {};
}

int rename_noreplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  // A file system without the flag: check, then rename (a folder is never renamed over a
  // non-empty one in any case).
  struct stat st {};
  if (::lstat(to.c_str(), &st) == 0) {
    errno = EEXIST;
    return -1;
  }
  return ::rename(from.c_str(), to.c_str());
}

Result<std::string> canonical_path(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return fail(last_error_text());
  return std::string(buf);
}

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

bool is_dir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool path_exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

FileVersion file_version(const struct stat& st) {
  const auto ns = [](const timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
  };
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
          static_cast<std::int64_t>(st.st_size), ns(st.st_mtim), ns(st.st_ctim)};
}

}  // namespace pv
