#include "store/session_store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/edits.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>  // std::recursive_mutex
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "base/os_error.hpp"
#include "base/thread_annotations.hpp"
#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "platform/fs.hpp"
#include "store/data_dir.hpp"
#include "store/session_json.hpp"
#include "store/trace.hpp"

namespace pv {

// ---- locks and the running registry ------------------------------------------------------

namespace {
constinit Mutex lock_table_mutex;
}  // namespace

struct SessionLockEntry {
  // Recursive: a thread that holds a session's lock may take it again (SessionLock's contract).
  std::recursive_mutex mu;
  // Holders and waiters; the entry goes when the last one leaves.
  std::size_t users PV_GUARDED_BY(lock_table_mutex) = 0;
};

namespace {

std::unordered_map<std::string, std::unique_ptr<SessionLockEntry>>& lock_table()
    PV_REQUIRES(lock_table_mutex) {
  static std::unordered_map<std::string, std::unique_ptr<SessionLockEntry>> table;
  return table;
}

struct RunningEntry {
  std::size_t registrations = 0;
  bool deleted = false;  // deleted while the task runs: its saves are dropped
  SaveObserver observer;
};

constinit Mutex running_mutex;
std::unordered_map<std::string, RunningEntry>& running_table() PV_REQUIRES(running_mutex) {
  static std::unordered_map<std::string, RunningEntry> table;
  return table;
}

// The registry's view of one id; running is false for an id no task registered.
struct RunningState {
  bool running = false;
  bool deleted = false;
  SaveObserver observer;
};

RunningState running_state(std::string_view id) {
  MutexLock g(running_mutex);
  const auto& table = running_table();
  if (table.empty()) return {};
  const auto it = table.find(std::string(id));
  if (it == table.end()) return {};
  return {true, it->second.deleted, it->second.observer};
}

// Marks a running session deleted; false when no task runs on it.
bool mark_running_deleted(std::string_view id) {
  MutexLock g(running_mutex);
  auto& table = running_table();
  const auto it = table.find(std::string(id));
  if (it == table.end()) return false;
  it->second.deleted = true;
  return true;
}

// Sessions whose last save failed, by the path of their file, as that save would have written
// them: a load takes them from here instead of the older file, and the next save writes them
// (or a newer version).
constinit Mutex unsaved_mutex;
std::unordered_map<std::string, Session>& unsaved_table() PV_REQUIRES(unsaved_mutex) {
  static std::unordered_map<std::string, Session> table;
  return table;
}

std::optional<Session> unsaved_copy(const std::string& path) {
  MutexLock g(unsaved_mutex);
  auto& table = unsaved_table();
  if (table.empty()) return std::nullopt;
  const auto it = table.find(path);
  if (it == table.end()) return std::nullopt;
  return it->second;
}

void keep_unsaved(const std::string& path, const Session& s) {
  MutexLock g(unsaved_mutex);
  unsaved_table()[path] = s;
}

void forget_unsaved(const std::string& path) {
  MutexLock g(unsaved_mutex);
  auto& table = unsaved_table();
  if (!table.empty()) table.erase(path);
}

}  // namespace

SessionLock::SessionLock(std::string_view id) : id_(id) {
  {
    MutexLock g(lock_table_mutex);
    auto& slot = lock_table()[id_];
    if (!slot) slot = std::make_unique<SessionLockEntry>();
    ++slot->users;
    entry_ = slot.get();
  }
  entry_->mu.lock();
}

SessionLock::~SessionLock() {
  entry_->mu.unlock();
  MutexLock g(lock_table_mutex);
  if (--entry_->users == 0) lock_table().erase(id_);
}

void register_running_session(std::string_view id, SaveObserver observer) {
  MutexLock g(running_mutex);
  RunningEntry& entry = running_table()[std::string(id)];
  ++entry.registrations;
  if (observer) entry.observer = std::move(observer);
}

void unregister_running_session(std::string_view id) {
  MutexLock g(running_mutex);
  auto& table = running_table();
  const auto it = table.find(std::string(id));
  if (it != table.end() && --it->second.registrations == 0) table.erase(it);
}

bool is_running_session(std::string_view id) {
  MutexLock g(running_mutex);
  const auto& table = running_table();
  return !table.empty() && table.count(std::string(id)) != 0;
}

// ---- records ------------------------------------------------------------------------------

Json session_summary_value(const SessionSummary& s) {
  Json v = Json::object();
  v["id"] = s.id;
  v["title"] = s.title;
  v["created"] = s.created;
  v["count"] = s.count;
  if (s.snippet) v["snippet"] = *s.snippet;
  if (s.unreadable) v["unreadable"] = *s.unreadable;
  return v;
}

Json session_summaries_json(const std::vector<SessionSummary>& list) {
  Json out = Json::array();
  for (const auto& s : list) out.push_back(session_summary_value(s));
  return out;
}

bool is_session_id(std::string_view id) {
  if (id.empty() || id[0] != 's') return false;
  for (std::size_t i = 1; i < id.size(); ++i)
    if (id[i] < '0' || id[i] > '9') return false;
  return true;
}

std::size_t unanswered_tool_calls(std::vector<Msg>& msgs) {
  std::unordered_set<std::string> answered;
  for (const Msg& m : msgs)
    if (m.role == "tool") answered.insert(m.tool_call_id);
  std::vector<std::string> missing;
  for (const Msg& m : msgs) {
    if (m.role != "assistant") continue;
    for (const auto& c : m.tool_calls)
      if (!answered.count(c.id)) {
        missing.push_back(c.id);
        break;
      }
    if (!missing.empty()) break;
  }
  if (missing.empty()) return 0;  // the common case: nothing to copy

  std::vector<Msg> out;
  out.reserve(msgs.size() + 4);
  std::size_t added = 0;
  for (Msg& m : msgs) {
    const bool assistant = m.role == "assistant";
    missing.clear();
    if (assistant)
      for (const auto& c : m.tool_calls)
        if (!answered.count(c.id)) missing.push_back(c.id);
    out.push_back(std::move(m));
    for (auto& id : missing) {
      Msg repair;
      repair.role = "tool";
      repair.content = std::string(INTERRUPTED_TOOL_TEXT);
      repair.tool_call_id = id;
      answered.insert(id);
      out.push_back(std::move(repair));
      ++added;
    }
  }
  msgs = std::move(out);
  return added;
}

void sort_session_summaries(std::vector<std::pair<std::uint64_t, SessionSummary>>& pairs) {
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
}

// ---- lower-casing for the search ------------------------------------------------------------

namespace {

// Lower-cases a valid text into `out` when no character other than an ASCII letter changes,
// so that every character keeps its byte length. False when some other character changes.
bool lower_same_length(std::string_view s, std::string& out) {
  out.resize(s.size());
  char* dst = out.data();
  const unsigned char* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  const LoweringChanges* table = nullptr;
  while (i < n) {
    // Eight ASCII bytes at a time: add 0x20 to every byte in 'A'..'Z'.
    while (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, p + i, 8);
      if (w & 0x8080808080808080ULL) break;
      const std::uint64_t ge_a = w + 0x3F3F3F3F3F3F3F3FULL;  // high bit where byte >= 'A'
      const std::uint64_t gt_z = w + 0x2525252525252525ULL;  // high bit where byte > 'Z'
      const std::uint64_t upper = ge_a & ~gt_z & 0x8080808080808080ULL;
      w |= upper >> 2;
      std::memcpy(dst + i, &w, 8);
      i += 8;
    }
    if (i >= n) break;
    const unsigned char c = p[i];
    if (c < 0x80) {
      dst[i++] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
      continue;
    }
    // Lead bytes E3..E9 start U+3000..U+9FFF (CJK punctuation, kana, ideographs), none of
    // which has a lower-case form: the bulk of Chinese text skips the table.
    if (c >= 0xE3 && c <= 0xE9 && i + 3 <= n) {
      std::memcpy(dst + i, p + i, 3);
      i += 3;
      continue;
    }
    std::size_t j = i;
    const char32_t cp = utf8_next(s, j);
    if (!table) table = &LoweringChanges::get();
    if ((*table)(cp)) return false;
    std::memcpy(dst + i, p + i, j - i);
    i = j;
  }
  return true;
}

// The lower-cased copy of a valid text (same length or not).
void lower_any(std::string_view s, std::string& out) {
  if (!lower_same_length(s, out)) out = to_lower(s);
}

// Byte offset in `s` after `chars` characters (the end when it is shorter).
std::size_t offset_after_chars(std::string_view s, std::size_t from, std::size_t chars) {
  std::size_t i = from;
  while (i < s.size() && chars > 0) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    --chars;
  }
  return i;
}

