#include "tool_impls/file_support.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "base/utf8.hpp"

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

std::string name_text(std::string_view raw_name) { return utf8_lossy(raw_name); }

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

FileRead read_regular_file(const std::string& path, std::uint64_t max_bytes, ReadBuffer& out) {
  return read_regular_file_at(AT_FDCWD, path.c_str(), max_bytes, out);
}

FileRead read_regular_file_at(int dir_fd, const char* name, std::uint64_t max_bytes,
                              ReadBuffer& out) {
  FileRead r;
  out.clear();
  // O_NONBLOCK keeps the open itself from waiting on a FIFO without a writer.
  const int fd = ::openat(dir_fd, name, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    r.kind = FileRead::Kind::OpenFailed;
    r.errnum = errno;
    return r;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    r.kind = FileRead::Kind::ReadFailed;
    r.errnum = errno;
    ::close(fd);
    return r;
  }
  if (!S_ISREG(st.st_mode)) {
    r.kind = FileRead::Kind::NotRegular;
    ::close(fd);
    return r;
  }
  r.dev = static_cast<std::uint64_t>(st.st_dev);
  r.ino = static_cast<std::uint64_t>(st.st_ino);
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

}  // namespace pv::tool_io
