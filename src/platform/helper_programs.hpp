#pragma once
// Where the programs Pivora starts by name are found. Its own small helpers (such as
// pivora-screenshot) sit beside the running executable, else in the folder above it, which is
// where they sit for the tests and benchmarks that run from sub-folders of the build folder.
// The system's programs (xclip, tesseract, xdg-open, git) and desktop entries come from fixed
// system folders that only root can change, never through PATH or the user's XDG folders:
// a command could write a program or an entry of that name into a folder the user owns.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace pv {

// The path of the first candidate that is an executable file; the one beside the running
// executable when neither is (starting it then reports the missing file).
std::string helper_program_path(std::string_view name);

// The system's folders of programs, in lookup order: the packages' own first, /usr/local/bin
// only for what they lack.
inline constexpr std::string_view SYSTEM_PROGRAM_DIRS[] = {"/usr/bin", "/bin", "/usr/sbin", "/sbin",
                                                           "/usr/local/bin"};

// The system's folders of desktop entries (the packages', the local administrator's, and the
// system-wide exports of flatpak and snap), in lookup order.
inline constexpr std::string_view SYSTEM_APPLICATION_DIRS[] = {
    "/usr/local/share/applications", "/usr/share/applications",
    "/var/lib/flatpak/exports/share/applications", "/var/lib/snapd/desktop/applications"};

// The system's program `name`: the real path of the first executable regular file of that
// name in SYSTEM_PROGRAM_DIRS that belongs to root alone (root_owned_real_path). The real
// path, so that no link on the way is followed again when it starts. The system error text of
// ENOENT when there is none, as starting a missing program gives it.
Result<std::string> system_program(std::string_view name);

// The system's desktop entry "<id>.desktop", by the same rule in SYSTEM_APPLICATION_DIRS;
// nullopt when there is none.
std::optional<std::string> system_desktop_entry(std::string_view id);

// The real path of `path` when it and every folder above it belong to root and no group or
// other user may write them; nullopt otherwise (or when it does not exist).
std::optional<std::string> root_owned_real_path(const std::string& path);

// For tests: folders searched instead of the fixed ones, taken as given; nullopt restores the
// fixed ones.
struct SystemFolders {
  std::vector<std::string> programs;
  std::vector<std::string> applications;
};
void replace_system_folders_for_tests(std::optional<SystemFolders> folders);

}  // namespace pv
