#pragma once
// Pieces shared by the file, search and web tool bodies: reading their JSON arguments,
// filling the "{}" slots of their fixed texts, splitting text into lines, and reading a
// file that may be anything (a FIFO, a device, a /proc entry) without hanging or reading
// more than a limit.

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

#include "base/text.hpp"
#include "tool_impls/own_data.hpp"
#include "tool_impls/write_places.hpp"

namespace pv::tool_io {

// The text of a key that holds a JSON string; nothing when absent or of another type.
std::optional<std::string> string_arg(const Json& args, std::string_view key);

// A key that holds a non-negative JSON integer; nothing otherwise.
std::optional<std::uint64_t> count_arg(const Json& args, std::string_view key);

using pv::fill;  // the "{}" slots of the fixed texts

// Lines of a text: a line ends at "\n" and loses a "\r" just before it; a last line without
// "\n" counts; a final "\n" starts no empty line.
std::vector<std::string_view> split_lines(std::string_view text);

// Folder entry name as text, the way join_path callers show it.
std::string name_text(std::string_view raw_name);

// Bytes of a file read, kept between reads so a walk over many files allocates rarely.
class ReadBuffer {
 public:
  std::string_view view() const { return {data_.get(), size_}; }
  std::string take() const { return std::string(view()); }
  void clear() { size_ = 0; }
  // Room for at least n bytes past the current size; gives the write position.
  char* reserve_more(std::size_t n);
  std::size_t room() const { return cap_ - size_; }
  void grow(std::size_t n) { size_ += n; }
  std::size_t size() const { return size_; }

 private:
  std::unique_ptr<char[]> data_;
  std::size_t cap_ = 0;
  std::size_t size_ = 0;
};

struct FileRead {
  enum class Kind { Ok, OpenFailed, NotRegular, TooLarge, ReadFailed, Secret };
  Kind kind = Kind::Ok;
  int errnum = 0;          // OpenFailed, ReadFailed
  std::uint64_t size = 0;  // TooLarge: the size seen
};

// Reads the regular file at path (links followed) into out, never more than max_bytes + 1
// bytes. What is opened is checked after opening, so a file swapped for a FIFO or a device
// cannot block the read, and a file that turns out to be one of own's secrets is not read
// (Secret).
FileRead read_regular_file(const std::string& path, std::uint64_t max_bytes, ReadBuffer& out,
                           const OwnData& own);
// The same for name inside the open folder dir_fd. With folder_is_data (whether dir_fd is the
// data folder) a name that is no link is read where it stands and judged by its name and
// identity, which spares asking the kernel for its path; a link is followed and judged fully.
FileRead read_regular_file_at(int dir_fd, const char* name, std::uint64_t max_bytes,
                              ReadBuffer& out, const OwnData& own,
                              const bool* folder_is_data = nullptr);

// Refusals of a write: what it reaches lies in own's data folder (OPEN_REFUSED), or, reached
// through a link, in a place asked about (write_places.hpp) that the path the call named is not
// (PLACE_REFUSED): a link changed after the permission gate judged the name.
inline constexpr int OPEN_REFUSED = -1000000;
inline constexpr int PLACE_REFUSED = -1000002;

// What a file tool's writes may reach. Every entry it makes, replaces or moves is judged by
// where it really is (the real path of the open folder that holds it) before it is touched.
class WriteGuard {
 public:
  // places: judged where the mode asks before such writes; null where it does not (bypass).
  WriteGuard(const OwnData& own, const WritePlaces* places) : own_(own), places_(places) {}
  const OwnData& own() const { return own_; }

  // The entry `name` of the open folder `dir`, for the path `named` that the call named for
  // it: 0, PLACE_REFUSED, or EIO when the folder's real path cannot be told. The data folder is
  // judged apart (OwnData::holds).
  int judge(int dir, std::string_view name, std::string_view named, PlaceUse use) const;
  // The entry last judged, refused or not: its real path and the path named for it.
  const std::string& last_real() const { return real_; }
  const std::string& last_named() const { return named_; }

 private:
  const OwnData& own_;
  const WritePlaces* places_;
  mutable std::string real_;
  mutable std::string named_;
};

// Opens path for writing a whole file, links followed, without truncating it: a descriptor,
// -errno, or OPEN_REFUSED / PLACE_REFUSED. The folder that holds it is opened and judged first,
// so nothing is created in the data folder, and a new file is judged where it would be made
// before it is made (named: the path the call named).
int open_for_whole_write(const std::string& path, const WriteGuard& guard, std::string_view named);

// Makes the missing folders of path (absolute) one at a time, each inside the folder opened
// just before, judged before it is made, so no link leads a new folder into the data folder or
// a place asked about. 0, the errno of the failure, OPEN_REFUSED or PLACE_REFUSED.
int make_folders(const std::string& path, const WriteGuard& guard);

// The folder that holds a path's last component, opened (links followed) and judged, so that
// a rename from or into it cannot be led into the data folder by a link changed meanwhile.
struct ParentFolder {
  int fd = -1;
  std::string last;  // the last component, trailing '/' kept
  ParentFolder() = default;
  ParentFolder(const ParentFolder&) = delete;
  ParentFolder& operator=(const ParentFolder&) = delete;
  ~ParentFolder();
};
// 0, the errno of the failure, or OPEN_REFUSED when the folder lies in own's data folder.
int open_parent_folder(const std::string& path, const OwnData& own, ParentFolder& out);

}  // namespace pv::tool_io
