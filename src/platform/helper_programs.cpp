/*
 * Finds the programs and desktop entries the program starts by name. Its own helpers are looked up
 * beside the running executable (read from /proc/self/exe), then in the folder above it. System
 * programs and entries come from the fixed folder lists, and a file counts only when
 * root_owned_real_path accepts it. Tests can swap in their own folders under override_mutex, and
 * those are searched without the root check.
 */
#include "platform/helper_programs.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "base/os_error.hpp"
#include "base/thread_annotations.hpp"

namespace pv {
namespace {

// Examples: "a/b/c" gives "a/b", "/x" gives "/", and "x" gives ".".
std::string parent_of(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool is_executable_file(const std::string& path) {
  struct stat st {};
  // stat follows links, so a link to an executable regular file passes; access checks X_OK for the
  // real user.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

constinit Mutex override_mutex;

std::optional<SystemFolders>& folders_override() PV_REQUIRES(override_mutex) {
  static std::optional<SystemFolders> folders;
  return folders;
}

// The first file `name` of the folders that passes `usable`: the test folders as they are,
// the fixed ones only where root alone can change the file.
template <std::size_t N, typename Usable>
std::optional<std::string> first_in(const std::string_view (&fixed)[N],
                                    std::vector<std::string> SystemFolders::*tests,
                                    const std::string& name, Usable usable) {
  {
    // The lock is held only while the override is read. Once an override is set, the fixed folders
    // are never tried, even when no test folder has the file.
    const MutexLock lock(override_mutex);
    if (const auto& o = folders_override()) {
      for (const std::string& dir : (*o).*tests)
        if (const std::string path = dir + "/" + name; usable(path)) return path;
      return std::nullopt;
    }
  }
  for (const std::string_view dir : fixed) {
    const std::string path = std::string(dir) + "/" + name;
    if (!usable(path)) continue;
    // A file that fails the root check does not end the search; the next folder is tried.
    if (auto real = root_owned_real_path(path)) return real;
  }
  return std::nullopt;
}

}  // namespace

std::string helper_program_path(std::string_view name) {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  const std::string exe_dir =
      n > 0 ? parent_of(std::string(buf, static_cast<std::size_t>(n))) : ".";
  const std::string beside = exe_dir + "/" + std::string(name);
  if (is_executable_file(beside)) return beside;
  const std::string above = parent_of(exe_dir) + "/" + std::string(name);
  if (is_executable_file(above)) return above;
  return beside;
}

std::optional<std::string> root_owned_real_path(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return std::nullopt;
  std::string r(real);
  std::free(real);
  // The file itself, then each folder above it up to the root.
  for (std::string at = r;; at = parent_of(at)) {
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) return std::nullopt;
    if (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return std::nullopt;
    if (at == "/") return r;
  }
}

Result<std::string> system_program(std::string_view name) {
  // A name with a '/' would leave the folders.
  if (!name.empty() && name.find('/') == std::string_view::npos) {
    if (auto path = first_in(SYSTEM_PROGRAM_DIRS, &SystemFolders::programs, std::string(name),
                             is_executable_file))
      return std::move(*path);
  }
  return fail(error_text(ENOENT));
}

std::optional<std::string> system_desktop_entry(std::string_view id) {
  if (id.empty() || id.find('/') != std::string_view::npos) return std::nullopt;
  return first_in(SYSTEM_APPLICATION_DIRS, &SystemFolders::applications,
                  std::string(id) + ".desktop", is_regular_file);
}

void replace_system_folders_for_tests(std::optional<SystemFolders> folders) {
  const MutexLock lock(override_mutex);
  folders_override() = std::move(folders);
}

}  // namespace pv
