#pragma once
// The user's own folders as this machine names them (the desktop, documents, downloads): the
// XDG user-dirs file (~/.config/user-dirs.dirs, or under XDG_CONFIG_HOME), which a Chinese
// desktop fills with 桌面, 文档, 下载 and an English one with Desktop, Documents, Downloads.

#include <optional>
#include <string>
#include <string_view>

namespace pv {

// The folder that the text of a user-dirs.dirs file gives for name (e.g. "XDG_DOWNLOAD_DIR"):
// "$HOME/..." or an absolute path in double quotes, with home in place of $HOME; the last valid
// line wins; nothing when the file names none.
std::optional<std::string> user_dir_in(std::string_view file_text, std::string_view name,
                                       std::string_view home);

// The folder of this user for name, or fallback (relative to the home folder) when the file
// names none.
std::string user_dir(std::string_view name, std::string_view fallback);

}  // namespace pv
