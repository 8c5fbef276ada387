#include "skills/skills.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <unordered_map>

#include "base/os_error.hpp"
#include "base/text.hpp"
#include "base/thread_annotations.hpp"
#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "platform/fs.hpp"
#include "skills/builtin_skills.hpp"
#include "skills/skill_texts.hpp"
#include "store/data_dir.hpp"

namespace pv {
namespace {

constexpr std::string_view MANIFEST_NAME = "SKILL.md";
constexpr std::string_view BUILTINS_MARKER = ".builtins_v1";
constexpr std::string_view ENABLED_FILE = "enabled.json";
// Deeper nesting is no map of flags that this program wrote; it reads as invalid.
constexpr std::size_t ENABLED_MAX_DEPTH = 256;

// One lock for every read-change-write of enabled.json in this process.
constinit Mutex enabled_mutex;

std::string enabled_path() {
  return skills_dir() + "/" + std::string(ENABLED_FILE);
}

bool metadata_readable(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// What the frontmatter of a manifest says, and where its body begins.
struct ManifestHead {
  std::string label;
  std::string description;
  bool builtin = false;
  std::size_t body_at = 0;
};

std::optional<ManifestHead> parse_head(std::string_view text) {
  // Editors on other systems start a file with a byte-order mark.
  const std::size_t bom = text.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  text.remove_prefix(bom);
  if (!utf8_valid(text) || text.substr(0, 3) != "---") return std::nullopt;
  const std::size_t close = text.find("\n---", 3);
  if (close == std::string_view::npos) return std::nullopt;
  const std::string_view front = text.substr(3, close - 3);

  ManifestHead m;
  m.body_at = bom + close + 4;
  std::size_t pos = 0;
  while (pos <= front.size()) {
    std::size_t nl = front.find('\n', pos);
    if (nl == std::string_view::npos) nl = front.size();
    const std::string_view line = front.substr(pos, nl - pos);
    pos = nl + 1;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    // Trimming takes a '\r' of a CRLF line ending with the other white space.
    const std::string_view key = trim(line.substr(0, colon));
    const std::string_view value = trim(line.substr(colon + 1));
    if (key == "label") {
      m.label = std::string(value);
    } else if (key == "name") {
      if (m.label.empty()) m.label = std::string(value);
    } else if (key == "description") {
      m.description = std::string(value);
    } else if (key == "builtin") {
      m.builtin = value == "true";
    }
  }
  return m;
}

// The length of the longest start of bytes (at most max) that ends between two characters.
std::size_t whole_chars_within(std::string_view bytes, std::size_t max) {
  if (bytes.size() <= max) return bytes.size();
  std::size_t n = max;
  // Back over continuation bytes, at most the three of one character.
  for (int i = 0; i < 3 && n > 0 && (static_cast<unsigned char>(bytes[n]) & 0xC0) == 0x80; ++i) --n;
  return n;
}

// A manifest's file as the scan saw it: another file, size or time of change means new content.
struct CachedHead {
  FileVersion stamp;
  std::optional<ManifestHead> head;  // nothing: the file is no skill manifest
};

// Manifest path to what its file said when last read; emptied when it grows past this many
// entries (folders come and go).
constexpr std::size_t HEAD_CACHE_MAX_ENTRIES = 4096;
// What a scan reads of a manifest first.
constexpr std::size_t HEAD_FIRST_READ_BYTES = 8192;

constinit Mutex head_cache_mutex;

std::unordered_map<std::string, CachedHead>& head_cache() PV_REQUIRES(head_cache_mutex) {
  static std::unordered_map<std::string, CachedHead> cache;
  return cache;
}

// A manifest is opened only when it is a regular file and not a link: a cloned repository may
// hold a SKILL.md that links to any file of the machine.
int open_manifest(const std::string& path, struct stat& st) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return -1;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    errno = EINVAL;
    return -1;
  }
  return fd;
}

// The frontmatter of the manifest at path, read at most SKILL_MANIFEST_HEAD_MAX_BYTES far, or
// taken from the cache while the file is unchanged.
std::optional<ManifestHead> manifest_head(const std::string& path) {
  struct stat st {};
  const int fd = open_manifest(path, st);
  if (fd < 0) return std::nullopt;
  const FileVersion stamp = file_version(st);
  {
    MutexLock lock(head_cache_mutex);
    const auto it = head_cache().find(path);
    if (it != head_cache().end() && it->second.stamp == stamp) {
      ::close(fd);
      return it->second.head;
    }
  }
  // Most frontmatter ends within the first few KiB: only a longer one costs a longer read.
  std::string bytes;
  int e = read_at_most(fd, 0, HEAD_FIRST_READ_BYTES, bytes);
  const std::size_t close = bytes.find("\n---", 3);
  if (e == 0 && close != std::string::npos) {
    bytes.resize(close + 4);  // the body is read (and checked) when it is used
  } else if (e == 0 && bytes.size() == HEAD_FIRST_READ_BYTES) {
    e = read_at_most(fd, bytes.size(), SKILL_MANIFEST_HEAD_MAX_BYTES + 1 - bytes.size(), bytes);
  }
  ::close(fd);
  if (e != 0) return std::nullopt;
  // Beyond the head only the body lies; a character cut at its end is no fault of the file.
  if (bytes.size() > SKILL_MANIFEST_HEAD_MAX_BYTES)
    bytes.resize(whole_chars_within(bytes, SKILL_MANIFEST_HEAD_MAX_BYTES));
  auto head = parse_head(bytes);
  MutexLock lock(head_cache_mutex);
  if (head_cache().size() >= HEAD_CACHE_MAX_ENTRIES) head_cache().clear();
  head_cache()[path] = CachedHead{stamp, head};
  return head;
}

std::string skill_id_of(const std::string& root, const std::string& dir) {
  std::string_view rest = dir;
  if (rest.substr(0, root.size()) == root) rest.remove_prefix(root.size());
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  if (rest.empty()) return "root";
  std::string id;
  for (const char c : rest) {
    if (c == '/')
      id += "__";
    else
      id += c;
  }
  return id;
}

// A real folder, never a link to one.
bool entry_is_dir(DIR* d, const dirent* e) {
  if (e->d_type == DT_DIR) return true;
  if (e->d_type != DT_UNKNOWN) return false;
  struct stat st {};
  return ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

std::string skill_file_text(const BuiltinSkill& s) {
  std::string t = "---\nname: ";
  t += s.id;
  t += "\nlabel: ";
  t += s.label;
  t += "\ndescription: ";
  t += s.description;
  t += "\nbuiltin: true\n---\n";
  t += s.body;
  t += "\n";
  return t;
}

}  // namespace

std::string skills_dir() {
  std::string dir = data_dir() + "/skills";
  (void)make_dirs(dir, PRIVATE_DIR_MODE);
  return dir;
}

void secure_skills_dir() {
  const std::string root = skills_dir();
  if (!make_dir_private_if_owned(root, false)) return;
  DIR* dir = ::opendir(root.c_str());
  if (dir == nullptr) return;
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    // Anything not a folder is refused by the open itself.
    (void)make_dir_private_if_owned(root + "/" + std::string(name), false);
  }
  ::closedir(dir);
}

