#pragma once
// The tool bodies' own guard of the data folder. The permission gate judges the path a call
// names; a link flipped after it decided would take the tool elsewhere, so the tools judge the
// file they actually opened, by its device and inode and by its real path from the open
// descriptor: a secret file (the key, the MCP servers' tokens, every copy a save or an editor
// makes of them, and the file such an entry leads to when it is a link) is never read, and
// nothing in the data folder, nor a file a secret link leads to, is written or moved away.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>

namespace pv {

// The text of a refused call, in the gate and in the tools alike.
inline constexpr std::string_view OWN_DATA_DENIED_TEXT =
    "【操作未执行】目标是皮沃自身的配置/记忆/留痕文件:存 Key 和令牌的 config.json、mcp.json "
    "不允许读取,这些文件也都不允许由工具修改。如需更新记忆请用 "
    "save_memory;其他控制面文件只有用户本人能改。";

// The data folder as it stood when looked at: its identity and that of its top-level entries.
// Without a data folder nothing is refused.
class OwnData {
 public:
  static OwnData look();

  // The open file fd (fstat'ed as st) is one of the data folder's secret files.
  bool is_secret(int fd, const struct stat& st) const;
  // The same for a file opened as the entry `name` of a folder (links not followed) that is
  // or is not the data folder: no need to ask the kernel where it is.
  bool is_secret_entry(bool in_data_folder, std::string_view name, const struct stat& st) const;
  // st is the data folder's.
  bool is_data_folder(const struct stat& st) const;
  // The open file or folder fd (fstat'ed as st) is the data folder or lies inside it.
  bool holds(int fd, const struct stat& st) const;
  // Moving the entry st would take the data folder or a secret with it: it is the data folder,
  // a folder above it, or the file that a secret entry which is a link leads to.
  bool carries(const struct stat& st) const;

 private:
  struct Id {
    std::uint64_t dev = 0, ino = 0;
    bool operator==(const Id&) const = default;
  };
  static Id id_of(const struct stat& st);
  bool is_folder(const std::string& path) const;

  bool present_ = false;
  Id folder_;
  std::vector<Id> secrets_;       // entries with a secret name, and link_targets_
  std::vector<Id> entries_;       // every top-level entry (a hard link elsewhere is the same
                                  // file), and link_targets_
  std::vector<Id> link_targets_;  // the regular files that secret entries which are links lead to
  std::vector<Id> above_;         // the folders that hold it, up to the root
};

// The path the kernel names for an open descriptor (" (deleted)" kept); empty when unknown.
std::string descriptor_path(int fd);

}  // namespace pv