std::string snippet_at(std::string_view content, std::size_t anchor_byte) {
  // Walk back SNIPPET_LEAD_CHARS characters from the anchor.
  std::size_t start = anchor_byte;
  for (std::size_t k = 0; k < SNIPPET_LEAD_CHARS && start > 0; ++k) {
    --start;
    while (start > 0 && (static_cast<unsigned char>(content[start]) & 0xC0) == 0x80) --start;
  }
  const std::size_t end = offset_after_chars(content, start, SNIPPET_MAX_CHARS);
  return std::string(content.substr(start, end - start));
}

// Byte offset in the stored text of the character from which the first match of the needle
// in the full lower-cased form came, or npos when there is no match.
std::size_t anchor_full_lower(std::string_view content, std::string_view needle) {
  std::string lowered;
  icu::StringByteSink<std::string> sink(&lowered);
  icu::Edits edits;
  UErrorCode err = U_ZERO_ERROR;
  icu::CaseMap::utf8ToLower("", 0,
                            icu::StringPiece(content.data(), static_cast<int32_t>(content.size())),
                            sink, &edits, err);
  if (U_FAILURE(err)) return std::string_view::npos;
  const std::size_t dest = lowered.find(needle);
  if (dest == std::string::npos) return std::string_view::npos;
  icu::Edits::Iterator it = edits.getFineIterator();
  while (it.next(err)) {
    const auto d0 = static_cast<std::size_t>(it.destinationIndex());
    const auto dn = static_cast<std::size_t>(it.newLength());
    if (dest < d0 + dn) {
      const auto s0 = static_cast<std::size_t>(it.sourceIndex());
      return it.hasChange() ? s0 : s0 + (dest - d0);
    }
  }
  return std::string_view::npos;
}

