#include "skills/skills.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "platform/fs.hpp"
#include "skills/builtin_skills.hpp"
#include "store/data_dir.hpp"

namespace pv {
namespace {

constexpr std::string_view MANIFEST_NAME = "SKILL.md";
constexpr std::string_view BUILTINS_MARKER = ".builtins_v1";
constexpr std::string_view ENABLED_FILE = "enabled.json";
// Deeper nesting is no map of flags that this program wrote; it reads as invalid.
constexpr std::size_t ENABLED_MAX_DEPTH = 256;

// One lock for every read-change-write of enabled.json in this process.
std::mutex& enabled_mutex() {
  static std::mutex m;
  return m;
}

std::string enabled_path() {
  return skills_dir() + "/" + std::string(ENABLED_FILE);
}

bool metadata_readable(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The manifest of a folder, read only when it is a regular file and not a link: a cloned
// repository may hold a SKILL.md that links to any file of the machine.
std::optional<std::string> read_manifest(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string out;
  if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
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
  (void)make_dirs(dir);
  return dir;
}

std::optional<SkillManifest> parse_skill_md(std::string_view text) {
  if (!utf8_valid(text) || text.substr(0, 3) != "---") return std::nullopt;
  const std::size_t close = text.find("\n---", 3);
  if (close == std::string_view::npos) return std::nullopt;
  const std::string_view front = text.substr(3, close - 3);
  std::string_view body = text.substr(close + 4);
  while (!body.empty() && body.front() == '\n') body.remove_prefix(1);

  SkillManifest m;
  m.body = std::string(body);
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

void scan_skill_dir(const std::string& root, const std::string& dir, std::vector<Skill>& out,
                    int depth) {
  if (depth > SKILL_SCAN_MAX_DEPTH) return;
  if (const auto text = read_manifest(dir + "/" + std::string(MANIFEST_NAME))) {
    if (auto m = parse_skill_md(*text)) {
      out.push_back(Skill{skill_id_of(root, dir), std::move(m->label), std::move(m->description),
                          m->builtin, std::move(m->body)});
      return;
    }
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

EnabledMap load_enabled_skills() {
  const auto bytes = read_file_bytes(enabled_path());
  if (!bytes) return {};
  JsonReader r(*bytes, ENABLED_MAX_DEPTH);
  if (r.peek() != JsonReader::Kind::Object) return {};
  Json v;
  if (!r.read_value(v) || !r.finish() || !v.is_object()) return {};
  return std::move(v.get_ref<Json::object_t&>());
}

void save_enabled_skills(const EnabledMap& map) {
  // Rarely written and the user's choice: flushed before it replaces the old file.
  (void)write_file_atomic(enabled_path(), json_pretty(Json(map)),
                          WriteOptions{PRIVATE_FILE_MODE, true});
}

void update_enabled_skills(const std::function<void(EnabledMap&)>& change) {
  std::lock_guard<std::mutex> lock(enabled_mutex());
  EnabledMap map = load_enabled_skills();
  change(map);
  save_enabled_skills(map);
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
    (void)make_dirs(dir);
    (void)write_file_atomic(dir + "/" + std::string(MANIFEST_NAME), skill_file_text(s),
                            {.mode = PRIVATE_FILE_MODE, .sync = false});
  }
  (void)write_file_atomic(root + "/" + std::string(BUILTINS_MARKER), "1",
                          {.mode = PRIVATE_FILE_MODE, .sync = false});
  // Under the lock, so a switch made meanwhile is not overwritten by the seed.
  std::lock_guard<std::mutex> lock(enabled_mutex());
  if (metadata_readable(enabled_path())) return;
  EnabledMap seed;
  for (const BuiltinSkill& s : BUILTIN_SKILLS) seed[std::string(s.id)] = true;
  save_enabled_skills(seed);
}

std::optional<std::string> skill_prompt_line(const Skill& skill, const EnabledMap& map) {
  if (!skill_enabled(map, skill.id)) return std::nullopt;
  return "- " + (skill.label.empty() ? skill.id : skill.label) + "(" + skill.id +
         "): " + skill.description;
}

std::string enabled_skills_prompt() {
  install_builtin_skills();
  const EnabledMap map = load_enabled_skills();
  std::string out;
  bool first = true;
  for (const Skill& s : scan_skills()) {
    const auto line = skill_prompt_line(s, map);
    if (!line) continue;
    if (!first) out += "\n";
    out += *line;
    first = false;
  }
  return out;
}

}  // namespace pv
