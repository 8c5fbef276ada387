#include "tool_impls/file_support.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/utf8.hpp"
#include "platform/fs.hpp"

namespace pv::tool_io {

std::optional<std::string> string_arg(const Json& args, std::string_view key) {
  if (!args.is_object()) return std::nullopt;
  const auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::uint64_t> count_arg(const Json& args, std::string_view key) {
  if (!args.is_object()) return std::nullopt;
  const auto it = args.find(key);
  if (it == args.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer()) {
    const std::int64_t v = it->get<std::int64_t>();
    if (v >= 0) return static_cast<std::uint64_t>(v);
  }
  return std::nullopt;
}
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t nl = text.find('\n', start);
    const std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::size_t content_end = end;
    if (nl != std::string_view::npos && content_end > start && text[content_end - 1] == '\r')
      --content_end;
    lines.push_back(text.substr(start, content_end - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

std::string name_text(std::string_view raw_name) {
  return utf8_lossy(raw_name);
}

char* ReadBuffer::reserve_more(std::size_t n) {
  if (cap_ - size_ < n) {
    const std::size_t cap = std::max(size_ + n, cap_ * 2);
    auto bigger = std::make_unique_for_overwrite<char[]>(cap);
    if (size_ > 0) std::memcpy(bigger.get(), data_.get(), size_);
    data_ = std::move(bigger);
    cap_ = cap;
  }
  return data_.get() + size_;
}

FileRead read_regular_file(const std::string& path, std::uint64_t max_bytes, ReadBuffer& out,
                           const OwnData& own) {
  return read_regular_file_at(AT_FDCWD, path.c_str(), max_bytes, out, own);
}

FileRead read_regular_file_at(int dir_fd, const char* name, std::uint64_t max_bytes,
                              ReadBuffer& out, const OwnData& own, const bool* folder_is_data) {
  FileRead r;
  out.clear();
  struct stat st {};
  const int fd = open_regular_for_reading(dir_fd, name, folder_is_data == nullptr, st);
  if (fd == OPEN_NOT_REGULAR) {
    if (folder_is_data && S_ISLNK(st.st_mode))
      return read_regular_file_at(dir_fd, name, max_bytes, out, own);
    r.kind = FileRead::Kind::NotRegular;
    return r;
  }
  if (fd < 0) {
    r.kind = FileRead::Kind::OpenFailed;
    r.errnum = -fd;
    return r;
  }
  if (folder_is_data ? own.is_secret_entry(*folder_is_data, name, st) : own.is_secret(fd, st)) {
    r.kind = FileRead::Kind::Secret;
    ::close(fd);
    return r;
  }
  const auto recorded = static_cast<std::uint64_t>(st.st_size);
  if (recorded > max_bytes) {
    r.kind = FileRead::Kind::TooLarge;
    r.size = recorded;
    ::close(fd);
    return r;
  }
  // The recorded size may be stale (a growing file, a /proc entry that reports 0): read up
  // to one byte beyond the limit to tell "too large" without holding more.
  const std::uint64_t cap = max_bytes + 1;
  out.reserve_more(static_cast<std::size_t>(std::min<std::uint64_t>(cap, recorded + 1)));
  for (;;) {
    if (out.size() >= cap) break;
    if (out.room() == 0)
      out.reserve_more(static_cast<std::size_t>(
          std::min<std::uint64_t>(cap - out.size(), std::max<std::size_t>(out.size(), 4096))));
    char* at = out.reserve_more(1);
    const auto room =
        static_cast<std::size_t>(std::min<std::uint64_t>(out.room(), cap - out.size()));
    const ssize_t n = ::read(fd, at, room);
    if (n < 0) {
      if (errno == EINTR) continue;
      r.kind = FileRead::Kind::ReadFailed;
      r.errnum = errno;
      ::close(fd);
      out.clear();
      return r;
    }
    if (n == 0) break;
    out.grow(static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (out.size() > max_bytes) {
    r.kind = FileRead::Kind::TooLarge;
    r.size = std::max<std::uint64_t>(out.size(), recorded);
    out.clear();
  }
  return r;
}

namespace {

// A path split into the folder that holds its last component and that component, trailing '/'
// kept so that the kernel still tells a folder from a file.
std::pair<std::string, std::string> split_last(const std::string& path) {
  std::size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  if (end == 0) return {path.empty() ? "." : "/", "."};
  const auto slash = path.rfind('/', end - 1);
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

constexpr int MAX_LINK_HOPS = 40;

}  // namespace

int WriteGuard::judge(int dir, std::string_view name, std::string_view named, PlaceUse use) const {
  named_ = std::string(named);
  const std::string folder = descriptor_path(dir);
  if (folder.empty() || folder.front() != '/') {
    real_.clear();
    return places_ ? EIO : 0;
  }
  real_ = normal_absolute_path(folder + "/" + std::string(name));
  if (!places_ || !places_->of(real_, use)) return 0;
  // Named so itself, it was the gate's to ask about.
  if (places_->of(normal_absolute_path(named), use)) return 0;
  return PLACE_REFUSED;
}

int open_for_whole_write(const std::string& path, const WriteGuard& guard, std::string_view named) {
  const OwnData& own = guard.own();
  constexpr int flags = O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  std::string target = path;
  for (int hop = 0; hop < MAX_LINK_HOPS; ++hop) {
    const auto [folder, last] = split_last(target);
    const int dir = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return -errno;
    struct stat st {};
    if (::fstat(dir, &st) != 0) {
      const int e = errno;
      ::close(dir);
      return -e;
    }
    if (own.holds(dir, st)) {
      ::close(dir);
      return OPEN_REFUSED;
    }
    int fd = ::openat(dir, last.c_str(), flags);
    bool created = false;
    if (fd < 0 && errno == ENOENT) {
      if (const int j = guard.judge(dir, last, named, PlaceUse::Into)) {
        ::close(dir);
        return j == PLACE_REFUSED ? j : -j;
      }
      // O_EXCL never follows a link, so a dangling one is followed by hand, from the folder
      // that was judged.
      fd = ::openat(dir, last.c_str(), flags | O_CREAT | O_EXCL, 0666);
      created = fd >= 0;
      if (fd < 0 && errno == EEXIST) {
        char buf[4096];
        const ssize_t n = ::readlinkat(dir, last.c_str(), buf, sizeof buf);
        if (n > 0 && static_cast<std::size_t>(n) < sizeof buf) {
          const std::string to(buf, static_cast<std::size_t>(n));
          std::string base = descriptor_path(dir);
          if (base.empty()) base = folder;
          target = to[0] == '/' ? to : (base == "/" ? "" : base) + "/" + to;
        }
        ::close(dir);
        continue;  // a dangling link, or something that appeared meanwhile
      }
    }
    if (fd < 0) {
      const int e = errno;
      ::close(dir);
      return -e;
    }
    struct stat fst {};
    if (::fstat(fd, &fst) != 0 || own.holds(fd, fst)) {
      if (created) ::unlinkat(dir, last.c_str(), 0);
      ::close(fd);
      ::close(dir);
      return OPEN_REFUSED;
    }
    ::close(dir);
    return fd;
  }
  return -ELOOP;
}

int make_folders(const std::string& path, const WriteGuard& guard) {
  if (path.empty() || path.front() != '/') return ENOENT;
  constexpr int flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  UniqueFd cur(::open("/", flags));
  if (cur.get() < 0) return errno;
  for (std::size_t at = 0; at < path.size();) {
    while (at < path.size() && path[at] == '/') ++at;
    if (at == path.size()) break;
    std::size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    const std::string part = path.substr(at, end - at);
    at = end;
    UniqueFd next(::openat(cur.get(), part.c_str(), flags));
    if (next.get() < 0 && errno == ENOENT) {
      struct stat st {};
      if (::fstat(cur.get(), &st) != 0) return errno;
      if (guard.own().holds(cur.get(), st)) return OPEN_REFUSED;
      if (const int j = guard.judge(cur.get(), part, path.substr(0, end), PlaceUse::Into)) return j;
      if (::mkdirat(cur.get(), part.c_str(), 0755) != 0 && errno != EEXIST) return errno;
      // What was just made, never a link put there meanwhile.
      next = UniqueFd(::openat(cur.get(), part.c_str(), flags | O_NOFOLLOW));
    }
    if (next.get() < 0) return errno;
    cur = std::move(next);
  }
  return 0;
}

ParentFolder::~ParentFolder() {
  if (fd >= 0) ::close(fd);
}

int open_parent_folder(const std::string& path, const OwnData& own, ParentFolder& out) {
  auto [folder, last] = split_last(path);
  out.fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (out.fd < 0) return errno;
  out.last = std::move(last);
  struct stat st {};
  if (::fstat(out.fd, &st) != 0) return errno;
  return own.holds(out.fd, st) ? OPEN_REFUSED : 0;
}

}  // namespace pv::tool_io