std::size_t find_bytes(std::string_view hay, std::string_view needle) {
  const void* p = ::memmem(hay.data(), hay.size(), needle.data(), needle.size());
  return p ? static_cast<std::size_t>(static_cast<const char*>(p) - hay.data())
           : std::string_view::npos;
}

}  // namespace

std::optional<std::string> message_snippet(std::string_view content, std::string_view needle) {
  thread_local std::string lowered;
  std::size_t anchor;
  if (lower_same_length(content, lowered)) {
    anchor = find_bytes(lowered, needle);  // same lengths: the offset holds in the stored text
  } else {
    anchor = anchor_full_lower(content, needle);
  }
  if (anchor == std::string_view::npos) return std::nullopt;
  return snippet_at(content, anchor);
}

// ---- files --------------------------------------------------------------------------------

namespace {

constexpr std::string_view JSON_SUFFIX = ".json";
// Not ".json": the listing takes only session files.
constexpr std::string_view FOLDED_SUFFIX = ".folded.jsonl";

// The file (or folder) of one session that ends in `suffix`.
std::string session_file(const std::string& dir, std::string_view id, std::string_view suffix) {
  std::string p = dir;
  p += '/';
  p += id;
  p += suffix;
  return p;
}

std::string session_path(const std::string& dir, std::string_view id) {
  return session_file(dir, id, JSON_SUFFIX);
}

std::string folded_path(const std::string& dir, std::string_view id) {
  return session_file(dir, id, FOLDED_SUFFIX);
}

// The folder of the pictures of one session: each in a file named by its content, written once.
constexpr std::string_view PICTURES_SUFFIX = ".pictures";
// A file of the older form this big that holds pictures inline has them moved out by a search.
constexpr std::size_t PICTURES_MOVED_OUT_MIN = 1u << 20;

std::string pictures_path(const std::string& dir, std::string_view id) {
  return session_file(dir, id, PICTURES_SUFFIX);
}

constexpr char HEX_DIGITS[] = "0123456789abcdef";

void append_hex(std::string& out, std::size_t v) {
  for (int shift = 60; shift >= 0; shift -= 4) out += HEX_DIGITS[(v >> shift) & 0xF];
}

// Two hashes of the content (of all of it, and of all but its first byte) and its size.
std::string picture_name(std::string_view url) {
  std::string name;
  append_hex(name, std::hash<std::string_view>{}(url));
  append_hex(name, std::hash<std::string_view>{}(url.substr(url.empty() ? 0 : 1)));
  name += '-';
  name += std::to_string(url.size());
  return name;
}

bool is_picture_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-')) return false;
  return true;
}

// Keeps each picture of a save in its file (written when it is not there yet); a picture
// whose file cannot be written stays inline.
PictureNamer picture_keeper(const std::string& dir, const std::string& id) {
  return [folder = pictures_path(dir, id)](const std::string& url) -> std::optional<std::string> {
    if (url.starts_with(PICTURE_FILE_MARK)) return url.substr(PICTURE_FILE_MARK.size());
    std::string name = picture_name(url);
    const std::string path = folder + "/" + name;
    if (path_exists(path)) return name;
    if (!make_dirs(folder, PRIVATE_DIR_MODE)) return std::nullopt;
    if (!write_file_atomic(path, url, {.mode = PRIVATE_FILE_MODE, .sync = false}))
      return std::nullopt;
    return name;
  };
}

