#pragma once
// Whole-file reads and writes of the program's own files.
//
// A write never leaves a half-written file: the bytes go to a temporary file in the same
// folder (whose name never ends in ".json", so listings of the folder never see it) and that
// file is renamed over the target. Rarely written files that must survive a power loss ask
// for an fsync before the rename.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"

struct stat;

namespace pv {

struct WriteOptions {
  unsigned mode = 0644;  // permission bits of a newly created file
  bool sync = false;     // fsync the temporary file before the rename
};

// Mode for files that hold a key or a conversation.
inline constexpr unsigned PRIVATE_FILE_MODE = 0600;
inline constexpr unsigned PRIVATE_DIR_MODE = 0700;

Status write_file_atomic(const std::string& path, std::string_view data, WriteOptions options = {});

// The whole file as bytes (not checked for UTF-8). Errors are system error texts. Regular
// files only, opened without waiting: a FIFO or a device in place of a file of the program
// would hang the read or never end it.
Result<std::string> read_file_bytes(const std::string& path);

// At most max_bytes from the start of a regular file, opened as read_file_bytes opens it, and
// whether that is the whole file.
struct FileHead {
  std::string bytes;
  bool whole = true;
};
Result<FileHead> read_file_head(const std::string& path, std::size_t max_bytes);

// Opens the regular file `name` (relative to dir_fd, or AT_FDCWD) for reading, and never
// anything else: it is reached first with O_PATH, which opens no device, FIFO or socket, judged
// by fstat, and only then opened for reading through that descriptor, so a link or a name
// swapped meanwhile cannot lead the open elsewhere. st gets the status of what stood there
// (a link itself where links are not followed). Gives the descriptor, -errno, or
// OPEN_NOT_REGULAR.
inline constexpr int OPEN_NOT_REGULAR = -1000001;
int open_regular_for_reading(int dir_fd, const char* name, bool follow_links, struct stat& st);

// Appends to out at most max_bytes read from fd at offset, fewer only at the end of the file.
// Gives 0 or the errno of the failure.
int read_at_most(int fd, std::uint64_t offset, std::size_t max_bytes, std::string& out);

// Replaces the whole content of a file of the user's (the file tools' writes) so that a
// failure at any point, a full disk above all, leaves the old content byte for byte:
// - a file with one name: a temporary file in the same folder, renamed over it, keeping the
//   old file's mode and owner;
// - through a symbolic link, the file the link leads to is replaced and the link stays;
// - a file with other hard links, or whose folder or owner forbids the rename: written in
//   place, after the space for the new content has been reserved (a rename would part it
//   from its other names);
// - a FIFO or a device is written to, as there is no old content to keep.
// A new file gets mode 0666 less the umask. Gives 0 or the errno of the failure.
int replace_file_content(const std::string& path, std::string_view data);

// The same for the entry name (no '/', not a link: ELOOP) of the open folder dir, for a caller
// that has found and judged the folder itself.
int replace_file_content_at(int dir, const std::string& name, std::string_view data);

// A descriptor for appending to a regular file, created with mode when missing, or -1 (errno
// set) for anything else, without waiting on a FIFO. The caller closes it.
int open_regular_for_append(const std::string& path, unsigned mode);

// Appends text to the regular file at path (opened as open_regular_for_append opens it) with
// one write, so that lines of concurrent writers never interleave; only the rest of a short
// write follows in another. When the rest cannot be written (a full disk), what was written of
// it is cut off again: the file never ends in part of a line. Gives 0 or the errno of the
// failure.
int append_to_file(const std::string& path, unsigned mode, std::string_view text);

// Writes all of data at the descriptor's position (a FIFO or a device too), going on after a
// short or interrupted write. Gives 0 or the errno.
int write_sequentially(int fd, std::string_view data);

// Deletes the temporary files that write_file_atomic left in dir for a target named target
// (any target when empty) because its writer died between the write and the rename: such a
// file may hold a key or a conversation. A writer holds a lock (flock) on its temporary file
// until the rename; a file whose lock is held is kept, every other one goes.
void remove_stale_temp_files(const std::string& dir, std::string_view target = {});

// Creates the folder and its missing parents (mode for the folders it makes). Gives the
// system error text of the first failure other than "exists".
Status make_dirs(const std::string& path, unsigned mode = 0755);

// Sets a folder that belongs to this user to PRIVATE_DIR_MODE: a folder of someone else's, or
// anything not a folder, is left as it is. A link is followed only when follow_link
// is set. Gives the system error text of a failure.
Status make_dir_private_if_owned(const std::string& path, bool follow_link);

// Deletes a file; a missing file is not an error.
Status remove_file(const std::string& path);

// Deletes a folder with everything in it; links inside are removed, never followed.
Status remove_tree(const std::string& path);

// Deletes the folder `name` inside the open folder `parent` with everything in it. Every step
// goes through descriptors without following a link: a link inside is removed itself, and a
// folder swapped for a link meanwhile is refused, never entered.
Status remove_tree_at(int parent, const std::string& name);

// Moves a folder to a path where nothing may exist yet; never replaces what is there. Gives 0,
// or -1 with errno set.
int rename_noreplace(const std::string& from, const std::string& to);

// The absolute path with every link, "." and ".." resolved (realpath), or the system error.
Result<std::string> canonical_path(const std::string& path);

// Owns one descriptor (-1: none) and closes it.
class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();
  int get() const { return fd_; }

 private:
  int fd_;
};

bool is_dir(const std::string& path);
bool path_exists(const std::string& path);  // lstat: a dangling link exists

// What tells a reader that keeps what it parsed of a file whether the file changed: its device,
// inode, size and both times. The same version means the same content, but for a change in the
// same clock tick, which a cache that must see it guards against on its own.
struct FileVersion {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::int64_t size = -1;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  bool operator==(const FileVersion&) const = default;
};
FileVersion file_version(const struct stat& st);

}  // namespace pv
