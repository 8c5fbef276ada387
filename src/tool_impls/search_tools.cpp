#include "tool_impls/search_tools.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "base/truncate.hpp"
#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "tool_impls/file_support.hpp"
#include "tool_impls/lower_match.hpp"
#include "tool_impls/own_data.hpp"
#include "tool_impls/paths.hpp"

namespace pv {
namespace {

using tool_io::fill;
using tool_io::string_arg;

constexpr std::string_view T_MISSING_QUERY = "缺 query";
constexpr std::string_view T_FOUND = "找到 {} 个:\n{}";
constexpr std::string_view T_NOTHING_FOUND = "在 {} 下没找到名字含「{}」的文件";
constexpr std::string_view T_HIT = "{}:{}: {}";
constexpr std::string_view T_HITS = "命中 {} 处:\n{}";
constexpr std::string_view T_NO_HITS = "在 {} 下没搜到「{}」";

bool skipped_name(std::string_view name, bool skip_dist) {
  return name.empty() || name.front() == '.' || name == "target" || name == "Library" ||
         name == "node_modules" || (skip_dist && name == "dist");
}

enum class EntryKind { Folder, File, Other };

// The entry's own type (links not followed); folder entries of most file systems carry it.
EntryKind kind_of(int dir_fd, const dirent* ent) {
  switch (ent->d_type) {
    case DT_DIR: return EntryKind::Folder;
    case DT_REG:
    case DT_LNK: return EntryKind::File;
    case DT_UNKNOWN: {
      struct stat st {};
      if (::fstatat(dir_fd, ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return EntryKind::Other;
      if (S_ISDIR(st.st_mode)) return EntryKind::Folder;
      return (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) ? EntryKind::File : EntryKind::Other;
    }
    default: return EntryKind::Other;
  }
}

// A subfolder that is not a link, opened for listing; -1 when it cannot be.
int open_subfolder(int dir_fd, const char* name) {
  return ::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

int open_start_folder(const std::string& folder) {
  return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += '\n';
    out += items[i];
  }
  return out;
}

struct FindWalk {
  const std::string& q;
  std::vector<std::string>& results;

  // Takes ownership of fd.
  void walk(int fd, const std::string& folder, int level) {
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
      ::close(fd);
      return;
    }
    while (results.size() < FIND_MAX_RESULTS) {
      const dirent* ent = ::readdir(dir);
      if (ent == nullptr) break;
      const std::string_view raw = ent->d_name;
      if (skipped_name(raw, false)) continue;
      const std::string name = tool_io::name_text(raw);
      std::string path = join_path(folder, name);
      if (lower_for_match(name).find(q) != std::string::npos) results.push_back(path);
      if (level + 1 >= FIND_MAX_DEPTH || results.size() >= FIND_MAX_RESULTS) continue;
      if (kind_of(::dirfd(dir), ent) != EntryKind::Folder) continue;
      const int sub = open_subfolder(::dirfd(dir), ent->d_name);
      if (sub >= 0) walk(sub, path, level + 1);
    }
    ::closedir(dir);
  }
};

struct SearchWalk {
  LineMatcher matcher;
  std::vector<std::string>& hits;
  // The data folder's key and token files and their copies: their lines are never shown.
  OwnData own;
  tool_io::ReadBuffer buffer;

  bool full() const { return hits.size() >= SEARCH_MAX_HITS; }

  // in_data: whether dir_fd is the data folder, for an entry that is no link; else nullptr.
  void search_file(int dir_fd, const char* raw_name, const std::string& path, const bool* in_data) {
    const auto r = tool_io::read_regular_file_at(dir_fd, raw_name, SEARCH_MAX_FILE_BYTES, buffer,
                                                 own, in_data);
    if (r.kind != tool_io::FileRead::Kind::Ok) return;
    const std::string_view bytes = buffer.view();
    if (std::memchr(bytes.data(), 0, std::min(bytes.size(), BINARY_PROBE_BYTES)) != nullptr) return;
    matcher.scan(bytes, [&](std::uint64_t line_no, std::string_view line) {
      const std::string text = utf8_lossy(line);
      const std::string_view shown = utf8_first(trim(text), SEARCH_LINE_MAX_CHARS);
      hits.push_back(fill(T_HIT, {path, std::to_string(line_no), shown}));
      return !full();
    });
  }

  // Takes ownership of fd.
  void walk(int fd, const std::string& folder, int level) {
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
      ::close(fd);
      return;
    }
    struct stat st {};
    const bool in_data = ::fstat(::dirfd(dir), &st) != 0 || own.is_data_folder(st);
    while (!full()) {
      const dirent* ent = ::readdir(dir);
      if (ent == nullptr) break;
      const std::string_view raw = ent->d_name;
      if (skipped_name(raw, true)) continue;
      const EntryKind kind = kind_of(::dirfd(dir), ent);
      if (kind == EntryKind::Other) continue;
      const std::string path = join_path(folder, tool_io::name_text(raw));
      if (kind == EntryKind::Folder) {
        if (level + 1 > SEARCH_MAX_DEPTH) continue;
        const int sub = open_subfolder(::dirfd(dir), ent->d_name);
        if (sub >= 0) walk(sub, path, level + 1);
      } else {
        // A link may lead anywhere: it is judged by what it opens.
        search_file(::dirfd(dir), ent->d_name, path, ent->d_type == DT_REG ? &in_data : nullptr);
      }
    }
    ::closedir(dir);
  }
};

}  // namespace

void find_walk(const std::string& folder, const std::string& q, std::vector<std::string>& results,
               int level) {
  if (level >= FIND_MAX_DEPTH || results.size() >= FIND_MAX_RESULTS) return;
  const int fd = open_start_folder(folder);
  if (fd < 0) return;
  FindWalk{q, results}.walk(fd, folder, level);
}

void search_walk(const std::string& folder, const std::string& q, std::vector<std::string>& hits,
                 int level) {
  if (level > SEARCH_MAX_DEPTH || hits.size() >= SEARCH_MAX_HITS) return;
  const int fd = open_start_folder(folder);
  if (fd < 0) return;
  SearchWalk walker{LineMatcher(q), hits, OwnData::look(), {}};
  walker.walk(fd, folder, level);
}

Result<std::string> find_files(const Json& args) {
  const auto query = string_arg(args, "query");
  if (!query) return fail(std::string(T_MISSING_QUERY));
  const std::string folder = resolve_path(string_arg(args, "dir").value_or("~"));
  std::vector<std::string> results;
  find_walk(folder, to_lower(*query), results, 0);
  if (results.empty()) return fill(T_NOTHING_FOUND, {folder, *query});
  return fill(T_FOUND, {std::to_string(results.size()), joined(results)});
}

Result<std::string> search_text(const Json& args) {
  const auto query = string_arg(args, "query");
  if (!query) return fail(std::string(T_MISSING_QUERY));
  const std::string folder = resolve_path(string_arg(args, "dir").value_or("~"));
  std::vector<std::string> hits;
  search_walk(folder, to_lower(*query), hits, 0);
  if (hits.empty()) return fill(T_NO_HITS, {folder, *query});
  return fill(T_HITS, {std::to_string(hits.size()),
                       truncate_middle(joined(hits), SEARCH_RESULT_MAX_CHARS)});
}

}  // namespace pv
