#pragma once
// Tool bodies that read and change single files and folders, and the memory file. Each takes
// the call's JSON arguments and gives a success text or a failure text (the error of the
// Result); paths are resolved against the home folder.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"
#include "store/permission_mode.hpp"

namespace pv {

inline constexpr std::uint64_t READ_FILE_MAX_BYTES = 5'000'000;
inline constexpr std::uint64_t READ_FILE_DEFAULT_LIMIT = 800;
inline constexpr std::size_t READ_FILE_MAX_CHARS = 40000;
inline constexpr std::size_t LIST_DIR_LIMIT = 300;
inline constexpr std::string_view MEMORY_HEADER = "# 皮沃记忆";
// One remembered fact, in characters, and the whole memory file, in bytes: the file goes into
// every request's system prompt.
inline constexpr std::size_t MEMORY_FACT_MAX_CHARS = 2000;
inline constexpr std::size_t MEMORY_FILE_MAX_BYTES = 64 * 1024;
inline constexpr std::string_view TRASH_SUBDIR = "{}/.pivora/trash";
inline constexpr std::string_view TRUNCATED_LIST_MARKER = "…(超过 300 条已截断)";

// "写入失败: " followed by the system error text of errnum.
std::string write_error_text(int errnum);

Result<std::string> read_file(const Json& args);  // path*, offset, limit
// The writing tools take the call's mode: where it asks before a write into a protected
// location or a hidden entry of the home folder, such a place reached through a link that the
// path as named is not is refused, as the gate judged the name, not where a link leads later.
// A success names the file really written when a link parts it from the path given.
Result<std::string> write_file(const Json& args,  // path*, content*
                               PermissionMode mode = PermissionMode::Ask);
Result<std::string> edit_file(const Json& args,  // path*, old*, new*
                              PermissionMode mode = PermissionMode::Ask);
Result<std::string> list_dir(const Json& args);  // path (default "~")
Result<std::string> make_dir(const Json& args,   // path*
                             PermissionMode mode = PermissionMode::Ask);
Result<std::string> move_file(const Json& args,  // from*, to*
                              PermissionMode mode = PermissionMode::Ask);
Result<std::string> trash_path(const Json& args,  // path*
                               PermissionMode mode = PermissionMode::Ask);
Result<std::string> save_memory(const Json& args);  // fact*

// The last component of a path, or nothing for a root or a path ending in "..".
std::optional<std::string> last_component(std::string_view path);

}  // namespace pv
