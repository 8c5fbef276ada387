#pragma once
// The protected locations: where a write plants something that later runs outside every
// sandbox, or unlocks the user's accounts. Shell and login startup files, autostart and
// systemd user units, desktop entries, the folders of programs found by PATH, the hooks and
// config of a git repository, the user's keys. One list, read by the shell sandbox (which keeps
// them read-only for a command the user did not confirm) and by the permission gate (which asks
// before a file tool writes there).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pv {

// What a write into the location would do later; the gate words its confirmation from it.
enum class ProtectedKind {
  shell_startup,   // runs in every new shell (.bashrc, .profile, .inputrc, ...)
  login_startup,   // runs at the next login (autostart, systemd user units, environment.d, ...)
  program_folder,  // a program found by name (PATH folders, ~/.local/bin, ~/bin, desktop entries)
  keys,            // the user's keys and the settings that hold them (.ssh, .gnupg, git config)
  git_hooks,       // a repository's hooks and config (run by git in that repository)
};

// Files in the home folder, relative to it.
inline constexpr std::string_view HOME_PROTECTED_FILES[] = {
    ".bashrc",   ".bash_profile", ".profile",        ".bash_login", ".bash_logout",
    ".zshrc",    ".zprofile",     ".zshenv",         ".inputrc",    ".gitconfig",
    ".xprofile", ".xsessionrc",   ".pam_environment"};

// Folders in the home folder, relative to it: everything below them is protected too.
inline constexpr std::string_view HOME_PROTECTED_FOLDERS[] = {".config/autostart",
                                                              ".config/systemd",
                                                              ".config/environment.d",
                                                              ".local/share/applications",
                                                              ".local/bin",
                                                              "bin",
                                                              ".ssh",
                                                              ".gnupg",
                                                              ".config/git"};

struct ProtectedLocation {
  std::string path;     // absolute and lexically normal (no ".", "..", doubled or trailing '/')
  bool folder = false;  // a folder: every path below it is protected as well
  ProtectedKind kind = ProtectedKind::shell_startup;
};

// The fixed locations for this home folder and PATH value: the home folder's files and
// folders above, then every absolute folder named in `path_env` (duplicates left out).
std::vector<ProtectedLocation> protected_locations(const std::string& home,
                                                   std::string_view path_env);

// The kind of protected location that a write of `path` (absolute) would go into: `path` is one
// of `locations`, lies below a protected folder of them, or lies in a repository's ".git/hooks"
// or is its ".git/config" (anywhere in the path). nullopt: not protected. The path is judged
// lexically; a caller that must see through links judges the resolved path as well.
std::optional<ProtectedKind> protected_kind_of(std::string_view path,
                                               const std::vector<ProtectedLocation>& locations);

// `path` is `base` or lies below it; both absolute and lexically normal.
bool is_below_or_same(std::string_view path, std::string_view base);

// Lexically normal form of an absolute path ("/a/./b//c/../d/" -> "/a/b/d"); empty for a path
// that is not absolute.
std::string normal_absolute_path(std::string_view path);

}  // namespace pv
