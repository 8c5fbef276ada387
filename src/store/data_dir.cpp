#include "store/data_dir.hpp"

#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "base/utf8.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"

namespace pv {

std::string home_dir() {
  if (auto v = env_get("USERPROFILE")) return *v;
  if (auto v = env_get("HOME")) return *v;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] != '\0' && utf8_valid(found->pw_dir))
    return found->pw_dir;
  return "/tmp";
}

std::string data_dir_text() {
  if (auto v = env_get("PIVORA_HOME"); v && !v->empty()) return *v;
  return home_dir() + "/.pivora";
}

std::string data_dir_shown() {
  const std::string dir = utf8_lossy(data_dir_text());
  std::string home = utf8_lossy(home_dir());
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  if (home.size() > 1 && dir.size() > home.size() + 1 && dir.starts_with(home + "/"))
    return "~" + dir.substr(home.size());
  return dir;
}

std::string data_dir() {
  std::string dir = data_dir_text();
  (void)make_dirs(dir, PRIVATE_DIR_MODE);
  return dir;
}

void secure_data_dir() {
  (void)make_dir_private_if_owned(data_dir(), true);
}

std::string data_path(const std::string& name) {
  return data_dir() + "/" + name;
}

void remove_stale_temp_files_of_data() {
  const std::string dir = data_dir();
  remove_stale_temp_files(dir);
  remove_stale_temp_files(dir + "/sessions");
}

bool is_secret_data_file_name(std::string_view name) {
  for (const std::string_view secret : SECRET_DATA_FILES) {
    if (name.find(secret) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace pv
