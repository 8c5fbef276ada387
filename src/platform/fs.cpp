#include "platform/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <optional>
#include <random>

#include "base/os_error.hpp"

namespace pv {
namespace {

std::string temp_name_for(const std::string& path) {
  static std::atomic<unsigned> counter{0};
  const auto slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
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

Status write_file_atomic(const std::string& path, std::string_view data, WriteOptions options) {
  const std::string tmp = temp_name_for(path);
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                        static_cast<mode_t>(options.mode));
  if (fd < 0) return fail(last_error_text());
  // The umask may have narrowed the mode; private files must not be wider than asked.
  ::fchmod(fd, static_cast<mode_t>(options.mode));
  std::size_t off = 0;
  while (off < data.size()) {
    const ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      const std::string e = last_error_text();
      ::close(fd);
      ::unlink(tmp.c_str());
      return fail(e);
    }
    off += static_cast<std::size_t>(n);
  }
  if (options.sync && ::fsync(fd) != 0) {
    const std::string e = last_error_text();
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail(e);
  }
  if (::close(fd) != 0) {
    const std::string e = last_error_text();
    ::unlink(tmp.c_str());
    return fail(e);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const std::string e = last_error_text();
    ::unlink(tmp.c_str());
    return fail(e);
  }
  return {};
}

// Closes fd unless it is a regular file; errno tells why.
static bool keep_if_regular(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) return true;
  const int e = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
  ::close(fd);
  errno = e;
  return false;
}

Result<std::string> read_file_bytes(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0 || !keep_if_regular(fd)) return fail(last_error_text());
  std::string out;
  struct stat st{};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const std::string e = last_error_text();
      ::close(fd);
      return fail(e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

int open_regular_for_append(const std::string& path, unsigned mode) {
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY,
             static_cast<mode_t>(mode));
  if (fd < 0 || !keep_if_regular(fd)) return -1;
  return fd;
}

void remove_stale_temp_files(const std::string& dir, std::string_view target) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  const long self = static_cast<long>(::getpid());
  while (const dirent* e = ::readdir(d)) {
    const auto writer = temp_file_writer(e->d_name, target);
    if (!writer) continue;
    const bool running =
        *writer == self ||
        (*writer <= INT_MAX && (::kill(static_cast<pid_t>(*writer), 0) == 0 || errno == EPERM));
    if (!running) (void)::unlinkat(::dirfd(d), e->d_name, 0);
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

Status remove_file(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(last_error_text());
  return {};
}

bool is_dir(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool path_exists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace pv