// Puts each picture kept in a file in its place; one whose file is gone is dropped.
void bring_pictures(const std::string& dir, std::string_view id, std::vector<Msg>& msgs) {
  const std::string folder = pictures_path(dir, id);
  for (Msg& m : msgs) {
    std::size_t kept = 0;
    for (std::string& img : m.images) {
      if (img.starts_with(PICTURE_FILE_MARK)) {
        const std::string_view name = std::string_view(img).substr(PICTURE_FILE_MARK.size());
        if (!is_picture_name(name)) continue;
        Result<std::string> url = read_file_bytes(folder + "/" + std::string(name));
        if (!url || !utf8_valid(*url)) continue;
        img = std::move(*url);
      }
      if (&m.images[kept] != &img) m.images[kept] = std::move(img);
      ++kept;
    }
    m.images.resize(kept);
  }
}

// Appends the folded messages not yet in the folded file after the part of it that `stored`
// counts (what stands past that part is a write whose session file never followed, and is cut
// off), and gives the part that then holds them all. A file shorter than the part has lost it:
// it is begun anew.
Result<FoldedPart> append_folded(const std::string& path, const FoldedPart& stored,
                                 const std::vector<Msg>& pending, const PictureNamer& pictures) {
  std::string lines;
  FoldedPart part = stored;
  const int fd = open_regular_for_append(path, PRIVATE_FILE_MODE);
  if (fd < 0) return fail(error_text(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || static_cast<std::uint64_t>(st.st_size) < part.bytes) part = {};
  for (const Msg& m : pending) {
    if (part.count == 0) part.system_first = is_system_text(m);
    write_msg(lines, m, &pictures);
    lines += '\n';
    ++part.count;
    if (m.role == "user" && !is_system_text(m)) ++part.users;
  }
  int e = ::ftruncate(fd, static_cast<off_t>(part.bytes)) == 0 ? 0 : errno;
  if (e == 0) e = write_sequentially(fd, lines);
  if (e != 0) (void)::ftruncate(fd, static_cast<off_t>(part.bytes));
  ::close(fd);
  if (e != 0) return fail(error_text(e));
  part.bytes += lines.size();
  return part;
}

// The messages of the folded file that `part` counts; those of a damaged line on are missing.
std::vector<Msg> read_folded_file(const std::string& path, const FoldedPart& part,
                                  bool texts_only = false) {
  std::vector<Msg> out;
  if (part.count == 0) return out;
  Result<FileHead> head = read_file_head(path, part.bytes);
  if (!head) return out;
  const std::string_view text = head->bytes;
  out.reserve(part.count);
  std::size_t at = 0;
  while (at < text.size() && out.size() < part.count) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    JsonReader r(text.substr(at, end - at));
    Msg m;
    if (!(texts_only ? msg_text_only_from_json(r, m) : msg_from_json(r, m)) || !r.finish()) break;
    out.push_back(std::move(m));
    at = end + 1;
  }
  return out;
}

Error unreadable_file(const std::string& path, std::string_view why) {
  return fail(std::string(SESSION_UNREADABLE_BEFORE) + path + ": " + std::string(why) +
              std::string(SESSION_UNREADABLE_AFTER));
}

// A file whose content names another session, while a file of that name is there too (a copy,
// or one renamed while its task saved on): it is a session of its own, under its file's name.
bool another_file_holds(const std::string& dir, std::string_view content_id,
                        std::string_view stem) {
  return content_id != stem && is_session_id(content_id) &&
         path_exists(session_path(dir, content_id));
}

// The session of id, its pictures in their places unless `pictures` is false (a listing):
// then those kept in files stay marks (PICTURE_FILE_MARK and the name), which a save keeps.
Result<std::optional<Session>> read_from(const std::string& dir, std::string_view id,
                                         bool pictures = true) {
  if (!is_session_id(id)) return std::optional<Session>();
  std::optional<SessionLock> lock(std::in_place, id);
  const std::string path = session_path(dir, id);
  if (auto unsaved = unsaved_copy(path)) {
    // Newer than the file; the next save writes it, the repair with it.
    unanswered_tool_calls(unsaved->msgs);
    if (pictures) {
      bring_pictures(dir, unsaved->id, unsaved->msgs);
      bring_pictures(dir, unsaved->id, unsaved->folded);
    }
    return unsaved;
  }
  Result<std::string> text = read_file_bytes(path);
  if (!text) {
    if (!path_exists(path)) return std::optional<Session>();
    return unreadable_file(path, text.error());
  }
  auto parsed = session_from_json(*text);
  if (!parsed) return unreadable_file(path, parsed.error());
  Session s = std::move(parsed).value();
  text = std::string();  // the pictures may be big: the text goes first
  if (another_file_holds(dir, s.id, id)) s.id = std::string(id);
  if (unanswered_tool_calls(s.msgs) > 0 && !is_running_session(id) && !is_running_session(s.id)) {
    // The repair goes to the file of the id inside; when that is another file, its own lock
    // guards the write (holding both could deadlock with a load of that other name).
    if (s.id != id) lock.reset();
    save_session(s);
  }
  if (pictures) {
    bring_pictures(dir, s.id, s.msgs);
    bring_pictures(dir, s.id, s.folded);
  }
  return std::optional<Session>(std::move(s));
}

