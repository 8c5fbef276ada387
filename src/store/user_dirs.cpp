#include "store/user_dirs.hpp"

#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "store/data_dir.hpp"

namespace pv {

std::optional<std::string> user_dir_in(std::string_view file_text, std::string_view name,
                                       std::string_view home) {
  std::optional<std::string> found;
  while (!file_text.empty()) {
    const auto eol = file_text.find('\n');
    std::string_view line = file_text.substr(0, eol);
    file_text.remove_prefix(eol == std::string_view::npos ? file_text.size() : eol + 1);

    auto skip_blanks = [&line] {
      while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    };
    skip_blanks();
    if (!line.starts_with(name)) continue;
    line.remove_prefix(name.size());
    skip_blanks();
    if (!line.starts_with('=')) continue;
    line.remove_prefix(1);
    skip_blanks();
    if (!line.starts_with('"')) continue;
    line.remove_prefix(1);

    std::string dir;
    if (line.starts_with("$HOME") && (line.size() == 5 || line[5] == '/' || line[5] == '"')) {
      dir = home;
      line.remove_prefix(5);
    } else if (!line.starts_with('/')) {
      continue;  // only $HOME-relative and absolute paths are valid
    }
    bool closed = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
      if (line[i] == '"') {
        closed = true;
        break;
      }
      if (line[i] == '\\' && i + 1 < line.size()) ++i;
      dir += line[i];
    }
    if (!closed) continue;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    if (!dir.empty()) found = std::move(dir);  // the last valid line wins
  }
  return found;
}

std::string user_dir(std::string_view name, std::string_view fallback) {
  const std::string home = home_dir();
  std::string config = env_get("XDG_CONFIG_HOME").value_or("");
  if (config.empty() || config.front() != '/') config = home + "/.config";
  if (const auto text = read_file_bytes(config + "/user-dirs.dirs"))
    if (auto dir = user_dir_in(*text, name, home)) return std::move(*dir);
  return home + "/" + std::string(fallback);
}

}  // namespace pv
