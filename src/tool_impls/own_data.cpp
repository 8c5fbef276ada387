#include "tool_impls/own_data.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "store/data_dir.hpp"

namespace pv {

std::string descriptor_path(int fd) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::string out(4096, '\0');
  const ssize_t n = ::readlink(link.c_str(), out.data(), out.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= out.size()) return {};
  out.resize(static_cast<std::size_t>(n));
  return out;
}

OwnData::Id OwnData::id_of(const struct stat& st) {
  return Id{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

OwnData OwnData::look() {
  OwnData d;
  const int fd = ::open(data_dir_text().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return d;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return d;
  }
  d.present_ = true;
  d.folder_ = id_of(st);
  std::string path = descriptor_path(fd);
  while (path.size() > 1 && path[0] == '/') {
    path.resize(std::max<std::size_t>(path.rfind('/'), 1));
    struct stat up {};
    if (::stat(path.c_str(), &up) == 0) d.above_.push_back(id_of(up));
  }
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return d;
  }
  while (const dirent* ent = ::readdir(dir)) {
    const std::string_view name = ent->d_name;
    if (name == "." || name == "..") continue;
    struct stat e {};
    if (::fstatat(::dirfd(dir), ent->d_name, &e, AT_SYMLINK_NOFOLLOW) != 0) continue;
    d.entries_.push_back(id_of(e));
    if (!is_secret_data_file_name(name)) continue;
    d.secrets_.push_back(id_of(e));
    // A secret that is a link (dotfile managers make config.json one) keeps the key in the file
    // it leads to: that file is the secret under every name, and the program's own.
    struct stat target {};
    if (S_ISLNK(e.st_mode) && ::fstatat(::dirfd(dir), ent->d_name, &target, 0) == 0 &&
        S_ISREG(target.st_mode)) {
      d.secrets_.push_back(id_of(target));
      d.entries_.push_back(id_of(target));
      d.link_targets_.push_back(id_of(target));
    }
  }
  ::closedir(dir);
  return d;
}

bool OwnData::is_folder(const std::string& path) const {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && id_of(st) == folder_;
}

bool OwnData::is_data_folder(const struct stat& st) const {
  return present_ && id_of(st) == folder_;
}

bool OwnData::is_secret_entry(bool in_data_folder, std::string_view name,
                              const struct stat& st) const {
  if (!present_) return false;
  if (in_data_folder && is_secret_data_file_name(name)) return true;
  return std::find(secrets_.begin(), secrets_.end(), id_of(st)) != secrets_.end();
}

bool OwnData::is_secret(int fd, const struct stat& st) const {
  if (!present_) return false;
  const Id id = id_of(st);
  if (std::find(secrets_.begin(), secrets_.end(), id) != secrets_.end()) return true;
  // A file made after the look (a save's temporary file, a new key file) is judged by where it
  // is: a secret name in a folder that is the data folder (also when mounted elsewhere).
  if (id.dev != folder_.dev) return false;
  const std::string path = descriptor_path(fd);
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return false;
  if (!is_secret_data_file_name(std::string_view(path).substr(slash + 1))) return false;
  return is_folder(slash == 0 ? "/" : path.substr(0, slash));
}

bool OwnData::carries(const struct stat& st) const {
  if (!present_) return false;
  const Id id = id_of(st);
  // Moved, the file a secret link leads to would leave the link dangling and the key elsewhere.
  if (S_ISREG(st.st_mode))
    return std::find(link_targets_.begin(), link_targets_.end(), id) != link_targets_.end();
  if (!S_ISDIR(st.st_mode)) return false;
  return id == folder_ || std::find(above_.begin(), above_.end(), id) != above_.end();
}

bool OwnData::holds(int fd, const struct stat& st) const {
  if (!present_) return false;
  const Id id = id_of(st);
  if (id == folder_ || std::find(entries_.begin(), entries_.end(), id) != entries_.end())
    return true;
  std::string path = descriptor_path(fd);
  if (path.empty() || path[0] != '/') return false;
  // The folders that hold it, nearest first.
  for (;;) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return false;
    path.resize(slash == 0 ? 1 : slash);
    if (is_folder(path)) return true;
    if (path == "/") return false;
  }
}

}  // namespace pv