std::optional<Session> load_without_pictures(const std::string& dir, std::string_view id) {
  auto read = read_from(dir, id, false);
  if (!read) return std::nullopt;
  return std::move(*read);
}

std::optional<Session> load_from(const std::string& dir, std::string_view id) {
  auto read = read_from(dir, id);
  if (!read) return std::nullopt;
  return std::move(*read);
}

// What tells one version of a file from another: a save renames a new file over the old one,
// and a write in place changes the times.
struct ListedFile {
  std::string id;
  std::uint64_t key;   // last-write time in ms since 1970, 0 before
  std::uint64_t size;  // bytes, as the listing saw them
  FileVersion identity;
};

// The summaries of the files this process last read whole or wrote, by file stem, so that a
// listing reads again only the files that changed since. Entries of files that a listing no
// longer finds are dropped by it.
struct SummaryMemo {
  Mutex mu;
  std::unordered_map<std::string, std::pair<FileVersion, SessionSummary>> entries PV_GUARDED_BY(mu);
};

SummaryMemo& summary_memo() {
  static SummaryMemo memo;
  return memo;
}

std::optional<SessionSummary> memo_find(const std::string& stem, const FileVersion& id) {
  SummaryMemo& m = summary_memo();
  MutexLock g(m.mu);
  const auto it = m.entries.find(stem);
  if (it == m.entries.end() || !(it->second.first == id)) return std::nullopt;
  return it->second.second;
}

// Notes the summary of the file as it stands now (a saver holds its session lock), or only
// when it is still the version `expected` names.
void memo_store(const std::string& path, const std::string& stem, SessionSummary sum,
                const FileVersion* expected = nullptr) {
  struct stat st {};
  const bool found = ::lstat(path.c_str(), &st) == 0;
  if (expected && !(found && file_version(st) == *expected)) return;
  SummaryMemo& m = summary_memo();
  MutexLock g(m.mu);
  if (found)
    m.entries[stem] = {file_version(st), std::move(sum)};
  else
    m.entries.erase(stem);
}

void memo_forget(std::string_view stem) {
  SummaryMemo& m = summary_memo();
  MutexLock g(m.mu);
  m.entries.erase(std::string(stem));
}

void memo_keep_only(const std::vector<ListedFile>& files) {
  std::unordered_set<std::string_view> listed;
  for (const auto& f : files) listed.insert(f.id);
  SummaryMemo& m = summary_memo();
  MutexLock g(m.mu);
  for (auto it = m.entries.begin(); it != m.entries.end();)
    it = listed.count(it->first) ? std::next(it) : m.entries.erase(it);
}

// The number of repair messages a load would add (unanswered_tool_calls without the copy).
std::size_t repairs_needed(const std::vector<Msg>& msgs) {
  std::unordered_set<std::string_view> answered;
  for (const Msg& m : msgs)
    if (m.role == "tool") answered.insert(m.tool_call_id);
  std::size_t n = 0;
  std::vector<std::string_view> missing;
  for (const Msg& m : msgs) {
    if (m.role != "assistant") continue;
    missing.clear();
    for (const auto& c : m.tool_calls)
      if (!answered.count(c.id)) missing.push_back(c.id);
    n += missing.size();
    answered.insert(missing.begin(), missing.end());
  }
  return n;
}

// The files of the folder that can hold a session, in listing order.
bool list_session_files(const std::string& dir, std::vector<ListedFile>& out) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return false;
  const int dfd = ::dirfd(d);
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (!e) break;
    const std::string_view name(e->d_name);
    if (name.size() <= JSON_SUFFIX.size() ||
        name.substr(name.size() - JSON_SUFFIX.size()) != JSON_SUFFIX)
      continue;
    const std::string_view stem = name.substr(0, name.size() - JSON_SUFFIX.size());
    if (!is_session_id(stem)) continue;  // loading it would give nothing
    struct stat st {};
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) continue;  // no session, and no file the list could delete
    std::uint64_t key = 0;
    if (st.st_mtim.tv_sec >= 0)
      key = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 +
            static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1000000;
    out.push_back(
        {std::string(stem), key, static_cast<std::uint64_t>(st.st_size), file_version(st)});
  }
  ::closedir(d);
  return true;
}

SessionSummary summary_of(const Session& s) {
  return SessionSummary{s.id, s.title, s.created, s.msgs.size(), std::nullopt};
}