std::optional<SkillManifest> parse_skill_md(std::string_view text) {
  auto head = parse_head(text);
  if (!head) return std::nullopt;
  std::string_view body = text.substr(head->body_at);
  while (!body.empty() && body.front() == '\n') body.remove_prefix(1);
  return SkillManifest{std::move(head->label), std::move(head->description), head->builtin,
                       std::string(body)};
}

void scan_skill_dir(const std::string& root, const std::string& dir, std::vector<Skill>& out,
                    int depth) {
  if (depth > SKILL_SCAN_MAX_DEPTH) return;
  std::string manifest = dir + "/" + std::string(MANIFEST_NAME);
  if (auto m = manifest_head(manifest)) {
    out.push_back(Skill{skill_id_of(root, dir), std::move(m->label), std::move(m->description),
                        m->builtin, std::move(manifest), m->body_at});
    return;
  }
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) break;
    const std::string name = utf8_lossy(e->d_name);
    if (name.empty() || name.front() == '.') continue;
    if (!entry_is_dir(d, e)) continue;
    scan_skill_dir(root, dir + "/" + name, out, depth + 1);
  }
  ::closedir(d);
}

std::vector<Skill> scan_skills() {
  const std::string root = skills_dir();
  std::vector<Skill> out;
  scan_skill_dir(root, root, out, 0);
  std::stable_sort(out.begin(), out.end(),
                   [](const Skill& a, const Skill& b) { return a.id < b.id; });
  return out;
}

