#include "tool_impls/file_tools.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>

#include <algorithm>
#include <string>
#include <vector>

#include "base/os_error.hpp"
#include "base/truncate.hpp"
#include "base/utf8.hpp"
#include "platform/clock.hpp"
#include "platform/fs.hpp"
#include "store/data_dir.hpp"
#include "store/permission_mode.hpp"
#include "tool_impls/file_support.hpp"
#include "tool_impls/own_data.hpp"
#include "tool_impls/paths.hpp"
#include "tool_impls/write_places.hpp"

namespace pv {
namespace {

using tool_io::count_arg;
using tool_io::fill;
using tool_io::string_arg;

// Fixed texts of the file tools.
constexpr std::string_view T_MISSING = "缺 ";
constexpr std::string_view T_CANNOT_READ = "读不到 {}: {}";
constexpr std::string_view T_TOO_LARGE = "{} 太大({} 字节),换 run_shell 用 head/tail 看";
constexpr std::string_view T_READ_FAILED = "读取失败: {}";
constexpr std::string_view T_NOT_REGULAR = "不是普通文件";
constexpr std::string_view T_NOT_UTF8 = "不是有效的 UTF-8 文本";
constexpr std::string_view T_READ_OK = "{} (共 {} 行,显示 {}-{}):\n{}";
constexpr std::string_view T_WRITE_FAILED = "写入失败: {}";
constexpr std::string_view T_WRITTEN = "已写入 {} ({} 字节)";
// The file really written and the name the call gave it, when a link parts them.
constexpr std::string_view T_VIA_LINK = "{}(经链接 {})";
constexpr std::string_view T_LINK_TO_PLACE =
    "【操作未执行】{} 经链接实际指向 {},那里是启动文件、密钥、程序或程序设置所在的受保护位置,"
    "工具不会顺着链接写进去。确实要改它,请直接用它的真实路径,用户会先看到确认卡。";
constexpr std::string_view T_OLD_NOT_FOUND = "{} 里找不到要替换的内容,先 read_file 核对原文";
constexpr std::string_view T_OLD_NOT_UNIQUE = "要替换的内容在 {} 出现 {} 次,加上下文让它唯一";
constexpr std::string_view T_EDITED = "已编辑 {}";
constexpr std::string_view T_CANNOT_LIST = "读不到目录 {}: {}";
constexpr std::string_view T_DIR_LINE = "[目录] {}/";
constexpr std::string_view T_FILE_LINE = "[文件] {} ({} 字节)";
constexpr std::string_view T_LISTING = "{}:\n{}";
constexpr std::string_view T_CREATE_FAILED = "创建失败: {}";
constexpr std::string_view T_CREATED = "已创建目录 {}";
constexpr std::string_view T_BAD_FROM = "from 不合法";
constexpr std::string_view T_TARGET_EXISTS = "{} 已存在,不覆盖。换个目标名";
constexpr std::string_view T_MOVE_FAILED = "移动失败: {}";
constexpr std::string_view T_MOVED = "已移动 {} → {}";
constexpr std::string_view T_NOT_EXISTS = "{} 不存在";
constexpr std::string_view T_BAD_PATH = "path 不合法";
constexpr std::string_view T_TRASH_FAILED = "移入废纸篓失败: {}";
constexpr std::string_view T_TRASHED = "已移入废纸篓: {}(可从 {} 恢复)";
constexpr std::string_view T_MEMORY_FILE = "{}/memory.md";
constexpr std::string_view T_MEMORY_LINE = "- [{}] {}\n";
constexpr std::string_view T_MEMORY_NOT_UTF8 = "memory.md 不是有效的 UTF-8 文本,未改动";
constexpr std::string_view T_REMEMBERED = "已记住";
constexpr std::string_view T_MEMORY_FACT_TOO_LONG =
    "这条记忆有 {} 个字符,超过一条 2000 个字符的上限,没有保存。请精简成要点再存。";
constexpr std::string_view T_MEMORY_FULL =
    "记忆文件已满(memory.md 最多 65536 字节),这条没有保存。请告诉用户整理 memory.md 里的旧记忆。";

Error missing(std::string_view key) {
  std::string t(T_MISSING);
  t += key;
  return fail(std::move(t));
}

std::string dec(std::uint64_t v) {
  return std::to_string(v);
}

// v + 1 in decimal, also for the largest value.
std::string dec_plus_one(std::uint64_t v) {
  if (v != UINT64_MAX) return std::to_string(v + 1);
  return "18446744073709551616";
}

// The folder that holds path, for creating missing parents.
std::string parent_of(const std::string& path) {
  std::size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  const std::size_t slash = path.rfind('/', end - 1);
  if (slash == std::string::npos) return {};
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Writes data as the whole file at path, keeping the old content when the write fails (see
// replace_file_content). Gives 0, the errno of the failure, or tool_io::OPEN_REFUSED /
// PLACE_REFUSED. The file is opened and judged first (links followed from judged folders, a
// missing file created); its content is then replaced in the folder that holds the very file
// judged, through that folder's descriptor, once that entry's real path has been judged too.
// `real` gets the path of the file written.
int write_whole_file(const std::string& path, std::string_view data,
                     const tool_io::WriteGuard& guard, std::string& real) {
  const int fd = tool_io::open_for_whole_write(path, guard, path);
  if (fd == tool_io::OPEN_REFUSED || fd == tool_io::PLACE_REFUSED) return fd;
  if (fd < 0) return -fd;
  struct stat judged {};
  const bool ok = ::fstat(fd, &judged) == 0;
  const std::string opened = descriptor_path(fd);
  ::close(fd);
  if (!ok || opened.empty() || opened.front() != '/') return EIO;
  tool_io::ParentFolder folder;
  if (const int e = tool_io::open_parent_folder(opened, guard.own(), folder)) return e;
  // The entry must still be the file judged: a folder or a name swapped meanwhile changes
  // nothing, and the model may try again.
  struct stat now {};
  if (::fstatat(folder.fd, folder.last.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
      now.st_dev != judged.st_dev || now.st_ino != judged.st_ino)
    return EAGAIN;
  if (const int j = guard.judge(folder.fd, folder.last, path, PlaceUse::Into)) return j;
  real = guard.last_real();
  return replace_file_content_at(folder.fd, folder.last, data);
}

// The places a write asks about, where the mode asks before writing there; bypass asks nothing.
std::optional<WritePlaces> places_for(PermissionMode mode) {
  const ModeGate& gate = permission_mode_row(mode).gate;
  if (gate.changes == ModeChanges::Allowed && !gate.protected_writes_asked) return std::nullopt;
  return WritePlaces::now();
}

// The guard of one call's writes.
struct CallGuard {
  OwnData own = OwnData::look();
  std::optional<WritePlaces> places;
  tool_io::WriteGuard guard;
  explicit CallGuard(PermissionMode mode)
      : places(places_for(mode)), guard(own, places ? &*places : nullptr) {}
  CallGuard(const CallGuard&) = delete;
  CallGuard& operator=(const CallGuard&) = delete;
};

// The refusal of a write, or nothing for a failure of the system's.
std::optional<Error> refusal(int e, const tool_io::WriteGuard& guard) {
  if (e == tool_io::OPEN_REFUSED) return fail(std::string(OWN_DATA_DENIED_TEXT));
  if (e == tool_io::PLACE_REFUSED)
    return fail(fill(T_LINK_TO_PLACE, {guard.last_named(), guard.last_real()}));
  return std::nullopt;
}

Error write_failure(int e, const tool_io::WriteGuard& guard) {
  if (auto r = refusal(e, guard)) return std::move(*r);
  return fail(write_error_text(e));
}

// The path written, and the path the call named when a link made them differ.
std::string written_name(const std::string& real, const std::string& named) {
  if (real.empty() || real == normal_absolute_path(named)) return named;
  return fill(T_VIA_LINK, {real, named});
}

// Renames from to to without ever replacing what is at to (a dangling link included). The
// folders on both sides are opened and judged first (the target's only when guard_target), and
// what is moved must not hold the data folder nor be the file a secret link leads to. Gives 0, the
// errno (EEXIST when something is there), tool_io::OPEN_REFUSED or PLACE_REFUSED; real_to gets
// the target's real path when it is judged.
int rename_noreplace(const std::string& from, const std::string& to,
                     const tool_io::WriteGuard& guard, bool guard_target, std::string& real_to) {
  const OwnData& own = guard.own();
  tool_io::ParentFolder src, dst;
  if (const int e = tool_io::open_parent_folder(from, own, src)) return e;
  if (const int e = tool_io::open_parent_folder(to, guard_target ? own : OwnData(), dst)) return e;
  const char* a = src.last.c_str();
  const char* b = dst.last.c_str();
  if (const int j = guard.judge(src.fd, src.last, from, PlaceUse::From)) return j;
  if (guard_target) {
    if (const int j = guard.judge(dst.fd, dst.last, to, PlaceUse::Into)) return j;
    real_to = guard.last_real();
  }
  struct stat st {};
  if (::fstatat(src.fd, a, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  if (own.carries(st)) return tool_io::OPEN_REFUSED;
  if (::renameat2(src.fd, a, dst.fd, b, RENAME_NOREPLACE) == 0) return 0;
  const int e = errno;
  if (e != EINVAL && e != ENOSYS && e != EOPNOTSUPP) return e;
  // The file system may not know the flag. A hard link refuses an existing name the same way.
  if (S_ISDIR(st.st_mode)) {
    // Folders cannot be hard-linked; a plain rename onto a file or a non-empty folder fails
    // anyway, so the check below leaves at most an empty folder at risk.
    if (::fstatat(dst.fd, b, &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
    if (::renameat(src.fd, a, dst.fd, b) != 0) return errno;
    return 0;
  }
  if (::linkat(src.fd, a, dst.fd, b, 0) != 0) return errno;
  if (::unlinkat(src.fd, a, 0) != 0) {
    const int u = errno;
    ::unlinkat(dst.fd, b, 0);
    return u;
  }
  return 0;
}

std::string numbered_lines(const std::vector<std::string_view>& lines, std::uint64_t offset,
                           std::uint64_t count) {
  std::string out;
  char num[32];
  for (std::uint64_t i = 0; i < count; ++i) {
    if (i > 0) out += '\n';
    const int n =
        std::snprintf(num, sizeof num, "%5llu\t", static_cast<unsigned long long>(offset + i + 1));
    out.append(num, static_cast<std::size_t>(n));
    out.append(lines[static_cast<std::size_t>(offset + i)]);
  }
  return truncate_middle(out, READ_FILE_MAX_CHARS);
}

// Reads a text file for read_file / edit_file: regular files only, at most
// READ_FILE_MAX_BYTES. The failure texts differ between the two tools.
enum class TextFor { Read, Edit };

Result<std::string> read_text_file(const std::string& path, TextFor use, const OwnData& own) {
  const auto cannot_read = [&](std::string_view reason) {
    return fail(fill(T_CANNOT_READ, {path, reason}));
  };
  const auto read_failed = [&](std::string_view reason) {
    return use == TextFor::Read ? fail(fill(T_READ_FAILED, {reason})) : cannot_read(reason);
  };
  const auto too_large = [&](std::uint64_t size) {
    return fail(fill(T_TOO_LARGE, {path, dec(size)}));
  };
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return cannot_read(last_error_text());
  // Devices and FIFOs are never opened.
  if (!S_ISREG(st.st_mode)) return read_failed(T_NOT_REGULAR);
  if (static_cast<std::uint64_t>(st.st_size) > READ_FILE_MAX_BYTES)
    return too_large(static_cast<std::uint64_t>(st.st_size));
  tool_io::ReadBuffer bytes;
  const auto r = tool_io::read_regular_file(path, READ_FILE_MAX_BYTES, bytes, own);
  using K = tool_io::FileRead::Kind;
  switch (r.kind) {
    case K::Ok: break;
    case K::Secret: return fail(std::string(OWN_DATA_DENIED_TEXT));
    case K::NotRegular: return read_failed(T_NOT_REGULAR);
    case K::TooLarge: return too_large(r.size);
    case K::OpenFailed:
    case K::ReadFailed: return read_failed(error_text(r.errnum));
  }
  if (use == TextFor::Read) return utf8_lossy(bytes.view());
  if (!utf8_valid(bytes.view())) return cannot_read(T_NOT_UTF8);
  return bytes.take();
}

bool is_line_break(char32_t c) {
  return c == U'\n' || c == U'\r' || c == U'\v' || c == U'\f' || c == U'\u0085' || c == U'\u2028' ||
         c == U'\u2029';
}

// The fact as one line of the memory file.
std::string one_line(std::string_view fact) {
  std::string out;
  out.reserve(fact.size());
  std::size_t i = 0;
  while (i < fact.size()) {
    const std::size_t at = i;
    const char32_t c = utf8_next(fact, i);
    if (is_line_break(c))
      out += ' ';
    else
      out.append(fact.substr(at, i - at));
  }
  return out;
}

}  // namespace

std::string write_error_text(int errnum) {
  return fill(T_WRITE_FAILED, {error_text(errnum)});
}

std::optional<std::string> last_component(std::string_view path) {
  std::optional<std::string_view> last;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view part = path.substr(i, j - i);
    if (!part.empty() && part != ".") last = part;
    i = j + 1;
  }
  if (!last || *last == "..") return std::nullopt;
  return std::string(*last);
}

Result<std::string> read_file(const Json& args) {
  const auto arg = string_arg(args, "path");
  if (!arg) return missing("path");
  const std::string path = resolve_path(*arg);
  auto text = read_text_file(path, TextFor::Read, OwnData::look());
  if (!text) return std::move(text).take_error();
  const auto lines = tool_io::split_lines(*text);
  const std::uint64_t total = lines.size();
  const std::uint64_t offset = count_arg(args, "offset").value_or(0);
  const std::uint64_t limit = count_arg(args, "limit").value_or(READ_FILE_DEFAULT_LIMIT);
  const std::uint64_t available = offset < total ? total - offset : 0;
  const std::uint64_t shown = std::min(limit, available);
  const std::uint64_t last = offset < total ? offset + shown : total;
  return fill(T_READ_OK, {path, dec(total), dec_plus_one(offset), dec(std::min(total, last)),
                          numbered_lines(lines, offset, shown)});
}

Result<std::string> write_file(const Json& args, PermissionMode mode) {
  const auto arg = string_arg(args, "path");
  if (!arg) return missing("path");
  const std::string path = resolve_path(*arg);
  const auto content = string_arg(args, "content");
  if (!content) return missing("content");
  const CallGuard call(mode);
  const std::string parent = parent_of(path);
  if (!parent.empty()) {
    // Any other failure is the write's to report, with its real error.
    const int made = tool_io::make_folders(parent, call.guard);
    if (made == tool_io::OPEN_REFUSED || made == tool_io::PLACE_REFUSED)
      return write_failure(made, call.guard);
  }
  std::string real;
  if (const int e = write_whole_file(path, *content, call.guard, real))
    return write_failure(e, call.guard);
  return fill(T_WRITTEN, {written_name(real, path), dec(content->size())});
}

Result<std::string> edit_file(const Json& args, PermissionMode mode) {
  const auto arg = string_arg(args, "path");
  if (!arg) return missing("path");
  const std::string path = resolve_path(*arg);
  const auto old_text = string_arg(args, "old");
  if (!old_text) return missing("old");
  const auto new_text = string_arg(args, "new");
  if (!new_text) return missing("new");
  const CallGuard call(mode);
  auto text = read_text_file(path, TextFor::Edit, call.own);
  if (!text) return std::move(text).take_error();
  std::uint64_t count = 0;
  std::size_t first = 0;
  if (old_text->empty()) {
    // An empty text matches at every character boundary.
    count = utf8_count(*text) + 1;
  } else {
    std::size_t at = text->find(*old_text);
    if (at != std::string::npos) first = at;
    while (at != std::string::npos) {
      ++count;
      at = text->find(*old_text, at + old_text->size());
    }
  }
  if (count == 0) return fail(fill(T_OLD_NOT_FOUND, {path}));
  if (count > 1) return fail(fill(T_OLD_NOT_UNIQUE, {path, dec(count)}));
  text->replace(first, old_text->size(), *new_text);
  std::string real;
  if (const int e = write_whole_file(path, *text, call.guard, real))
    return write_failure(e, call.guard);
  return fill(T_EDITED, {written_name(real, path)});
}

Result<std::string> list_dir(const Json& args) {
  const std::string path = resolve_path(string_arg(args, "path").value_or("~"));
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return fail(fill(T_CANNOT_LIST, {path, last_error_text()}));
  std::vector<std::string> lines;
  bool truncated = false;
  for (;;) {
    errno = 0;
    const dirent* ent = ::readdir(dir);
    if (ent == nullptr) break;
    const std::string_view raw = ent->d_name;
    if (raw == "." || raw == "..") continue;
    struct stat st {};
    if (::fstatat(::dirfd(dir), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (lines.size() == LIST_DIR_LIMIT) {
      truncated = true;
      break;
    }
    const std::string name = tool_io::name_text(raw);
    if (S_ISDIR(st.st_mode))
      lines.push_back(fill(T_DIR_LINE, {name}));
    else
      lines.push_back(fill(T_FILE_LINE, {name, dec(static_cast<std::uint64_t>(st.st_size))}));
  }
  ::closedir(dir);
  if (truncated) lines.emplace_back(TRUNCATED_LIST_MARKER);
  std::sort(lines.begin(), lines.end());
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += lines[i];
  }
  return fill(T_LISTING, {path, joined});
}

Result<std::string> make_dir(const Json& args, PermissionMode mode) {
  const auto arg = string_arg(args, "path");
  if (!arg) return missing("path");
  const std::string path = resolve_path(*arg);
  const CallGuard call(mode);
  if (const int e = tool_io::make_folders(path, call.guard)) {
    if (auto r = refusal(e, call.guard)) return std::move(*r);
    return fail(fill(T_CREATE_FAILED, {error_text(e)}));
  }
  const auto real = canonical_path(path);
  return fill(T_CREATED, {written_name(real ? *real : std::string(), path)});
}

Result<std::string> move_file(const Json& args, PermissionMode mode) {
  const auto from_arg = string_arg(args, "from");
  if (!from_arg) return missing("from");
  const std::string from = resolve_path(*from_arg);
  const auto to_arg = string_arg(args, "to");
  if (!to_arg) return missing("to");
  const std::string to = resolve_path(*to_arg);
  std::string target = to;
  if (is_dir(to)) {
    const auto name = last_component(from);
    if (!name) return fail(std::string(T_BAD_FROM));
    target = join_path(to, *name);
  }
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) return fail(fill(T_TARGET_EXISTS, {target}));
  const CallGuard call(mode);
  const std::string parent = parent_of(target);
  if (!parent.empty()) {  // any other failure is the rename's to report
    const int made = tool_io::make_folders(parent, call.guard);
    if (auto r = refusal(made, call.guard)) return std::move(*r);
  }
  std::string real;
  if (const int e = rename_noreplace(from, target, call.guard, true, real)) {
    if (e == EEXIST) return fail(fill(T_TARGET_EXISTS, {target}));
    if (auto r = refusal(e, call.guard)) return std::move(*r);
    return fail(fill(T_MOVE_FAILED, {error_text(e)}));
  }
  return fill(T_MOVED, {from, written_name(real, target)});
}

Result<std::string> trash_path(const Json& args, PermissionMode mode) {
  const auto arg = string_arg(args, "path");
  if (!arg) return missing("path");
  const std::string path = resolve_path(*arg);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(fill(T_NOT_EXISTS, {path}));
  const auto name = last_component(path);
  if (!name) return fail(std::string(T_BAD_PATH));
  const std::string trash = fill(TRASH_SUBDIR, {home_dir()});
  (void)make_dirs(trash);  // the rename reports the real error
  std::string candidate = join_path(trash, *name);
  const CallGuard call(mode);
  for (std::uint64_t n = 1;; ++n) {
    if (!path_exists(candidate)) {
      // The trash folder is the program's own: only what is moved there is judged.
      std::string unused;
      const int e = rename_noreplace(path, candidate, call.guard, false, unused);
      if (e == 0) break;
      if (auto r = refusal(e, call.guard)) return std::move(*r);
      // Something took the name after the check: try the next one.
      if (e != EEXIST) return fail(fill(T_TRASH_FAILED, {error_text(e)}));
    }
    candidate = join_path(trash, *name + "." + dec(n));
  }
  return fill(T_TRASHED, {path, candidate});
}

Result<std::string> save_memory(const Json& args) {
  const auto fact = string_arg(args, "fact");
  if (!fact) return missing("fact");
  if (const std::size_t chars = utf8_count(*fact); chars > MEMORY_FACT_MAX_CHARS)
    return fail(fill(T_MEMORY_FACT_TOO_LONG, {dec(chars)}));
  const std::string file = fill(T_MEMORY_FILE, {data_dir()});
  const std::string now = now_text();
  std::string text;
  struct stat st {};
  if (::lstat(file.c_str(), &st) == 0) {
    auto head = read_file_head(file, MEMORY_FILE_MAX_BYTES);
    if (!head) return std::move(head).take_error();
    // Grown past the cap by hand: nothing more goes in, and it is not read whole.
    if (!head->whole) return fail(std::string(T_MEMORY_FULL));
    // A file that is not UTF-8 text is left as it is rather than rewritten lossily.
    if (!utf8_valid(head->bytes)) return fail(std::string(T_MEMORY_NOT_UTF8));
    text = std::move(head->bytes);
  } else if (errno != ENOENT) {
    return fail(last_error_text());
  }
  if (text.empty()) {
    text.append(MEMORY_HEADER);
    text += '\n';
  } else if (text.back() != '\n') {
    // A hand-edited file may lack its final line break; the fact must still be a line.
    text += '\n';
  }
  text += fill(T_MEMORY_LINE, {now, one_line(*fact)});
  if (text.size() > MEMORY_FILE_MAX_BYTES) return fail(std::string(T_MEMORY_FULL));
  WriteOptions options;
  options.mode = PRIVATE_FILE_MODE;
  options.sync = true;
  if (auto written = write_file_atomic(file, text, options); !written)
    return std::move(written).take_error();
  return std::string(T_REMEMBERED);
}

}  // namespace pv