// Up to `max` bytes from the start of a regular file.
std::optional<std::string> read_head(const std::string& path, std::size_t max) {
  Result<FileHead> head = read_file_head(path, max);
  if (!head) return std::nullopt;
  return std::move(head->bytes);
}

// Drops the bytes of a UTF-8 sequence that the end of a head cut short, so that the reader,
// which takes only valid UTF-8, reads the part before it.
void drop_cut_character(std::string& head) {
  std::size_t lead = head.size();
  for (std::size_t back = 0; back < 4 && lead > 0; ++back) {
    const unsigned char c = static_cast<unsigned char>(head[lead - 1]);
    --lead;
    if ((c & 0xC0) != 0x80) {
      const std::size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
      if (head.size() - lead < len) head.resize(lead);
      return;
    }
  }
}

// The summary of a session file from its head alone: id, title and created must stand whole in
// it; the count is the messages that do. Nothing for a head that is no session's.
std::optional<SessionSummary> summary_from_head(const std::string& dir, const ListedFile& f) {
  auto head = read_head(session_path(dir, f.id), SESSION_HEAD_BYTES);
  if (!head) return std::nullopt;
  drop_cut_character(*head);
  JsonReader r(*head);
  if (!r.begin_object()) return std::nullopt;
  SessionSummary sum;
  std::string* const fields[] = {&sum.id, &sum.title, &sum.created};
  constexpr std::string_view NAMES[] = {"id", "title", "created"};
  bool seen[3] = {};
  std::string key;
  while (r.next_key(key)) {
    const auto k = static_cast<std::size_t>(std::find(std::begin(NAMES), std::end(NAMES), key) -
                                            std::begin(NAMES));
    if (k < 3) {
      if (seen[k] || !r.read_string(*fields[k])) return std::nullopt;
      seen[k] = true;
    } else if (key == "msgs") {
      // The head ends inside the list (or the file is broken there): what stands whole counts.
      if (!r.begin_array()) return std::nullopt;
      Msg m;
      while (r.next_element() && msg_from_json(r, m)) ++sum.count;
      break;
    } else if (!r.skip_value()) {
      return std::nullopt;
    }
  }
  if (!seen[0] || !seen[1] || !seen[2]) return std::nullopt;
  return sum;
}

// The list entry of one listed file: whole for a file up to SESSION_FULL_READ_MAX, else from
// its head.
std::optional<SessionSummary> summary_from(const std::string& dir, const ListedFile& f) {
  const auto unreadable = [&](std::string why) {
    SessionSummary sum;
    sum.id = f.id;
    sum.unreadable = std::move(why);
    return sum;
  };
  if (f.size > SESSION_FULL_READ_MAX) {
    if (auto head = summary_from_head(dir, f)) return head;
    return unreadable(unreadable_file(session_path(dir, f.id), SESSION_HEAD_INVALID).text);
  }
  if (auto known = memo_find(f.id, f.identity)) return known;
  auto read = read_from(dir, f.id, false);
  if (!read) return unreadable(read.error());
  auto& s = *read;
  if (!s) return std::nullopt;  // gone since the listing
  SessionSummary sum = summary_of(*s);
  // Noted only when the file is still the one the listing saw: a save since (the repair of
  // the load among them) has noted its own.
  memo_store(session_path(dir, f.id), f.id, sum, &f.identity);
  return sum;
}

// Saves a file of the older form once in today's form, for a search. The user only searched, so
// the file keeps its last-write time and with it its place in the list. A running task's
// session is left to its task (checked under the lock its task registers under).
void move_pictures_out(const std::string& dir, std::string_view id) {
  SessionLock lock(id);
  if (is_running_session(id)) return;
  const std::string path = session_path(dir, id);
  struct stat before {};
  if (::stat(path.c_str(), &before) != 0) return;
  auto whole = load_from(dir, id);
  if (!whole || whole->id != id || !save_session_counting_folded(*whole)) return;
  const timespec times[2] = {before.st_atim, before.st_mtim};
  (void)::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// What a search reads of a session file, whatever its size: its texts, without the pictures
// (skipped unread). A session that needs a repair is loaded as a listing loads it, which saves
// the repair.
std::optional<Session> search_text_of(const std::string& dir, std::string_view id) {
  const std::string path = session_path(dir, id);
  if (unsaved_copy(path)) return load_without_pictures(dir, id);
  Result<std::string> text = read_file_bytes(path);
  if (!text) return std::nullopt;
  auto parsed = session_text_from_json(*text);
  if (!parsed) return std::nullopt;
  Session s = std::move(parsed).value();
  if (repairs_needed(s.msgs) > 0) return load_without_pictures(dir, id);
  // A file of the older form with its pictures inline is read whole by every search: it is
  // saved once in today's form.
  constexpr std::string_view INLINE_PICTURE = R"("images":[")";
  if (text->size() >= PICTURES_MOVED_OUT_MIN &&
      find_bytes(*text, INLINE_PICTURE) != std::string_view::npos) {
    *text = std::string();
    move_pictures_out(dir, id);
  }
  if (another_file_holds(dir, s.id, id)) s.id = std::string(id);
  return s;
}