Result<std::string> read_skill_body(const Skill& skill) {
  struct stat st {};
  const int fd = open_manifest(skill.manifest, st);
  if (fd < 0) return fail(last_error_text());
  // Leading line breaks are no part of the body, however many there are.
  constexpr std::size_t CHUNK = 64 * 1024;
  std::uint64_t at = skill.body_at;
  std::string bytes;
  int e = 0;
  for (;;) {
    bytes.clear();
    if ((e = read_at_most(fd, at, CHUNK, bytes)) != 0) break;
    const std::size_t text_at = bytes.find_first_not_of('\n');
    at += text_at == std::string::npos ? bytes.size() : text_at;
    if (text_at != std::string::npos || bytes.size() < CHUNK) break;
  }
  bytes.clear();
  if (e == 0) e = read_at_most(fd, at, SKILL_BODY_MAX_BYTES + 1, bytes);
  ::close(fd);
  if (e != 0) return fail(error_text(e));
  const bool cut = bytes.size() > SKILL_BODY_MAX_BYTES;
  if (cut) bytes.resize(whole_chars_within(bytes, SKILL_BODY_MAX_BYTES));
  // Past the head the scan checked, the bytes are the repository's own.
  std::string body = utf8_valid(bytes) ? std::move(bytes) : utf8_lossy(bytes);
  if (cut) body += skill_text::BODY_CUT;
  return body;
}

Result<EnabledMap> read_enabled_skills() {
  const std::string path = enabled_path();
  const auto refused = [&](std::string_view why) {
    return fail(std::string(skill_text::FLAGS_UNREADABLE_BEFORE) + path + ": " + std::string(why) +
                std::string(skill_text::FLAGS_UNREADABLE_AFTER));
  };
  const auto bytes = read_file_bytes(path);
  if (!bytes) {
    if (!path_exists(path)) return EnabledMap{};
    return refused(bytes.error());
  }
  JsonReader r(*bytes, ENABLED_MAX_DEPTH);
  if (r.peek() != JsonReader::Kind::Object) return refused(skill_text::FLAGS_NOT_AN_OBJECT);
  Json v;
  if (!r.read_value(v) || !r.finish() || !v.is_object())
    return refused(skill_text::FLAGS_NOT_AN_OBJECT);
  return std::move(v.get_ref<Json::object_t&>());
}

EnabledMap load_enabled_skills() {
  auto map = read_enabled_skills();
  return map ? std::move(*map) : EnabledMap{};
}

Status save_enabled_skills(const EnabledMap& map) {
  // Rarely written and the user's choice: flushed before it replaces the old file.
  Status written = write_file_atomic(enabled_path(), json_pretty(Json(map)),
                                     WriteOptions{PRIVATE_FILE_MODE, true});
  if (!written) return fail(std::string(skill_text::FLAGS_WRITE_FAILED) + written.error());
  return {};
}

Status update_enabled_skills(const std::function<void(EnabledMap&)>& change) {
  MutexLock lock(enabled_mutex);
  // A file that cannot be read holds flags that would be lost: it is kept as it is.
  Result<EnabledMap> map = read_enabled_skills();
  if (!map) return std::move(map).take_error();
  change(*map);
  return save_enabled_skills(*map);
}

bool skill_enabled(const EnabledMap& map, const std::string& id) {
  const auto it = map.find(id);
  return it != map.end() && it->second.is_boolean() && it->second.get<bool>();
}

