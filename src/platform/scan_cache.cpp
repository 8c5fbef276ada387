#include "platform/scan_cache.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>

#include "platform/protected_paths.hpp"

namespace pv {
namespace {

// What changes a folder's listing or an entry's kind, owner or rights.
constexpr unsigned ENTRY_EVENTS =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;
// What changes a file's bytes as well.
constexpr unsigned CONTENT_EVENTS = IN_MODIFY | IN_CLOSE_WRITE;
// Reads of the reported changes in one refresh.
constexpr int MAX_EVENT_READS = 16;

// File systems whose changes all pass through this kernel, so that inotify sees every one. Not
// a network or FUSE file system, whose files change elsewhere, nor an overlay, whose lower
// layers do.
constexpr long LOCAL_FILE_SYSTEMS[] = {EXT4_SUPER_MAGIC, TMPFS_MAGIC, XFS_SUPER_MAGIC,
                                       BTRFS_SUPER_MAGIC, F2FS_SUPER_MAGIC};

bool on_local_file_system(const std::string& path) {
  struct statfs fs {};
  if (::statfs(path.c_str(), &fs) != 0) return false;
  return std::find(std::begin(LOCAL_FILE_SYSTEMS), std::end(LOCAL_FILE_SYSTEMS),
                   static_cast<long>(fs.f_type)) != std::end(LOCAL_FILE_SYSTEMS);
}

// A mount point of the mount table with its octal escapes ("\040") taken.
std::string unescaped(const std::string& field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string digits = field.substr(i + 1, 3);
      if (digits.find_first_not_of("01234567") == std::string::npos) {
        out += static_cast<char>(std::stoi(digits, nullptr, 8));
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

// Whether anything is mounted below `root` (a different file system may hide changes), or the
// table cannot be read.
bool mounts_below(const std::string& root) {
  std::ifstream table("/proc/self/mountinfo");
  if (!table) return true;
  std::string line;
  while (std::getline(table, line)) {
    // id parent major:minor root mount-point ...
    std::size_t at = 0;
    for (int field = 0; field < 4 && at != std::string::npos; ++field) at = line.find(' ', at + 1);
    if (at == std::string::npos) return true;
    const std::size_t end = line.find(' ', at + 1);
    const std::string point = unescaped(line.substr(at + 1, end - at - 1));
    if (point != root && is_below_or_same(point, root)) return true;
  }
  return false;
}

// The watches this cache may hold, from the user's limit (none when it cannot be read).
std::size_t watch_budget() {
  std::ifstream limit("/proc/sys/fs/inotify/max_user_watches");
  std::size_t watches = 0;
  if (!(limit >> watches)) return 0;
  return std::min(MAX_CACHE_WATCHES, watches / 4);
}

}  // namespace

ScanCache& ScanCache::instance() {
  static ScanCache* cache = new ScanCache();  // a blocking worker may outlive main
  return *cache;
}

bool ScanCache::open() {
  if (inotify_fd_ >= 0) return true;
  watch_budget_ = watch_budget();
  if (watch_budget_ == 0) return false;
  inotify_fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotify_fd_ < 0) return false;
  mounts_fd_ = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  if (mounts_fd_ >= 0) return true;
  ::close(inotify_fd_);
  inotify_fd_ = -1;
  return false;
}

void ScanCache::reset() {
  if (inotify_fd_ >= 0) ::close(inotify_fd_);  // and every watch with it
  if (mounts_fd_ >= 0) ::close(mounts_fd_);
  inotify_fd_ = mounts_fd_ = -1;
  folders_.clear();
  roots_.clear();
  owners_.clear();
  recording_.clear();
  recording_ok_ = false;
}

void ScanCache::forget(const std::string& dir) {
  folders_.erase(dir);
  const std::string below = dir == "/" ? dir : dir + "/";
  for (auto f = folders_.lower_bound(below); f != folders_.end() && f->first.starts_with(below);)
    f = folders_.erase(f);
}

void ScanCache::drop_reported(int wd, std::string_view name, unsigned mask) {
  const auto it = owners_.find(wd);
  if (it == owners_.end()) return;
  // A folder's own event (no name) concerns every owner; an entry's, those that look at it. What
  // lies below goes too: a folder moved or replaced leaves no event in the folders it holds,
  // whose paths now lead elsewhere.
  const bool entry_change = (mask & ENTRY_EVENTS) != 0;
  std::vector<std::string> gone;
  for (const Owner& o : it->second) {
    if (name.empty() || name == o.only) {
      gone.push_back(o.dir);
    } else if (o.only.empty() && entry_change) {
      folders_.erase(o.dir);
      gone.push_back(o.dir + "/" + std::string(name));
    }
  }
  for (const std::string& dir : gone) forget(dir);
  if ((mask & IN_IGNORED) != 0) owners_.erase(it);
}

void ScanCache::refresh() {
  if (inotify_fd_ < 0) return;
  pollfd fds[2] = {{inotify_fd_, POLLIN, 0}, {mounts_fd_, POLLPRI, 0}};
  const int n = ::poll(fds, 2, 0);
  if (n == 0) return;
  if (n < 0 || (fds[1].revents & (POLLPRI | POLLERR)) != 0 || (fds[0].revents & ~POLLIN) != 0) {
    reset();
    return;
  }
  alignas(inotify_event) char buf[65536];
  // Bounded: changes that keep coming faster than they are read drop everything instead.
  for (int reads = 0; reads < MAX_EVENT_READS; ++reads) {
    const ssize_t got = ::read(inotify_fd_, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && errno == EAGAIN) return;
    if (got <= 0) break;
    for (ssize_t at = 0; at < got;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      if ((e->mask & IN_Q_OVERFLOW) != 0) {
        reset();  // some change went unreported
        return;
      }
      drop_reported(e->wd, e->len > 0 ? std::string_view(e->name) : std::string_view(), e->mask);
    }
  }
  reset();
}

bool ScanCache::keeps_below(const std::string& root) {
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0) return false;
  const auto it = roots_.find(root);
  if (it != roots_.end() && it->second.dev == st.st_dev && it->second.ino == st.st_ino)
    return it->second.keeps;
  // Another folder at this path (one above it moved): what was kept below is not its own.
  forget(root);
  // Past either bound everything starts again, watches of folders no longer kept included.
  if (folders_.size() + roots_.size() >= MAX_CACHED_FOLDERS ||
      (inotify_fd_ >= 0 && owners_.size() >= watch_budget_))
    reset();
  const bool keeps = open() && on_local_file_system(root) && !mounts_below(root);
  roots_[root] = Root{st.st_dev, st.st_ino, keeps};
  return keeps;
}

const FolderFacts* ScanCache::find(const std::string& dir, bool listed) {
  const auto it = folders_.find(dir);
  if (it == folders_.end() || (listed && !it->second.listed)) return nullptr;
  return &it->second;
}

void ScanCache::begin(const std::string& dir) {
  folders_.erase(dir);
  recording_ = dir;
  recording_ok_ = inotify_fd_ >= 0;
}

void ScanCache::add_watch(const std::string& path, unsigned mask, std::string_view only) {
  if (!recording_ok_) return;
  if (owners_.size() >= watch_budget_) {
    recording_ok_ = false;  // a watch it may not take: this folder is not kept
    return;
  }
  const int wd = ::inotify_add_watch(inotify_fd_, path.c_str(), mask | IN_MASK_ADD);
  if (wd < 0) {
    recording_ok_ = false;
    return;
  }
  owners_[wd].insert(Owner{recording_, std::string(only)});
}

void ScanCache::watch_entries(const std::string& dir, std::string_view only, bool content) {
  add_watch(dir, ENTRY_EVENTS | IN_ONLYDIR | IN_DONT_FOLLOW | (content ? CONTENT_EVENTS : 0), only);
}

void ScanCache::watch_file(const std::string& path) {
  add_watch(path, ENTRY_EVENTS | CONTENT_EVENTS | IN_DONT_FOLLOW, {});
}

void ScanCache::store(FolderFacts facts) {
  if (recording_ok_ && !recording_.empty()) folders_[recording_] = std::move(facts);
  recording_.clear();
  recording_ok_ = false;
}

}  // namespace pv
