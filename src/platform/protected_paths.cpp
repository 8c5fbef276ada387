/*
 * Builds the list of protected locations for a home folder and a PATH value, and classifies a path
 * against such a list. `protected_locations` normalizes the home folder, joins each listed
 * home-relative name to it with a kind chosen by name, then appends each absolute PATH folder not
 * already listed as a folder. `protected_kind_of` normalizes the queried path and returns the kind
 * of the first list entry that holds it, or else checks for a repository's hooks or config. Both
 * rely on `normal_absolute_path` and `is_below_or_same`, which expect or produce absolute,
 * lexically normal paths.
 */
#include "platform/protected_paths.hpp"

#include <algorithm>

namespace pv {
namespace {

// Any listed file outside the two named groups is a shell startup file, e.g. ".bashrc", ".inputrc"
// or ".bash_logout".
ProtectedKind kind_of_home_file(std::string_view name) {
  if (name == ".gitconfig") return ProtectedKind::keys;
  if (name == ".xprofile" || name == ".xsessionrc" || name == ".pam_environment" ||
      name == ".bash_profile" || name == ".profile" || name == ".bash_login" || name == ".zprofile")
    return ProtectedKind::login_startup;
  return ProtectedKind::shell_startup;
}

// Folders not named here, such as ".config/autostart" or ".config/systemd", count as login
// startup.
ProtectedKind kind_of_home_folder(std::string_view name) {
  if (name == ".ssh" || name == ".gnupg" || name == ".config/git") return ProtectedKind::keys;
  if (name == ".local/bin" || name == "bin" || name == ".local/share/applications")
    return ProtectedKind::program_folder;
  return ProtectedKind::login_startup;
}

}  // namespace

bool is_below_or_same(std::string_view path, std::string_view base) {
  // Without this, base "/" would fail the check below: for "/a" the character after the base is
  // 'a', not '/'.
  if (base == "/") return true;
  if (path.size() < base.size() || path.compare(0, base.size(), base) != 0) return false;
  // Stops false prefixes: base "/home/u" does not hold "/home/user", whose next character is 's'.
  return path.size() == base.size() || path[base.size()] == '/';
}

std::string normal_absolute_path(std::string_view path) {
  if (path.empty() || path.front() != '/') return {};
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    std::size_t j = i;
    while (j < path.size() && path[j] != '/') ++j;
    const std::string_view part = path.substr(i, j - i);
    if (part.empty() || part == ".") {
    } else if (part == "..") {
      // A ".." at the root is dropped, so "/../x" becomes "/x".
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(part);
    }
    i = j;
  }
  if (parts.empty()) return "/";
  std::string out;
  for (const auto& p : parts) {
    out += '/';
    out += p;
  }
  return out;
}

std::vector<ProtectedLocation> protected_locations(const std::string& home,
                                                   std::string_view path_env) {
  std::vector<ProtectedLocation> out;
  const std::string base = normal_absolute_path(home);
  if (!base.empty()) {
    // A home folder of "/" gives "/.bashrc" rather than "//.bashrc".
    const std::string prefix = base == "/" ? std::string() : base;
    for (std::string_view name : HOME_PROTECTED_FILES)
      out.push_back({prefix + "/" + std::string(name), false, kind_of_home_file(name)});
    for (std::string_view name : HOME_PROTECTED_FOLDERS)
      out.push_back({prefix + "/" + std::string(name), true, kind_of_home_folder(name)});
  }
  std::size_t i = 0;
  // `<=` also handles the entry after the last colon; "/usr/bin::/bin" yields "/usr/bin", "",
  // "/bin".
  while (i <= path_env.size()) {
    std::size_t j = path_env.find(':', i);
    if (j == std::string_view::npos) j = path_env.size();
    const std::string dir = normal_absolute_path(path_env.substr(i, j - i));
    i = j + 1;
    // An empty or relative entry means a folder that changes with the working folder: the
    // shell is started with a PATH of absolute folders only, so such entries name nothing.
    if (dir.empty() || dir == "/") continue;
    // Leaves out repeated PATH folders and ones already listed for the home folder, such as
    // ~/.local/bin.
    const bool known = std::any_of(out.begin(), out.end(), [&](const ProtectedLocation& l) {
      return l.folder && l.path == dir;
    });
    if (!known) out.push_back({dir, true, ProtectedKind::program_folder});
  }
  return out;
}

std::optional<ProtectedKind> protected_kind_of(std::string_view path,
                                               const std::vector<ProtectedLocation>& locations) {
  const std::string p = normal_absolute_path(path);
  if (p.empty()) return std::nullopt;
  // The first match in list order wins, so home entries take precedence over PATH folders.
  for (const auto& l : locations) {
    if (l.folder ? is_below_or_same(p, l.path) : p == l.path) return l.kind;
  }
  // A repository's hooks run on the user's next git command there; its config can name a
  // program for git to run (core.fsmonitor, core.hooksPath, aliases).
  for (std::size_t at = p.find("/.git/"); at != std::string::npos; at = p.find("/.git/", at + 1)) {
    const std::string_view rest = std::string_view(p).substr(at + 6);
    if (rest == "config" || rest == "hooks" || rest.rfind("hooks/", 0) == 0)
      return ProtectedKind::git_hooks;
  }
  return std::nullopt;
}

}  // namespace pv
