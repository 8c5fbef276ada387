#pragma once
// What the repository scan found in each folder of a writable folder, kept between commands for
// as long as the kernel reports no change to anything it looked at. A folder is watched (inotify)
// before it is read, and so are a repository's git folder and config, so a change made after the
// reading is reported, by whatever process and through whichever mount; a change of the mount
// table drops everything. Kept are only folders that need nothing more: no ".git", or a plain
// ".git" folder whose config is a file of its own that names no other place, below a writable
// folder on a local file system with nothing mounted below it, every watch set. Anything else is
// looked at afresh for every command.

#include <sys/types.h>

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/thread_annotations.hpp"

namespace pv {

// Folders kept at once; past it all are dropped, and their watches.
inline constexpr std::size_t MAX_CACHED_FOLDERS = 100000;
// Watches held at once: at most this many, and at most a quarter of the user's inotify limit,
// which every program of the user's draws on (an editor or a file manager that finds none left
// stops seeing changes). A folder that would need more is looked at afresh for every command.
inline constexpr std::size_t MAX_CACHE_WATCHES = 20000;

struct FolderFacts {
  bool skipped = false;              // someone else's, that this user cannot look into
  bool repository = false;           // holds a plain ".git" folder
  bool listed = false;               // `folders` is known
  std::vector<std::string> folders;  // the names of the folders in it
};

class ScanCache {
 public:
  // The one cache of this process.
  static ScanCache& instance();

  // Held for a whole plan: the scans of one process are made one at a time.
  Mutex& mutex() PV_RETURN_CAPABILITY(mu_) { return mu_; }

  // Drops what the kernel reported changed since the last call; call before a plan's scans.
  void refresh() PV_REQUIRES(mu_);

  // Whether folders below the writable folder `root` (a real path) may be kept: on a local file
  // system, nothing mounted below it. Folders kept for another folder once at this path go.
  bool keeps_below(const std::string& root) PV_REQUIRES(mu_);

  // What was found in `dir` (with its listing when `listed`); nullptr: look again.
  const FolderFacts* find(const std::string& dir, bool listed) PV_REQUIRES(mu_);

  // Records the watches made for `dir` from now on, until store() or the next begin().
  void begin(const std::string& dir) PV_REQUIRES(mu_);
  // Watches the entries of a folder (with `only`: that name alone, and the folder itself; with
  // `content`, that entry's bytes too).
  void watch_entries(const std::string& dir, std::string_view only = {}, bool content = false)
      PV_REQUIRES(mu_);
  // Watches the content, the link count and the name of a file.
  void watch_file(const std::string& path) PV_REQUIRES(mu_);
  // The folder met something a watch cannot follow: it is not kept.
  void spoil() PV_REQUIRES(mu_) { recording_ok_ = false; }
  // Keeps what was found in the folder begun, when nothing spoiled it.
  void store(FolderFacts facts) PV_REQUIRES(mu_);

 private:
  ScanCache() = default;
  bool open() PV_REQUIRES(mu_);
  void reset() PV_REQUIRES(mu_);
  void add_watch(const std::string& path, unsigned mask, std::string_view only) PV_REQUIRES(mu_);
  void drop_reported(int wd, std::string_view name, unsigned mask) PV_REQUIRES(mu_);
  // Drops what was kept of `dir` and of every folder below it.
  void forget(const std::string& dir) PV_REQUIRES(mu_);

  struct Owner {
    std::string dir;
    std::string only;  // empty: any name
    bool operator<(const Owner& o) const { return dir != o.dir ? dir < o.dir : only < o.only; }
  };
  struct Root {
    dev_t dev = 0;
    ino_t ino = 0;
    bool keeps = false;
  };

  Mutex mu_;
  int inotify_fd_ PV_GUARDED_BY(mu_) = -1;
  int mounts_fd_ PV_GUARDED_BY(mu_) = -1;
  std::map<std::string, FolderFacts> folders_ PV_GUARDED_BY(mu_);
  std::map<std::string, Root> roots_ PV_GUARDED_BY(mu_);
  std::unordered_map<int, std::set<Owner>> owners_ PV_GUARDED_BY(mu_);
  std::string recording_ PV_GUARDED_BY(mu_);
  bool recording_ok_ PV_GUARDED_BY(mu_) = false;
  std::size_t watch_budget_ PV_GUARDED_BY(mu_) = 0;
};

}  // namespace pv
