#pragma once
// The places where a file tool's write is asked about first, for the permission gate (which
// asks before the write) and for the file tools (which judge where a write really lands, so a
// link changed after the gate decided cannot lead it there): the protected locations
// (platform/protected_paths.hpp), and every hidden entry of the home folder, where programs keep
// the settings they read when they run later (~/.npmrc, ~/.vimrc, ~/.local/lib/python3.11,
// ~/.config/fish, ...).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/protected_paths.hpp"

namespace pv {

// What a write into the place would do later.
struct WritePlace {
  std::optional<ProtectedKind> protected_kind;  // nothing: a hidden entry of the home folder
  bool operator==(const WritePlace&) const = default;
};

// Whether a path is where something is put (written, made, moved to) or where something is
// taken from (moved away): taking an entry out of a hidden folder plants nothing.
enum class PlaceUse { Into, From };

class WritePlaces {
 public:
  // For this home folder and PATH value, the home folder's protected entries and hidden
  // entries named both as `home` and as the folder it really is, and the PATH folders named
  // both as given and as they resolve.
  WritePlaces(const std::string& home, std::string_view path_env);
  // From home_dir() and PATH now.
  static WritePlaces now();

  // The place that `path` (absolute) lies in, judged lexically, for that use; nothing for an
  // ordinary place.
  std::optional<WritePlace> of(std::string_view path, PlaceUse use) const;

  // `home` and `path_env` are the ones these places were made for.
  bool made_for(const std::string& home, std::string_view path_env) const {
    return home == home_ && path_env == path_env_;
  }

 private:
  std::string home_;
  std::string path_env_;
  std::vector<std::string> homes_;  // lexically normal: as named, and as it resolves
  std::vector<ProtectedLocation> locations_;
};

}  // namespace pv
