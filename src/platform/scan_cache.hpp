#pragma once
// What the repository scan of a writable folder found, kept between commands for as long as the
// kernel reports no change to anything the scan looked at. Every folder a scan lists, every
// repository's git folder and config are watched (inotify) before they are read, so a change made
// after the reading is reported, by whatever process and through whichever mount; a change of the
// mount table drops everything. A scan is kept only when nothing in it needs more than that: plain
// ".git" folders with configs that name no other file, on a local file system with nothing mounted
// below the folder, every watch set. Anything else is scanned afresh for every command.

#include <sys/types.h>

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/thread_annotations.hpp"

namespace pv {

// Distinct writable folders kept at once; past it all are dropped, and their watches.
inline constexpr std::size_t MAX_CACHED_SCANS = 16;

struct ScanFacts {
  std::vector<std::string> git_dirs;  // the repositories' ".git" folders found
};

class ScanCache {
 public:
  // The one cache of this process.
  static ScanCache& instance();

  // Held for a whole plan: scans of one process are made one at a time.
  Mutex& mutex() PV_RETURN_CAPABILITY(mu_) { return mu_; }

  // Drops what the kernel reported changed since the last call. Call once before the finds of
  // a plan.
  void refresh() PV_REQUIRES(mu_);

  // The facts kept for `root` (dev/ino: what its path leads to now) when they were found from
  // the same starting point (`fingerprint`: the plan's state when the scan began).
  const ScanFacts* find(const std::string& root, const std::string& fingerprint, dev_t dev,
                        ino_t ino) PV_REQUIRES(mu_);

  // Records the watches of a scan of `root` from now on, until store() or abandon().
  void begin(const std::string& root) PV_REQUIRES(mu_);
  // Watches the entries of `dir` (with `only`: that name alone, and the folder itself; with
  // `content`, that entry's bytes too).
  void watch_entries(const std::string& dir, std::string_view only = {}, bool content = false)
      PV_REQUIRES(mu_);
  // Watches the content, the link count and the name of a file.
  void watch_file(const std::string& path) PV_REQUIRES(mu_);
  // The scan met something a watch cannot follow: it is not kept.
  void spoil() PV_REQUIRES(mu_) { recording_ok_ = false; }
  // Keeps the scan begun when nothing spoiled it.
  void store(const std::string& fingerprint, dev_t dev, ino_t ino, ScanFacts facts)
      PV_REQUIRES(mu_);

 private:
  ScanCache() = default;
  bool open() PV_REQUIRES(mu_);
  void reset() PV_REQUIRES(mu_);
  void add_watch(const std::string& path, unsigned mask, std::string_view only) PV_REQUIRES(mu_);
  void drop_reported(int wd, std::string_view name, unsigned mask) PV_REQUIRES(mu_);

  struct Entry {
    std::string fingerprint;
    dev_t dev = 0;
    ino_t ino = 0;
    ScanFacts facts;
  };
  struct Owner {
    std::string root;
    std::string only;  // empty: any name
    bool operator<(const Owner& o) const {
      return root != o.root ? root < o.root : only < o.only;
    }
  };

  Mutex mu_;
  int inotify_fd_ PV_GUARDED_BY(mu_) = -1;
  int mounts_fd_ PV_GUARDED_BY(mu_) = -1;
  std::map<std::string, Entry> entries_ PV_GUARDED_BY(mu_);
  std::unordered_map<int, std::set<Owner>> owners_ PV_GUARDED_BY(mu_);
  std::string recording_ PV_GUARDED_BY(mu_);
  bool recording_ok_ PV_GUARDED_BY(mu_) = false;
};

}  // namespace pv