// The search hit of one session, or nothing.
std::optional<SessionSummary> search_hit(const std::string& dir, const Session& s,
                                         std::string_view needle) {
  thread_local std::string lowered;
  lower_any(s.title, lowered);
  const bool title_hit = find_bytes(lowered, needle) != std::string_view::npos;
  std::optional<std::string> snippet;
  const std::vector<Msg> filed = read_folded_file(folded_path(dir, s.id), s.folded_part, true);
  // The folded part first: it is the older one.
  for (const auto* list : {&filed, &s.folded, &s.msgs}) {
    for (const Msg& m : *list) {
      if (m.role == "tool") continue;
      snippet = message_snippet(m.content, needle);
      if (snippet) break;
    }
    if (snippet) break;
  }
  if (!snippet && !title_hit) return std::nullopt;
  SessionSummary sum = summary_of(s);
  sum.snippet = snippet ? std::move(*snippet) : std::string();
  return sum;
}

// Runs body(i) for i in [0, n) on a few threads; the files are independent and each call
// blocks its caller until all are done.
template <class Body>
void for_each_parallel(std::size_t n, Body body) {
  constexpr std::size_t PER_THREAD_MIN = 64;
  const std::size_t hw = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t workers =
      std::min<std::size_t>({hw, 8, (n + PER_THREAD_MIN - 1) / PER_THREAD_MIN});
  if (workers <= 1) {
    for (std::size_t i = 0; i < n; ++i) body(i);
    return;
  }
  std::atomic<std::size_t> next{0};
  const auto run = [&] {
    constexpr std::size_t CHUNK = 8;
    for (;;) {
      const std::size_t from = next.fetch_add(CHUNK);
      if (from >= n) return;
      for (std::size_t i = from; i < std::min(n, from + CHUNK); ++i) body(i);
    }
  };
  std::vector<std::thread> threads;
  threads.reserve(workers - 1);
  try {
    for (std::size_t k = 1; k < workers; ++k) threads.emplace_back(run);
  } catch (...) {
    // No thread to be had: the calling thread does the rest alone.
  }
  run();
  for (auto& t : threads) t.join();
}

}  // namespace

std::string sessions_dir() {
  std::string dir = data_dir() + "/sessions";
  (void)make_dirs(dir, PRIVATE_DIR_MODE);
  return dir;
}

Result<std::optional<Session>> read_session(std::string_view id) {
  if (!is_session_id(id)) return std::optional<Session>();
  return read_from(sessions_dir(), id);
}

std::optional<Session> load_session(std::string_view id) {
  if (!is_session_id(id)) return std::nullopt;
  return load_from(sessions_dir(), id);
}

namespace {

// Writes the session's file, the folded messages it holds in memory first to their own file;
// gives the folded part the written file counts.
FoldedPart write_session_files(const Session& s, const std::string& dir, const std::string& path,
                               Status& written) {
  FoldedPart part = s.folded_part;
  const PictureNamer pictures = picture_keeper(dir, s.id);
  if (!s.folded.empty()) {
    auto appended = append_folded(folded_path(dir, s.id), s.folded_part, s.folded, pictures);
    if (!appended) {
      written = std::move(appended).take_error();
      return s.folded_part;
    }
    part = *appended;
  }
  written = write_file_atomic(path, write_session(s, part, pictures),
                              {.mode = PRIVATE_FILE_MODE, .sync = false});
  return part;
}

}  // namespace

void save_session(const Session& s) {
  (void)save_session_counting_folded(s);
}

void save_and_file_folded(Session& s) {
  if (!is_session_id(s.id)) return;
  SessionLock lock(s.id);
  if (auto part = save_session_counting_folded(s)) {
    s.folded_part = *part;
    s.folded.clear();
  }
}

