#include "platform/helper_programs.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>

namespace pv {
namespace {

std::string parent_of(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::string helper_program_path(std::string_view name) {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  const std::string exe_dir = n > 0 ? parent_of(std::string(buf, static_cast<std::size_t>(n))) : ".";
  const std::string beside = exe_dir + "/" + std::string(name);
  if (is_executable_file(beside)) return beside;
  const std::string above = parent_of(exe_dir) + "/" + std::string(name);
  if (is_executable_file(above)) return above;
  return beside;
}

}  // namespace pv
