#include "tools/permission_gate.hpp"

#include <dirent.h>
#include <fnmatch.h>

#include <algorithm>
#include <optional>
#include <span>
#include <unordered_set>
#include <vector>

#include "base/text.hpp"
#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "mcp/mcp_config.hpp"
#include "platform/env.hpp"
#include "platform/protected_paths.hpp"
#include "store/data_dir.hpp"
#include "tool_impls/paths.hpp"
#include "tool_impls/write_places.hpp"
#include "tools/call_view.hpp"
#include "tools/shell_classify.hpp"
#include "tools/tool_labels.hpp"

namespace pv {
namespace {

constexpr std::string_view OWN_DATA_SHELL_MARKERS[] = {"/.pivora", "$HOME/.pivora"};
constexpr std::string_view DATA_DIR_NAME = ".pivora";
// Shell commands that remove, move or change the mode of their operands.
constexpr std::string_view FOLDER_CHANGERS[] = {"rm", "rmdir", "mv", "chmod"};
// Readers that print the contents of the files they are given (a folder: of all its files).
constexpr std::string_view CONTENT_PRINTERS[] = {"cat", "head", "tail", "grep", "rg",    "diff",
                                                 "cmp", "sort", "uniq", "cut",  "column"};
// find options whose value is a name or path pattern.
constexpr std::string_view FIND_PATTERN_OPTIONS[] = {"-name",  "-iname",     "-path",
                                                     "-ipath", "-wholename", "-iwholename"};
// Texts that make a word of a command line at run time from a command's output.
constexpr std::string_view SUBSTITUTION_MARKS[] = {"$(", "`", "<(", ">("};
// Brace expansion beyond this many words is judged the unsafe way.
constexpr std::size_t MAX_BRACE_WORDS = 256;

bool one_of(std::span<const std::string_view> list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// The row's risk class; MCP and unknown names are (false, true).
RiskClass risk_of(const CallView& view) {
  return view.tool() ? view.tool()->risk : WRITES_CONFIRMED;
}

ArgCheck check_of(const CallView& view) {
  return view.tool() ? view.tool()->check : ArgCheck::None;
}

// Text-prefix test in which '/' and '\' count as the same character.
bool starts_with_path(std::string_view p, std::string_view prefix) {
  if (prefix.size() > p.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    const char a = p[i];
    const char b = prefix[i];
    if (a != b && !(is_sep(a) && is_sep(b))) return false;
  }
  return true;
}

std::vector<std::string> components(std::string_view p) {
  std::vector<std::string> out;
  std::string cur;
  for (const char c : p) {
    if (is_sep(c)) {
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

std::string_view last_component(std::string_view p) {
  while (!p.empty() && is_sep(p.back())) p.remove_suffix(1);
  const auto cut = p.find_last_of("/\\");
  return cut == std::string_view::npos ? p : p.substr(cut + 1);
}

// The data folder as the tools and the shell would name it.
struct DataDir {
  const CallView& view;
  std::string raw;          // data_dir() as it is
  std::string norm;         // normalised
  std::string trimmed_abs;  // raw with '/' separators and no trailing ones, when absolute

  DataDir(const CallView& v, std::string d)
      : view(v), raw(std::move(d)), norm(view.normalize(raw)) {
    std::string t = raw;
    std::replace(t.begin(), t.end(), '\\', '/');
    while (t.size() > 1 && t.back() == '/') t.pop_back();
    if (t.size() > 1 && t[0] == '/') trimmed_abs = t;
  }

  std::string inside(std::string_view file) const {
    return (norm == "/" ? std::string() : norm) + "/" + std::string(file);
  }

  // P lies in the data folder (text prefix, so a sibling such as ".pivora2" matches too), or
  // is the file a secret entry that is a link leads to.
  bool holds(std::string_view resolved) const {
    if (starts_with_path(resolved, raw)) return true;
    const std::string p = view.normalize(resolved);
    return starts_with_path(p, norm) || is_secret_target(p);
  }

  // P is the data folder or a folder above it.
  bool is_within(std::string_view resolved) const {
    const std::string p = view.normalize(resolved);
    return p == "/" || norm == p || starts_with_path(norm, p + "/");
  }

  // P is config.json or mcp.json of the data folder, or a copy a save or an editor made: by
  // its own path (a link there is judged as itself) or by where it leads (the secret file
  // itself, or the file a secret that is a link leads to).
  bool is_secret(std::string_view resolved) const {
    const std::string p = view.normalize(resolved);
    return is_secret_normal(p) || is_secret_normal(entry_path(resolved)) || is_secret_target(p);
  }

  bool is_secret_normal(std::string_view p) const {
    const auto cut = p.rfind('/');
    if (cut == std::string_view::npos) return false;
    const std::string_view folder = cut == 0 ? std::string_view("/") : p.substr(0, cut);
    return folder == norm && is_secret_data_file_name(p.substr(cut + 1));
  }

  // P normalised without following its last component: the path of the entry it names.
  std::string entry_path(std::string_view p) const {
    while (p.size() > 1 && is_sep(p.back())) p.remove_suffix(1);
    const auto cut = p.find_last_of("/\\");
    const std::string_view last = cut == std::string_view::npos ? p : p.substr(cut + 1);
    if (cut == std::string_view::npos || last.empty() || last == "." || last == "..")
      return view.normalize(p);
    const std::string folder = view.normalize(cut == 0 ? p.substr(0, 1) : p.substr(0, cut));
    return (folder == "/" ? std::string() : folder) + "/" + std::string(last);
  }

  bool is_secret_target(std::string_view normal) const {
    const auto& t = secret_targets();
    return std::find(t.begin(), t.end(), normal) != t.end();
  }

  // Where the secret entries that are links lead (dotfile managers make config.json one),
  // normalised; the folder is read once per decision, and only when a rule asks.
  const std::vector<std::string>& secret_targets() const {
    if (targets_) return *targets_;
    targets_.emplace();
    DIR* dir = ::opendir(norm.c_str());
    if (dir == nullptr) return *targets_;
    while (const dirent* ent = ::readdir(dir)) {
      if (ent->d_type != DT_LNK && ent->d_type != DT_UNKNOWN) continue;
      if (!is_secret_data_file_name(ent->d_name)) continue;
      const std::string entry = inside(ent->d_name);
      std::string target = view.normalize(entry);
      if (target != entry) targets_->push_back(std::move(target));
    }
    ::closedir(dir);
    return *targets_;
  }

 private:
  mutable std::optional<std::vector<std::string>> targets_;
};

// A parameter or a substitution is left in the word.
bool holds_expansion(std::string_view s) {
  return s.find('$') != std::string_view::npos || s.find('`') != std::string_view::npos;
}

bool has_glob(std::string_view s) {
  return s.find_first_of("*?[") != std::string_view::npos;
}

// A glob pattern (already absolute) that matches the data folder or a path inside it. A shell
// glob's '*' does not match a leading dot; a brace group's stand-in does.
bool glob_reaches(const std::string& pattern, const DataDir& d, int flags = FNM_PERIOD) {
  const auto pc = components(pattern);
  const auto dc = components(d.norm);
  if (pc.size() < dc.size()) return false;
  for (std::size_t i = 0; i < dc.size(); ++i)
    if (fnmatch(pc[i].c_str(), dc[i].c_str(), flags) != 0) return false;
  return true;
}

std::string shell_home() {
  if (auto h = env_get("HOME"); h && !h->empty()) return *h;
  return home_dir();
}

// Expands what bash would expand at the start of a word: "~", $HOME, $PIVORA_HOME.
std::string expand_word(std::string w) {
  if (w == "~" || w.rfind("~/", 0) == 0) return shell_home() + w.substr(1);
  struct Var {
    std::string_view spelling;
    const char* name;
  };
  static constexpr Var VARS[] = {{"${HOME}", "HOME"},
                                 {"$HOME", "HOME"},
                                 {"${PIVORA_HOME}", "PIVORA_HOME"},
                                 {"$PIVORA_HOME", "PIVORA_HOME"}};
  for (const auto& v : VARS) {
    if (w.compare(0, v.spelling.size(), v.spelling) != 0) continue;
    const std::string rest = w.substr(v.spelling.size());
    if (!rest.empty() && rest[0] != '/') continue;
    const auto value =
        std::string_view(v.name) == "HOME" ? std::optional(shell_home()) : env_get(v.name);
    if (value) return *value + rest;
  }
  return w;
}

// The outermost brace groups of a word that bash expands (those holding a ',' of their own).
struct BraceGroup {
  std::size_t open = 0;
  std::size_t close = 0;
  std::vector<std::size_t> commas;
};

// Each group gives two words or more, so nine groups are always too many to list.
constexpr std::size_t MAX_BRACE_GROUPS = 9;

// The first groups, at most `limit` of them.
std::vector<BraceGroup> brace_groups(const std::string& w, std::size_t limit) {
  std::vector<BraceGroup> out;
  BraceGroup g;
  int depth = 0;
  for (std::size_t i = 0; i < w.size(); ++i) {
    if (w[i] == '{') {
      if (depth++ == 0) g = BraceGroup{i, 0, {}};
    } else if (w[i] == '}' && depth > 0) {
      if (--depth == 0 && !g.commas.empty()) {
        g.close = i;
        out.push_back(std::move(g));
        if (out.size() == limit) return out;
        g = BraceGroup{};
      }
    } else if (w[i] == ',' && depth == 1) {
      g.commas.push_back(i);
    }
  }
  return out;
}

// Brace expansion as bash does it ("a{b,c}d" gives abd and acd; "{x}" and "{}" stay), into
// `out`; false, having stopped early, when it would give more than MAX_BRACE_WORDS words.
bool expand_braces(const std::string& w, std::vector<std::string>& out) {
  const auto groups = brace_groups(w, MAX_BRACE_GROUPS);
  if (groups.empty()) {
    out.push_back(w);
    return out.size() <= MAX_BRACE_WORDS;
  }
  std::size_t product = 1;
  for (const auto& g : groups) {
    product *= g.commas.size() + 1;
    if (out.size() + product > MAX_BRACE_WORDS) return false;
  }
  const BraceGroup& g = groups.front();
  const std::string head = w.substr(0, g.open);
  const std::string tail = w.substr(g.close + 1);
  std::size_t from = g.open + 1;
  std::vector<std::size_t> ends = g.commas;
  ends.push_back(g.close);
  for (const std::size_t e : ends) {
    if (!expand_braces(head + w.substr(from, e - from) + tail, out)) return false;
    from = e + 1;
  }
  return true;
}

// A word whose expansion is too large, as a glob: each outermost group stands for any text.
std::string brace_glob(const std::string& w) {
  std::string out;
  std::string group;  // the text of the open group
  int depth = 0;
  bool comma = false;
  for (const char c : w) {
    if (depth == 0) {
      if (c == '{') {
        depth = 1;
        comma = false;
        group = "{";
      } else {
        out += c;
      }
      continue;
    }
    group += c;
    if (c == '{') ++depth;
    if (c == ',' && depth == 1) comma = true;
    if (c == '}' && --depth == 0) {
      if (comma)
        out += '*';
      else
        out += group;
    }
  }
  return depth > 0 ? out + group : out;
}

// The texts of a shell word that may be paths: the word, what follows its first '=' (dd's
// of=, --output=) and what follows a leading '@' (curl's @file).
void add_path_candidates(const std::string& word, std::vector<std::string>& out) {
  out.push_back(word);
  if (const auto eq = word.find('='); eq != std::string::npos) out.push_back(word.substr(eq + 1));
  if (!word.empty() && word[0] == '@') out.push_back(word.substr(1));
}

// What a run_shell command names, judged once per distinct word and folder.
struct ShellScan {
  bool names_data = false;    // some word reaches the data folder
  bool names_secret = false;  // some word reaches config.json or mcp.json
  bool names_file = false;    // some word names a file called like one of them, or is a glob
  // Every word was read as the shell will take it: no parameter or substitution left in it and
  // every folder cd goes to known. Otherwise the data folder and a file called like a secret
  // anywhere in the line are taken to meet.
  bool plain = true;
};

// find options whose value is a file name pattern, never a path.
constexpr std::string_view FIND_NAME_OPTIONS[] = {"-name", "-iname", "-lname", "-ilname"};
// Names a secret file may have in the data folder: its own, and those of the copies a save and
// the editors make.
constexpr std::string_view SECRET_FILE_SHAPES[] = {
    "config.json",   ".config.json.1-0-1.tmp", "config.json~", ".config.json.swp",
    "#config.json#", "config.json.bak",        "mcp.json",     ".mcp.json.1-0-1.tmp",
    "mcp.json~",     ".mcp.json.swp",          "#mcp.json#",   "mcp.json.bak"};
// Readers that find may run on what it finds without printing any file's contents.
constexpr std::string_view NAME_READERS[] = {"ls",   "wc",     "du",       "stat",    "file",
                                             "echo", "printf", "basename", "dirname", "realpath"};
// A folder cd may go to is followed this far; past it a line's folders count as unknown.
constexpr std::size_t MAX_SHELL_FOLDERS = 8;

// What one find reads: where it starts, how deep it goes, the name tests it must pass, and
// whether it hands what it finds to a command that prints contents.
struct FindRead {
  std::vector<std::string> starts;
  std::vector<std::pair<std::string, std::string>> patterns;  // option, pattern
  std::optional<long> max_depth;
  bool plain_and = true;  // no -o, -not, '!' or ',': every test must hold
  bool prints_contents = false;
};

FindRead find_read(const std::vector<std::string>& words) {
  FindRead f;
  std::size_t i = 0;
  while (i < words.size() && command_name({words[i]}) != "find") ++i;
  if (i == words.size()) return f;
  ++i;
  // -H, -L, -P, -D debugopts and -Olevel come before the starting points.
  while (i < words.size() && (words[i] == "-H" || words[i] == "-L" || words[i] == "-P" ||
                              words[i] == "-D" || words[i].rfind("-O", 0) == 0))
    i += words[i] == "-D" ? 2 : 1;
  for (; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (!w.empty() && (w[0] == '-' || w == "(" || w == "!" || w == ",")) break;
    f.starts.push_back(w);
  }
  if (f.starts.empty()) f.starts.push_back(".");
  const std::vector<std::string> rest(words.begin() + static_cast<std::ptrdiff_t>(i), words.end());
  for (std::size_t k = 0; k < rest.size(); ++k) {
    const std::string& w = rest[k];
    if (w == "-o" || w == "-or" || w == "-not" || w == "!" || w == ",") f.plain_and = false;
    if (k + 1 >= rest.size()) continue;
    if (one_of(FIND_NAME_OPTIONS, w) || one_of(FIND_PATTERN_OPTIONS, w))
      f.patterns.emplace_back(w, rest[k + 1]);
    const std::string& v = rest[k + 1];
    if (w == "-maxdepth" && !v.empty() && v.size() < 9 &&
        v.find_first_not_of("0123456789") == std::string::npos)
      f.max_depth = std::stol(v);
  }
  for (const auto& command : find_exec_commands(rest)) {
    const std::string name = command_name(command);
    if (!one_of(NAME_READERS, name)) f.prints_contents = true;
  }
  return f;
}

struct ShellContext {
  const DataDir& data;
  const CallView& view;
  std::string cwd;
  std::string home = shell_home();
  // Texts whose presence in a word names config.json or mcp.json of the data folder, or the
  // file one of them leads to as a link.
  std::vector<std::string> secret_needles = make_secret_needles(data);

  static std::vector<std::string> make_secret_needles(const DataDir& d) {
    std::vector<std::string> out;
    for (const auto file : SECRET_DATA_FILES) {
      const std::string tail = "/" + std::string(file);
      out.push_back("/" + std::string(DATA_DIR_NAME) + tail);
      if (!d.trimmed_abs.empty()) out.push_back(d.trimmed_abs + tail);
      out.push_back(d.inside(file));
    }
    for (const auto& target : d.secret_targets()) out.push_back(target);
    return out;
  }

  std::string expand(const std::string& candidate) const {
    return candidate == "~" || candidate.rfind("~/", 0) == 0 ? home + candidate.substr(1)
                                                             : expand_word(candidate);
  }

  std::string resolve_in(const std::string& candidate, const std::string& folder) const {
    // Only a word that begins with '~' or '$' expands.
    const bool expands = !candidate.empty() && (candidate[0] == '~' || candidate[0] == '$');
    if (!expands)
      return candidate.empty() || candidate[0] == '/' ? candidate : folder + "/" + candidate;
    std::string e = expand(candidate);
    return e.empty() || e[0] == '/' ? e : folder + "/" + e;
  }

  std::string resolve(const std::string& candidate) const { return resolve_in(candidate, cwd); }

  static bool has_data_component(std::string_view c) {
    for (std::size_t at = c.find(DATA_DIR_NAME); at != std::string_view::npos;
         at = c.find(DATA_DIR_NAME, at + 1)) {
      const std::size_t end = at + DATA_DIR_NAME.size();
      if ((at == 0 || is_sep(c[at - 1])) && (end == c.size() || is_sep(c[end]))) return true;
    }
    return false;
  }

  // Whether a candidate names the data folder (or a path inside it) and config.json or
  // mcp.json of it.
  void judge(const std::string& c, bool& names_data, bool& names_secret, bool probe,
             const std::string& folder) const {
    names_data = false;
    names_secret = false;
    for (const auto& needle : secret_needles)
      if (contains(c, needle)) names_data = names_secret = true;
    if (names_secret) return;
    for (const auto marker : OWN_DATA_SHELL_MARKERS)
      if (contains(c, marker)) names_data = true;
    if (has_data_component(c)) names_data = true;
    if (!data.trimmed_abs.empty() && contains(c, data.trimmed_abs)) names_data = true;
    if (data.norm != "/" && contains(c, data.norm)) names_data = true;
    if (!probe) return;
    const std::string p = resolve_in(c, folder);
    if (p.empty()) return;
    const std::string n = view.normalize(p);
    if (starts_with_path(n, data.norm)) names_data = true;
    const bool glob = has_glob(c);
    const bool reaches = glob && glob_reaches(n, data);
    if (reaches) names_data = true;
    // A glob that matches the data folder itself (ls -d .*) lists its name, no file in it.
    const bool folder_only = reaches && components(n).size() == components(data.norm).size();
    // A link's own path in the data folder is a needle's already.
    names_secret = (glob && names_data && !folder_only) || data.is_secret_normal(n) ||
                   data.is_secret_target(n) || (glob && glob_names_target(n));
  }

  bool glob_names_target(const std::string& pattern) const {
    const auto& targets = data.secret_targets();
    return std::any_of(targets.begin(), targets.end(), [&](const std::string& t) {
      return fnmatch(pattern.c_str(), t.c_str(), FNM_PATHNAME | FNM_PERIOD) == 0;
    });
  }

  // A find pattern, which matches a leading dot and, for -path, across '/'.
  void scan_find_pattern(std::string_view option, const std::string& pattern, ShellScan& s) const {
    const int flags = option[1] == 'i' ? FNM_CASEFOLD : 0;
    auto matches = [&](const std::string& text) {
      return fnmatch(pattern.c_str(), text.c_str(), flags) == 0;
    };
    if (option == "-name" || option == "-iname") {
      if (matches(std::string(last_component(data.norm))) || matches(std::string(DATA_DIR_NAME)))
        s.names_data = true;
      for (const auto file : SECRET_DATA_FILES)
        if (matches(std::string(file))) s.names_file = true;
      if (is_secret_data_file_name(pattern)) s.names_file = true;
      return;
    }
    if (matches(data.norm) || matches(data.inside("x")) ||
        std::any_of(std::begin(SECRET_DATA_FILES), std::end(SECRET_DATA_FILES),
                    [&](std::string_view f) { return matches(data.inside(f)); }))
      s.names_data = true;
  }

  // The folder a cd or pushd at words[i] goes to, resolved in each folder so far (the line may
  // have run it in any of them) and added to `folders` (those besides cwd); false when its
  // target cannot be read.
  bool follow_cd(const std::vector<std::string>& words, std::size_t i,
                 std::vector<std::string>& folders) const {
    std::size_t j = i + 1;
    while (j < words.size() && (words[j] == "-L" || words[j] == "-P" || words[j] == "-e" ||
                                words[j] == "-@" || words[j] == "--"))
      ++j;
    const std::string target = j < words.size() ? expand(words[j]) : home;
    if (target == "-" || has_glob(target) || holds_expansion(target)) return false;
    std::vector<std::string> from = folders;
    from.push_back(cwd);
    for (const auto& f : from) {
      const std::string to = view.normalize(resolve_in(target, f));
      if (to != cwd && std::find(folders.begin(), folders.end(), to) == folders.end())
        folders.push_back(to);
    }
    return folders.size() < MAX_SHELL_FOLDERS;
  }

  ShellScan scan(const std::vector<std::string>& words, bool runs_find) const {
    ShellScan s;
    std::unordered_set<std::string> seen;
    std::vector<std::string> candidates;
    std::vector<std::string> folders;  // besides cwd, where a cd may have gone
    bool options_done = false;
    for (std::size_t i = 0; i < words.size(); ++i) {
      const std::string& w = words[i];
      // find's name patterns are matched against what it finds, where it searches.
      if (runs_find && i > 0 && one_of(FIND_NAME_OPTIONS, words[i - 1])) continue;
      if (w == "--") options_done = true;
      if (s.plain && (w == "cd" || w == "pushd")) {
        const std::size_t before = folders.size();
        if (!follow_cd(words, i, folders)) s.plain = false;
        if (folders.size() != before) seen.clear();
      }
      if (!seen.insert(w).second) continue;
      if (holds_expansion(w) && holds_expansion(expand(w))) s.plain = false;
      // An option word is no path (its value after '=' may be), unless options have ended.
      const bool option = !options_done && w.size() > 1 && w[0] == '-';
      std::vector<std::string> expanded;
      if (!expand_braces(w, expanded)) {
        // Too many words to list: the word as a glob that reaches the data folder counts.
        const std::string p = resolve(brace_glob(w));
        if (!p.empty() && glob_reaches(view.normalize(p), data, 0))
          s.names_data = s.names_secret = true;
        expanded.clear();
        expanded.push_back(w);
      }
      candidates.clear();
      for (const auto& e : expanded) add_path_candidates(e, candidates);
      for (const auto& c : candidates) {
        const bool probe = !(option && c.size() > 1 && c[0] == '-');
        for (std::size_t f = 0; f <= folders.size(); ++f) {
          bool data_here = false;
          bool secret_here = false;
          judge(c, data_here, secret_here, probe, f == 0 ? cwd : folders[f - 1]);
          s.names_data = s.names_data || data_here;
          s.names_secret = s.names_secret || secret_here;
        }
        if (has_glob(c) || is_secret_data_file_name(last_component(c))) s.names_file = true;
      }
    }
    return s;
  }

  // A pattern of a find matches a name a secret file may have (-path: where it lies).
  bool pattern_names_secret(const std::string& option, const std::string& pattern) const {
    if (is_secret_data_file_name(pattern)) return true;
    const int flags = option[1] == 'i' ? FNM_CASEFOLD : 0;
    const bool by_name = one_of(FIND_NAME_OPTIONS, option);
    const std::string relative = "./" + std::string(last_component(data.norm)) + "/";
    for (const auto shape : SECRET_FILE_SHAPES) {
      const std::string file(shape);
      if (by_name ? fnmatch(pattern.c_str(), file.c_str(), flags) == 0
                  : fnmatch(pattern.c_str(), data.inside(file).c_str(), flags) == 0 ||
                        fnmatch(pattern.c_str(), (relative + file).c_str(), flags) == 0)
        return true;
    }
    return false;
  }

  // The pattern (absolute) matches the data folder or a folder above it.
  bool glob_holds(const std::string& pattern) const {
    const auto pc = components(pattern);
    const auto dc = components(data.norm);
    if (pc.size() > dc.size()) return false;
    for (std::size_t i = 0; i < pc.size(); ++i)
      if (fnmatch(pc[i].c_str(), dc[i].c_str(), FNM_PERIOD) != 0) return false;
    return true;
  }

  // Where one find searches, against the data folder: a start in it, a start that holds the
  // folder (and the secrets in it) within its -maxdepth, a start that cannot be read.
  struct FindReach {
    bool inside = false;
    bool folder = false;
    bool secrets = false;
    bool unknown = false;
  };

  FindReach find_reach(const FindRead& f) const {
    FindReach r;
    const std::size_t folder_depth = components(data.norm).size();
    for (const auto& start : f.starts) {
      const std::string e = expand(start);
      if (holds_expansion(e)) {
        r.unknown = true;
        continue;
      }
      const std::string p = resolve(e);
      if (has_glob(e)) {
        const std::string pattern = view.normalize(p);
        if (glob_reaches(pattern, data)) r.inside = true;
        if (glob_holds(pattern)) r.folder = r.secrets = true;
        continue;
      }
      if (data.holds(p)) r.inside = true;
      if (!data.is_within(p)) continue;
      const long below = static_cast<long>(folder_depth - components(view.normalize(p)).size());
      if (!f.max_depth || below <= *f.max_depth) r.folder = true;
      if (!f.max_depth || below + 1 <= *f.max_depth) r.secrets = true;
    }
    return r;
  }

  // What one find reads, judged against where it searches: its name patterns count for the
  // data folder only where a start holds it; a start in the data folder with a pattern for a
  // secret, or a start above it whose finds reach a command printing contents without a name
  // test that leaves the secrets out, names a secret.
  void judge_find(const FindRead& f, bool feeds_reader, ShellScan& s) const {
    const FindReach r = find_reach(f);
    if (!r.inside && !r.folder && !r.unknown) return;
    bool names_secret = false;
    bool excludes = false;
    for (const auto& [option, pattern] : f.patterns) {
      scan_find_pattern(option, pattern, s);
      const bool secret = pattern_names_secret(option, pattern);
      names_secret = names_secret || secret;
      if (!secret && (option == "-name" || option == "-iname")) excludes = true;
    }
    if (r.inside && names_secret) s.names_secret = true;
    if (r.secrets && feeds_reader && !(f.plain_and && excludes)) s.names_secret = true;
  }

  // A simple command that prints the contents of the data folder as a whole, or removes,
  // moves or changes the mode of a folder that holds it (the root aside: its removal is the
  // catastrophic check's).
  bool reaches_whole_folder(const std::vector<std::string>& words) const {
    const std::string name = command_name(words);
    const bool prints = one_of(CONTENT_PRINTERS, name);
    const bool changes = one_of(FOLDER_CHANGERS, name);
    if (!prints && !changes) return false;
    std::vector<std::string_view> operands;
    bool past_name = false;
    bool target_option = false;  // mv -t DIR: every operand is moved
    for (const auto& w : words) {
      if (!past_name) {
        past_name = base_name_is(w, name);
        continue;
      }
      if (w.rfind("-t", 0) == 0 || w.rfind("--target-directory", 0) == 0) target_option = true;
      if (!w.empty() && w[0] != '-') operands.push_back(w);
    }
    // mv's last operand is where the others go, which takes nothing away from it.
    if (name == "mv" && !target_option && !operands.empty()) operands.pop_back();
    for (const auto w : operands) {
      std::vector<std::string> expanded;
      if (!expand_braces(std::string(w), expanded)) {
        const std::string p = resolve(brace_glob(std::string(w)));
        if (!p.empty() && glob_reaches(view.normalize(p), data, 0)) return true;
        expanded.assign(1, std::string(w));
      }
      for (const auto& e : expanded) {
        const std::string p = resolve(e);
        if (p.empty()) continue;
        const std::string n = view.normalize(p);
        if (prints && n == data.norm) return true;
        if (changes && n != "/" && data.is_within(p)) return true;
      }
    }
    return false;
  }

  static bool base_name_is(std::string_view word, std::string_view name) {
    const auto slash = word.rfind('/');
    return (slash == std::string_view::npos ? word : word.substr(slash + 1)) == name;
  }
};

// grep -r, rg, diff -r, git grep and find running a reader print the contents of every file
// below a folder.
bool reads_recursively(const std::vector<std::string>& words) {
  const std::string name = command_name(words);
  if (name == "rg") return true;
  if (name == "find") return find_read(words).prints_contents;
  // git grep --no-index searches any folder.
  if (name == "git") return std::find(words.begin(), words.end(), "grep") != words.end();
  if (name != "grep" && name != "diff") return false;
  const char short_flag = name == "grep" ? 'R' : 'r';
  for (const auto& w : words) {
    if (w.rfind("--", 0) == 0) {
      if (w == "--recursive" || w == "--dereference-recursive" || w == "--directories=recurse")
        return true;
      continue;
    }
    if (w.size() >= 2 && w[0] == '-' &&
        (w.find('r') != std::string::npos || w.find(short_flag) != std::string::npos))
      return true;
  }
  return false;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The path of a file: address ("file:///p", "file://host/p", "file:p"), without its query and
// fragment, percent-decoded; nothing for any other text.
std::optional<std::string> file_uri_path(std::string_view t) {
  if (t.size() < 5 || ascii_lower(t.substr(0, 5)) != "file:") return std::nullopt;
  std::string_view rest = t.substr(5);
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(slash);  // a server may ignore the host
  }
  rest = rest.substr(0, rest.find_first_of("?#"));
  std::string out;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == '%' && i + 2 < rest.size() && hex_digit(rest[i + 1]) >= 0 &&
        hex_digit(rest[i + 2]) >= 0) {
      out += static_cast<char>(hex_digit(rest[i + 1]) * 16 + hex_digit(rest[i + 2]));
      i += 2;
    } else {
      out += rest[i];
    }
  }
  return out;
}

// Some text of an MCP tool's arguments (an object's key or any string, in objects and lists
// at every depth) names a path in the data folder, as a path or as a file: address.
bool mcp_arguments_reach(const Json& args, const DataDir& data) {
  const auto reaches = [&](const std::string& raw) {
    const std::string t = utf8_valid(raw) ? raw : utf8_lossy(raw);
    if (data.holds(resolve_path(t))) return true;
    const auto path = file_uri_path(t);
    return path && data.holds(resolve_path(utf8_valid(*path) ? *path : utf8_lossy(*path)));
  };
  std::vector<const Json*> todo = {&args};
  while (!todo.empty()) {
    const Json& v = *todo.back();
    todo.pop_back();
    if (v.is_string()) {
      if (reaches(v.get_ref<const std::string&>())) return true;
    } else if (v.is_object()) {
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (reaches(it.key())) return true;
        todo.push_back(&it.value());
      }
    } else if (v.is_array()) {
      for (const auto& e : v) todo.push_back(&e);
    }
  }
  return false;
}

std::optional<PermissionDecision> own_data_guard(const CallView& view) {
  const std::string_view name = view.name();
  const BuiltinTool* tool = view.tool();
  if (tool && !tool->guarded) return std::nullopt;
  // data_dir() creates the folder on every call; when it is there the text alone will do.
  std::string dir = data_dir_text();
  if (!view.exists(dir)) {
    dir = data_dir();
    view.forget_probes();
  }
  const DataDir data(view, std::move(dir));
  const auto denied = PermissionDecision::deny(std::string(OWN_DATA_DENIED_TEXT));

  const bool reads = risk_of(view).read_only;
  for (const PathArg& arg : tool ? tool->paths : NO_PATHS) {
    const auto& value = view.text(arg.key);
    if (!value) continue;
    const std::string p = resolve_path(*value);
    if (tool->config_unguarded.empty() && data.is_secret(p)) return denied;
    if (!reads && data.holds(p)) return denied;
    // Moving or trashing a folder above the data folder takes the program's files with it.
    if (arg.carried && data.is_within(p)) return denied;
  }
  // A call that may write gets nothing in the data folder under any key a tool takes a path
  // by either, also one its own tool does not read.
  if (!reads)
    for (const std::string_view key : builtin_path_keys())
      if (const auto& value = view.text(key))
        if (data.holds(resolve_path(*value))) return denied;

  // An MCP server may take a path under any name, at any depth, also as a file:// address.
  if (is_mcp_tool(name) && mcp_arguments_reach(view.args(), data)) return denied;

  if (check_of(view) == ArgCheck::ShellCommand && view.text("command")) {
    const std::string& command = view.command();
    const ShellContext ctx{data, view, resolve_path(view.text("cwd").value_or("~"))};
    const auto& words_of_line = view.command_words();
    const bool runs_find =
        std::find(words_of_line.begin(), words_of_line.end(), "find") != words_of_line.end();
    ShellScan scan = ctx.scan(words_of_line, runs_find);
    if (scan.names_secret) return denied;
    // Names made at run time: a substitution's output, or xargs' input, as arguments.
    const bool substitutes = contains_any(command, SUBSTITUTION_MARKS);
    if (runs_find) {
      const bool feeds = substitutes || std::find(words_of_line.begin(), words_of_line.end(),
                                                  "xargs") != words_of_line.end();
      for (const auto& words : view.simple_commands()) {
        if (command_name(words) != "find") continue;
        const FindRead f = find_read(words);
        ctx.judge_find(f, f.prints_contents || feeds, scan);
      }
    }
    // A word naming config.json or mcp.json (or a glob in the data folder); where some word
    // is made at run time, the data folder together with a file called like them.
    if (scan.names_secret || (!scan.plain && scan.names_data && scan.names_file)) return denied;
    bool names_data = scan.names_data;
    for (const auto marker : OWN_DATA_SHELL_MARKERS)
      if (contains(command, marker)) names_data = true;
    // A substitution's output may name any file of the data folder it was pointed at.
    if (names_data && (!view.read_only_command() || substitutes)) return denied;
    for (const auto& words : view.simple_commands()) {
      if (ctx.reaches_whole_folder(words)) return denied;
      // After naming the data folder (cd into it), a recursive reader prints all of it.
      if (names_data && reads_recursively(words)) return denied;
    }
  }
  return std::nullopt;
}

PermissionDecision decide_mcp(const PermissionModeRow& mode, std::string_view name) {
  const std::string trust = mcp_trust_of(name);
  if (trust == "deny") return PermissionDecision::deny(std::string(MCP_DENIED_TEXT));
  const ModeChanges changes = mode.gate.changes;
  if (changes == ModeChanges::Allowed) return PermissionDecision::allow();
  if (changes == ModeChanges::Refused)
    return PermissionDecision::deny(refusal_text(mode, REFUSAL_REASON_MCP));
  if (trust == "trusted") return PermissionDecision::allow();
  return PermissionDecision::ask(mcp_confirm_text(mcp_display_name(name)));
}

// A tool with a confirmation text asks with it or not at all; any other asks with its label
// when its risk class needs confirmation.
PermissionDecision decide_ask(const CallView& view) {
  const BuiltinTool* tool = view.tool();
  if (tool && tool->confirm) {
    if (auto t = tool->confirm(view)) return PermissionDecision::ask(std::move(*t));
    return PermissionDecision::allow();
  }
  if (risk_of(view).needs_confirm)
    return PermissionDecision::ask(tool_summary(view.name(), view.args()));
  return PermissionDecision::allow();
}

// A write of a file tool into a protected location or a hidden entry of the home folder: its
// confirmation. The path is judged as the tool names it and as it resolves (a startup file
// kept as a link into a dotfiles folder); a path the call takes away is judged only as a
// protected location.
std::optional<std::string> protected_write(const CallView& view) {
  const auto paths = view.tool() ? view.tool()->paths : NO_PATHS;
  if (std::none_of(paths.begin(), paths.end(), [](const PathArg& p) { return p.written; }))
    return std::nullopt;
  // The places follow HOME and PATH; they are made anew only when either changed.
  thread_local std::optional<WritePlaces> places;
  const std::string home = home_dir();
  const std::string path_env = env_get("PATH").value_or(std::string());
  if (!places || !places->made_for(home, path_env)) places.emplace(home, path_env);
  for (const PathArg& arg : paths) {
    if (!arg.written) continue;
    const auto& value = view.text(arg.key);
    if (!value) continue;
    const std::string path = resolve_path(*value);
    const PlaceUse use = arg.carried ? PlaceUse::From : PlaceUse::Into;
    std::optional<WritePlace> place = places->of(path, use);
    if (!place) place = places->of(view.normalize(path), use);
    if (!place) continue;
    if (place->protected_kind) return protected_write_confirm_text(*place->protected_kind, path);
    return hidden_write_confirm_text(path);
  }
  return std::nullopt;
}

// Where the mode refuses changes: only reads run.
PermissionDecision decide_refused(const PermissionModeRow& mode, const CallView& view) {
  const ArgCheck check = check_of(view);
  if (check == ArgCheck::ShellCommand) {
    if (view.read_only_command()) return PermissionDecision::allow();
    return PermissionDecision::deny(refusal_text(mode, REFUSAL_REASON_SHELL));
  }
  if (check == ArgCheck::ClipboardWrite && view.text("action") == "write")
    return PermissionDecision::deny(refusal_text(mode, REFUSAL_REASON_CLIPBOARD));
  if (risk_of(view).read_only) return PermissionDecision::allow();
  return PermissionDecision::deny(refusal_text(mode, REFUSAL_REASON_TOOL));
}

}  // namespace

std::string refusal_text(const PermissionModeRow& mode, std::string_view reason) {
  return fill(mode.refusal, {reason});
}

std::string mcp_confirm_text(std::string_view display_name) {
  return "调用外部工具: " + std::string(display_name);
}

std::string protected_write_confirm_text(ProtectedKind kind, std::string_view path) {
  std::string_view what;
  switch (kind) {
    case ProtectedKind::shell_startup: what = "shell 启动文件,以后每次打开 shell 都会运行它"; break;
    case ProtectedKind::login_startup: what = "登录启动项,下次登录时会运行它"; break;
    case ProtectedKind::program_folder:
      what = "存放程序的文件夹,以后按名字运行程序时可能运行它";
      break;
    case ProtectedKind::keys:
      what = "密钥或 git 设置,可能让别人登录你的账号或让 git 运行别的程序";
      break;
    case ProtectedKind::git_hooks: what = "仓库的 hooks 或配置,git 在这个仓库里会运行它"; break;
  }
  return "写入受保护的位置: " + std::string(path) + "(" + std::string(what) + ")";
}

std::string hidden_write_confirm_text(std::string_view path) {
  return "写入受保护的位置: " + std::string(path) +
         "(主目录里的隐藏设置位置,以后运行的程序会读取它,可能因此运行别的程序)";
}

std::string catastrophic_confirm_text(std::string_view command) {
  const std::string shown = visible_text(command, false);
  return "灾难级命令(自动模式也需确认): " + std::string(utf8_first(shown, 100));
}

RiskClass tool_risk_class(std::string_view name) {
  const BuiltinTool* tool = find_builtin_tool(name);
  return tool ? tool->risk : WRITES_CONFIRMED;
}

PermissionDecision decide_permission(PermissionMode mode, std::string_view name, const Json& args) {
  return decide_permission(mode, CallView(name, args));
}

PermissionDecision decide_permission(PermissionMode mode, const CallView& view) {
  return decide_permission(permission_mode_row(mode), view);
}

PermissionDecision decide_permission(const PermissionModeRow& mode, const CallView& view) {
  const std::string_view name = view.name();
  if (auto guarded = own_data_guard(view)) return std::move(*guarded);
  if (is_mcp_tool(name)) return decide_mcp(mode, name);
  const ModeGate& rule = mode.gate;
  if (rule.protected_writes_asked)
    if (auto text = protected_write(view)) return PermissionDecision::ask(std::move(*text));
  switch (rule.changes) {
    case ModeChanges::Asked:
      if (const BuiltinTool* tool = view.tool(); rule.edits_unasked && tool && tool->accept_edits)
        return PermissionDecision::allow();
      return decide_ask(view);
    case ModeChanges::Refused: return decide_refused(mode, view);
    case ModeChanges::Allowed:
      if (!rule.catastrophic_asked) return PermissionDecision::allow();
      if (check_of(view) == ArgCheck::ShellCommand && view.catastrophic_command())
        return PermissionDecision::ask(catastrophic_confirm_text(view.command()));
      return PermissionDecision::allow();
  }
  return PermissionDecision::allow();
}

}  // namespace pv
