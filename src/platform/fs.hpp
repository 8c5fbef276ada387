#pragma once
// Whole-file reads and writes of the program's own files.
//
// A write never leaves a half-written file: the bytes go to a temporary file in the same
// folder (whose name never ends in ".json", so listings of the folder never see it) and that
// file is renamed over the target. Rarely written files that must survive a power loss ask
// for an fsync before the rename.

#include <string>
#include <string_view>

#include "base/result.hpp"

namespace pv {

struct WriteOptions {
  unsigned mode = 0644;  // permission bits of a newly created file
  bool sync = false;     // fsync the temporary file before the rename
};

// Mode for files that hold a key or a conversation.
inline constexpr unsigned PRIVATE_FILE_MODE = 0600;
inline constexpr unsigned PRIVATE_DIR_MODE = 0700;

Status write_file_atomic(const std::string& path, std::string_view data,
                         WriteOptions options = {});

// The whole file as bytes (not checked for UTF-8). Errors are system error texts. Regular
// files only, opened without waiting: a FIFO or a device in place of a file of the program
// would hang the read or never end it.
Result<std::string> read_file_bytes(const std::string& path);

// A descriptor for appending to a regular file, created with mode when missing, or -1 (errno
// set) for anything else, without waiting on a FIFO. The caller closes it.
int open_regular_for_append(const std::string& path, unsigned mode);

// Deletes the temporary files that write_file_atomic left in dir for a target named target
// (any target when empty) because its writer died between the write and the rename: such a
// file may hold a key or a conversation. Files of a writer that still runs are kept.
void remove_stale_temp_files(const std::string& dir, std::string_view target = {});

// Creates the folder and its missing parents (mode for the folders it makes). Gives the
// system error text of the first failure other than "exists".
Status make_dirs(const std::string& path, unsigned mode = 0755);

// Deletes a file; a missing file is not an error.
Status remove_file(const std::string& path);

bool is_dir(const std::string& path);
bool path_exists(const std::string& path);  // lstat: a dangling link exists

}  // namespace pv