std::optional<FoldedPart> save_session_counting_folded(const Session& s) {
  if (!is_session_id(s.id)) return std::nullopt;
  const std::string dir = sessions_dir();
  const std::string path = session_path(dir, s.id);
  RunningState state;
  Status written;
  FoldedPart part;
  {
    SessionLock lock(s.id);
    // Read under the lock that session_delete marks under, so a save either lands before
    // the deletion (and is deleted with the file) or sees the mark.
    state = running_state(s.id);
    if (!state.deleted) {
      part = write_session_files(s, dir, path, written);
      // One that a load would repair is left to the next listing's load, which saves the repair.
      if (written && repairs_needed(s.msgs) == 0) memo_store(path, s.id, summary_of(s));
    }
    // Under the lock, so that a load sees either the file or the version kept in its place.
    if (state.deleted || written)
      forget_unsaved(path);
    else
      keep_unsaved(path, s);
  }
  SaveOutcome outcome = SaveOutcome::Saved;
  if (state.deleted) {
    outcome = SaveOutcome::Dropped;
    trace_event("session_save_dropped", Json{{"session", s.id}, {"msgs", s.msgs.size()}});
  } else if (!written) {
    outcome = SaveOutcome::Failed;
    trace_event("session_save_failed", Json{{"session", s.id}, {"err", written.error()}});
  }
  if (state.observer) state.observer(outcome, written ? std::string() : written.error());
  if (outcome != SaveOutcome::Saved) return std::nullopt;
  return part;
}

Result<std::vector<Msg>> load_folded(std::string_view id) {
  if (!is_session_id(id)) return std::vector<Msg>();
  const std::string dir = sessions_dir();
  SessionLock lock(id);
  auto read = read_from(dir, id, false);
  if (!read) return std::move(read).take_error();
  if (!*read) return std::vector<Msg>();
  const Session& s = **read;
  std::vector<Msg> out = read_folded_file(folded_path(dir, s.id), s.folded_part);
  out.insert(out.end(), s.folded.begin(), s.folded.end());
  bring_pictures(dir, s.id, out);
  return out;
}

std::vector<std::string> save_unsaved_sessions() {
  std::vector<std::string> paths;
  {
    MutexLock g(unsaved_mutex);
    for (const auto& entry : unsaved_table()) paths.push_back(entry.first);
  }
  std::vector<std::string> still;
  for (const std::string& path : paths) {
    auto s = unsaved_copy(path);  // a save since may have written it
    if (!s) continue;
    SessionLock lock(s->id);
    if (!(s = unsaved_copy(path))) continue;  // the newest version, under its lock
    save_session(*s);
    if (unsaved_copy(path)) still.push_back(s->id);
  }
  return still;
}

std::vector<SessionSummary> sessions_list() {
  const std::string dir = sessions_dir();
  std::vector<ListedFile> files;
  if (!list_session_files(dir, files)) return {};
  memo_keep_only(files);
  // Newest first before loading: files beyond the first SESSIONS_LIST_LIMIT sessions that
  // load would not be listed anyway, so they are not read.
  std::stable_sort(files.begin(), files.end(),
                   [](const ListedFile& a, const ListedFile& b) { return a.key > b.key; });
  std::unordered_set<std::string_view> stems;
  for (const auto& f : files) stems.insert(f.id);
  std::vector<SessionSummary> out;
  for (const auto& f : files) {
    if (out.size() >= SESSIONS_LIST_LIMIT) break;
    if (auto s = summary_from(dir, f)) {
      if (s->id != f.id && stems.count(s->id)) s->id = f.id;  // as read_from names it
      out.push_back(std::move(*s));
    }
  }
  return out;
}

std::vector<SessionSummary> sessions_search(std::string_view query) {
  const std::string valid = utf8_lossy(query);
  const std::string needle = to_lower(trim(valid));
  if (needle.empty()) return sessions_list();
  const std::string dir = sessions_dir();
  std::vector<ListedFile> files;
  if (!list_session_files(dir, files)) return {};

  std::vector<std::optional<SessionSummary>> hits(files.size());
  for_each_parallel(files.size(), [&](std::size_t i) {
    if (auto s = search_text_of(dir, files[i].id)) hits[i] = search_hit(dir, *s, needle);
  });

  std::vector<std::pair<std::uint64_t, SessionSummary>> pairs;
  for (std::size_t i = 0; i < files.size(); ++i)
    if (hits[i]) pairs.emplace_back(files[i].key, std::move(*hits[i]));
  sort_session_summaries(pairs);
  std::vector<SessionSummary> out;
  out.reserve(pairs.size());
  for (auto& p : pairs) out.push_back(std::move(p.second));
  return out;
}

void session_delete(std::string_view id) {
  if (!is_session_id(id)) return;
  const std::string path = session_path(sessions_dir(), id);
  SessionLock lock(id);
  if (mark_running_deleted(id)) trace_event("session_deleted_while_running", Json{{"session", id}});
  (void)remove_file(path);
  (void)remove_file(folded_path(sessions_dir(), id));
  (void)remove_tree(pictures_path(sessions_dir(), id));
  forget_unsaved(path);
  memo_forget(id);
}

}  // namespace pv
