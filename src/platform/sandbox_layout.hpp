#pragma once
// What an unconfirmed command's sandbox makes of its writable folders: which stay writable, what
// inside them stays read-only (the protected locations, every repository's git folder, the git
// folder a ".git" file names, a configured hooks folder, the home folder where a scratch folder
// holds it), which folders are pinned in place (a mount point cannot be renamed or removed, so
// no folder above a protected location can carry it away), and which folders keep their entries
// as they are (where a missing location must not be made). A writable folder whose repositories
// could not all be found is not writable at all: what was not seen is not allowed.

#include <string>
#include <string_view>
#include <vector>

#include "platform/protected_paths.hpp"

namespace pv {

// A working folder is looked through to its bottom, repositories inside repositories too: git
// finds a repository at any depth, so one the scan skipped would keep its hooks writable. Of
// /tmp and /var/tmp, shared with everything else on the machine, only the folder and its entries.
inline constexpr int SCRATCH_SCAN_DEPTH = 1;
// Past this many folders looked at, or this many repositories found, a writable folder is given
// up rather than half protected.
inline constexpr int MAX_SCANNED_FOLDERS = 20000;
inline constexpr int MAX_REPOSITORIES = 512;

// Why a writable folder was given up.
enum class ScanShortfall {
  too_many_folders,       // more than MAX_SCANNED_FOLDERS folders to look at
  too_many_repositories,  // more than MAX_REPOSITORIES repositories
  unreadable,             // a folder or git file of the user's that could not be read
};

struct UnjudgedFolder {
  std::string folder;  // the writable folder given up
  ScanShortfall why = ScanShortfall::unreadable;
  std::string where;  // for unreadable: what could not be read
};

// One mount made on top of the writable folders, in order (shallowest first).
struct LayoutMount {
  bool read_only = false;  // false: bound onto itself only (pinned)
  std::string path;
};

struct LayoutPlan {
  std::vector<std::string> writable;       // bound writable, real paths
  std::vector<LayoutMount> mounts;         // pins and read-only binds
  std::vector<std::string> fixed_entries;  // folders kept as they are by mounts
  std::string grants;                      // with Landlock: folders where names may change
  std::vector<UnjudgedFolder> unjudged;
};

struct LayoutInput {
  std::vector<std::string> writable;  // the working folder first
  std::string home;
  std::vector<ProtectedLocation> locations;
  std::string protected_dir;  // the data folder, real path; empty: none
  bool landlock = false;      // folders may be fixed by Landlock rules
};

LayoutPlan plan_writable_layout(const LayoutInput& in);

// Small path helpers the sandbox shares with its layout.
std::string real_path(const std::string& path);
std::string link_target(const std::string& path);  // empty: not a link
bool is_dir(const std::string& path, bool follow);
std::string parent_of(const std::string& path);

}  // namespace pv