void install_builtin_skills() {
  const std::string root = skills_dir();
  if (metadata_readable(root + "/" + std::string(BUILTINS_MARKER))) return;
  for (const BuiltinSkill& s : BUILTIN_SKILLS) {
    const std::string dir = root + "/" + std::string(s.id);
    (void)make_dirs(dir, PRIVATE_DIR_MODE);
    (void)write_file_atomic(dir + "/" + std::string(MANIFEST_NAME), skill_file_text(s),
                            {.mode = PRIVATE_FILE_MODE, .sync = false});
  }
  (void)write_file_atomic(root + "/" + std::string(BUILTINS_MARKER), "1",
                          {.mode = PRIVATE_FILE_MODE, .sync = false});
  // Under the lock, so a switch made meanwhile is not overwritten by the seed.
  MutexLock lock(enabled_mutex);
  if (metadata_readable(enabled_path())) return;
  EnabledMap seed;
  for (const BuiltinSkill& s : BUILTIN_SKILLS) seed[std::string(s.id)] = true;
  (void)save_enabled_skills(seed);  // a seed that cannot be written is tried at the next start
}

std::optional<std::string> skill_prompt_line(const Skill& skill, const EnabledMap& map) {
  if (!skill_enabled(map, skill.id)) return std::nullopt;
  std::string line = "- " + (skill.label.empty() ? skill.id : skill.label) + "(" + skill.id + "): ";
  const std::string_view kept = utf8_first(skill.description, SKILL_PROMPT_DESCRIPTION_MAX_CHARS);
  line += kept;
  if (kept.size() < skill.description.size()) line += skill_text::DESCRIPTION_CUT;
  return line;
}

std::string enabled_skills_prompt() {
  install_builtin_skills();
  const EnabledMap map = load_enabled_skills();
  std::vector<std::string> lines;
  std::vector<std::string> ids;
  for (const Skill& s : scan_skills()) {
    auto line = skill_prompt_line(s, map);
    if (!line) continue;
    lines.push_back(std::move(*line));
    ids.push_back(s.id);
  }
  const auto joined = [&](std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
      if (i > 0) out += "\n";
      out += lines[i];
    }
    return out;
  };
  std::size_t whole = 0;  // lines that fit whole, with the line breaks between them
  std::size_t size = 0;
  while (whole < lines.size() &&
         size + (whole > 0 ? 1 : 0) + lines[whole].size() <= SKILL_PROMPT_MAX_BYTES) {
    size += (whole > 0 ? 1 : 0) + lines[whole].size();
    ++whole;
  }
  if (whole == lines.size()) return joined(whole);
  // The rest by id in one last line, for which whole lines give way as far as needed.
  const auto tail_of = [&](std::size_t from, std::size_t room) {
    std::string tail = fill(skill_text::MORE_SKILLS, {std::to_string(ids.size() - from)});
    for (std::size_t i = from; i < ids.size(); ++i) {
      const std::string_view sep =
          i > from ? skill_text::MORE_SKILLS_SEPARATOR : std::string_view();
      const bool last = i + 1 == ids.size();
      const std::size_t reserve = last ? 0 : skill_text::MORE_SKILLS_CUT.size();
      if (tail.size() + sep.size() + ids[i].size() + reserve > room) {
        tail += skill_text::MORE_SKILLS_CUT;
        break;
      }
      tail += sep;
      tail += ids[i];
    }
    return tail;
  };
  // Whole lines give way until the last line has room to name a fair number of the rest.
  constexpr std::size_t NAMES_ROOM = 2048;
  while (whole > 0 && SKILL_PROMPT_MAX_BYTES - (size + 1) < NAMES_ROOM) {
    --whole;
    size -= lines[whole].size() + (whole > 0 ? 1 : 0);
  }
  std::string out = joined(whole);
  if (whole > 0) out += "\n";
  return out + tail_of(whole, SKILL_PROMPT_MAX_BYTES - out.size());
}

}  // namespace pv
