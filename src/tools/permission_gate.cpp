#include "tools/permission_gate.hpp"

#include <fnmatch.h>

#include <algorithm>
#include <array>
#include <deque>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include "base/utf8.hpp"
#include "mcp/mcp_config.hpp"
#include "platform/env.hpp"
#include "store/data_dir.hpp"
#include "tool_impls/paths.hpp"
#include "tools/shell_classify.hpp"
#include "tools/tool_labels.hpp"

namespace pv {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 10> READ_ONLY_TOOLS = {
    "list_dir",   "read_file",  "web_fetch",  "use_skill",   "clipboard",
    "find_files", "web_search", "screenshot", "search_text", "update_plan"};
constexpr std::array<std::string_view, 5> UNCONFIRMED_WRITING_TOOLS = {
    "make_dir", "edit_file", "write_file", "open_target", "save_memory"};

constexpr std::array<std::string_view, 5> GUARDED_ARG_KEYS = {"path", "from", "to", "dir", "cwd"};
constexpr std::array<std::string_view, 2> OWN_DATA_SHELL_MARKERS = {"/.pivora", "$HOME/.pivora"};
constexpr std::string_view DATA_DIR_NAME = ".pivora";
constexpr std::string_view CONFIG_FILE = "config.json";
// Tools whose path argument would put the file's content in front of the model or change it.
constexpr std::array<std::string_view, 3> CONFIG_GUARDED_TOOLS = {"read_file", "edit_file",
                                                                  "write_file"};
constexpr int MAX_LINK_HOPS = 40;

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

bool contains(std::string_view s, std::string_view needle) {
  return s.find(needle) != std::string_view::npos;
}

bool is_sep(char c) {
  return c == '/' || c == '\\';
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

std::string absolute_text(std::string p) {
  std::replace(p.begin(), p.end(), '\\', '/');
  if (!p.empty() && p[0] == '/') return p;
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  return (ec ? std::string("/") : cwd.string()) + "/" + p;
}

// The path the file system would reach: absolute, "." and ".." resolved, the symbolic links
// of the existing part followed (a dangling link too, as writing through it creates its
// target). '\' counts as a separator.
std::string normalize_path(std::string_view path) {
  std::deque<std::string> todo;
  for (auto& c : components(absolute_text(std::string(path)))) todo.push_back(std::move(c));
  std::vector<std::string> out;
  bool probing = true;
  int hops = 0;
  auto joined = [&out] {
    std::string s;
    for (const auto& c : out) s += "/" + c;
    return s.empty() ? std::string("/") : s;
  };
  while (!todo.empty()) {
    std::string c = std::move(todo.front());
    todo.pop_front();
    if (c == ".") continue;
    if (c == "..") {
      if (!out.empty()) out.pop_back();
      continue;
    }
    out.push_back(std::move(c));
    if (!probing) continue;
    const std::string here = joined();
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(here, ec);
    if (ec || !fs::exists(st)) {
      probing = false;
      continue;
    }
    if (!fs::is_symlink(st)) continue;
    const fs::path target = fs::read_symlink(here, ec);
    if (ec || ++hops > MAX_LINK_HOPS) {
      probing = false;
      continue;
    }
    out.pop_back();
    const std::string t = target.string();
    if (!t.empty() && t[0] == '/') out.clear();
    const auto parts = components(t);
    todo.insert(todo.begin(), parts.begin(), parts.end());
  }
  return joined();
}

// The data folder as the tools and the shell would name it.
struct DataDir {
  std::string raw;          // data_dir() as it is
  std::string norm;         // normalised
  std::string trimmed_abs;  // raw with '/' separators and no trailing ones, when absolute

  explicit DataDir(std::string d) : raw(std::move(d)), norm(normalize_path(raw)) {
    std::string t = raw;
    std::replace(t.begin(), t.end(), '\\', '/');
    while (t.size() > 1 && t.back() == '/') t.pop_back();
    if (t.size() > 1 && t[0] == '/') trimmed_abs = t;
  }

  std::string config_norm() const {
    return (norm == "/" ? std::string() : norm) + "/" + std::string(CONFIG_FILE);
  }

  // P lies in the data folder (text prefix, so a sibling such as ".pivora2" matches too).
  bool holds(std::string_view resolved) const {
    return starts_with_path(resolved, raw) || starts_with_path(normalize_path(resolved), norm);
  }

  // P is the data folder or a folder above it.
  bool is_within(std::string_view resolved) const {
    const std::string p = normalize_path(resolved);
    return p == "/" || norm == p || starts_with_path(norm, p + "/");
  }

  bool is_config(std::string_view resolved) const {
    return normalize_path(resolved) == config_norm();
  }
};

bool has_glob(std::string_view s) {
  return s.find_first_of("*?[") != std::string_view::npos;
}

// A glob pattern (already absolute) that matches the data folder or a path inside it.
bool glob_reaches(const std::string& pattern, const DataDir& d) {
  const auto pc = components(pattern);
  const auto dc = components(d.norm);
  if (pc.size() < dc.size()) return false;
  for (std::size_t i = 0; i < dc.size(); ++i)
    if (fnmatch(pc[i].c_str(), dc[i].c_str(), FNM_PERIOD) != 0) return false;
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
  static constexpr std::array<Var, 4> VARS = {Var{"${HOME}", "HOME"}, Var{"$HOME", "HOME"},
                                              Var{"${PIVORA_HOME}", "PIVORA_HOME"},
                                              Var{"$PIVORA_HOME", "PIVORA_HOME"}};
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

// The texts of a shell word that may be paths: the word, what follows its first '=' (dd's
// of=, --output=) and what follows a leading '@' (curl's @file).
std::vector<std::string> path_candidates(const std::string& word) {
  std::vector<std::string> out{word};
  if (const auto eq = word.find('='); eq != std::string::npos) out.push_back(word.substr(eq + 1));
  if (!word.empty() && word[0] == '@') out.push_back(word.substr(1));
  return out;
}

struct ShellContext {
  const DataDir& data;
  std::string cwd;

  std::string resolve(const std::string& candidate) const {
    const std::string e = expand_word(candidate);
    return e.empty() || e[0] == '/' ? e : cwd + "/" + e;
  }

  bool names_data(const std::string& c) const {
    for (const auto marker : OWN_DATA_SHELL_MARKERS)
      if (contains(c, marker)) return true;
    for (const auto& part : components(c))
      if (part == DATA_DIR_NAME) return true;
    if (!data.trimmed_abs.empty() && contains(c, data.trimmed_abs)) return true;
    if (data.norm != "/" && contains(c, data.norm)) return true;
    const std::string p = resolve(c);
    if (p.empty()) return false;
    if (starts_with_path(normalize_path(p), data.norm)) return true;
    return has_glob(c) && glob_reaches(normalize_path(p), data);
  }

  bool names_config(const std::string& c) const {
    const std::string tail = "/" + std::string(CONFIG_FILE);
    if (contains(c, "/" + std::string(DATA_DIR_NAME) + tail)) return true;
    if (!data.trimmed_abs.empty() && contains(c, data.trimmed_abs + tail)) return true;
    if (contains(c, data.config_norm())) return true;
    const std::string p = resolve(c);
    if (!p.empty() && data.is_config(p)) return true;
    return has_glob(c) && names_data(c);
  }
};

// A shell command that would show the model the key: a word naming config.json or a glob in
// the data folder, or a command that names the data folder (cd into it) and also a file
// called config.json or a glob.
bool shell_reads_config(const std::vector<std::string>& words, const ShellContext& ctx) {
  bool names_data = false;
  bool names_file = false;
  for (const auto& w : words) {
    for (const auto& c : path_candidates(w)) {
      if (ctx.names_config(c)) return true;
      if (ctx.names_data(c)) names_data = true;
      const auto parts = components(c);
      if (has_glob(c) || (!parts.empty() && parts.back() == CONFIG_FILE)) names_file = true;
    }
  }
  return names_data && names_file;
}

bool shell_names_data(std::string_view command, const std::vector<std::string>& words,
                      const ShellContext& ctx) {
  for (const auto marker : OWN_DATA_SHELL_MARKERS)
    if (contains(command, marker)) return true;
  for (const auto& w : words)
    for (const auto& c : path_candidates(w))
      if (ctx.names_data(c)) return true;
  return false;
}

std::optional<PermissionDecision> own_data_guard(std::string_view name, const Json& args) {
  if (name == "save_memory" || name == "update_plan") return std::nullopt;
  const DataDir data(data_dir());
  const RiskClass risk = tool_risk_class(name);
  const auto denied = PermissionDecision::deny(std::string(OWN_DATA_DENIED_TEXT));

  if (one_of(CONFIG_GUARDED_TOOLS, name))
    if (const auto path = arg_text(args, "path")) {
      const std::string p = resolve_path(*path);
      if (data.is_config(p)) return denied;
    }

  for (const auto key : GUARDED_ARG_KEYS) {
    const auto value = arg_text(args, key);
    if (!value) continue;
    const std::string p = resolve_path(*value);
    if (!risk.read_only && data.holds(p)) return denied;
    // Moving or trashing a folder above the data folder takes the program's files with it.
    const bool carries =
        (name == "move_file" && key == "from") || (name == "trash_path" && key == "path");
    if (carries && data.is_within(p)) return denied;
  }

  if (name == "run_shell")
    if (const auto command = arg_text(args, "command")) {
      const ShellContext ctx{data, resolve_path(arg_text(args, "cwd").value_or("~"))};
      const std::vector<std::string> words = command_line_words(*command);
      if (shell_reads_config(words, ctx)) return denied;
      if (!is_read_only_command(*command) && shell_names_data(*command, words, ctx)) return denied;
    }
  return std::nullopt;
}

PermissionDecision decide_mcp(PermissionMode mode, std::string_view name) {
  const std::string trust = mcp_trust_of(name);
  if (trust == "deny") return PermissionDecision::deny(std::string(MCP_DENIED_TEXT));
  if (mode == PermissionMode::Auto || mode == PermissionMode::Bypass)
    return PermissionDecision::allow();
  if (mode == PermissionMode::Plan)
    return PermissionDecision::deny(plan_mode_denied_text(PLAN_REASON_MCP));
  if (trust == "trusted") return PermissionDecision::allow();
  return PermissionDecision::ask(mcp_confirm_text(mcp_display_name(name)));
}

PermissionDecision decide_ask(std::string_view name, const Json& args) {
  if (auto t = confirm_text(name, args)) return PermissionDecision::ask(std::move(*t));
  if (tool_risk_class(name).needs_confirm && name != "run_shell")
    return PermissionDecision::ask(tool_summary(name, args));
  return PermissionDecision::allow();
}

PermissionDecision decide_plan(std::string_view name, const Json& args) {
  if (name == "run_shell") {
    if (is_read_only_command(arg_text(args, "command").value_or("")))
      return PermissionDecision::allow();
    return PermissionDecision::deny(plan_mode_denied_text(PLAN_REASON_SHELL));
  }
  if (name == "clipboard" && arg_text(args, "action") == "write")
    return PermissionDecision::deny(plan_mode_denied_text(PLAN_REASON_CLIPBOARD));
  if (tool_risk_class(name).read_only) return PermissionDecision::allow();
  return PermissionDecision::deny(plan_mode_denied_text(PLAN_REASON_TOOL));
}

}  // namespace

std::string plan_mode_denied_text(std::string_view reason) {
  return "【计划模式】现在只做规划不动手," + std::string(reason) +
         "被拒绝。继续用只读工具(读文件/列目录/搜索/联网)把情况摸清,最后用 update_plan "
         "输出一份可执行的完整计划;用户确认后会切到执行模式真正落地。";
}

std::string mcp_confirm_text(std::string_view display_name) {
  return "调用外部工具: " + std::string(display_name);
}

std::string catastrophic_confirm_text(std::string_view command) {
  return "灾难级命令(自动模式也需确认): " + std::string(utf8_first(command, 100));
}

RiskClass tool_risk_class(std::string_view name) {
  if (one_of(READ_ONLY_TOOLS, name)) return {true, false};
  if (one_of(UNCONFIRMED_WRITING_TOOLS, name)) return {false, false};
  return {false, true};
}

PermissionDecision decide_permission(PermissionMode mode, std::string_view name, const Json& args) {
  if (auto guarded = own_data_guard(name, args)) return std::move(*guarded);
  if (name.substr(0, 5) == "mcp__") return decide_mcp(mode, name);
  switch (mode) {
    case PermissionMode::AcceptEdits:
      if (name == "make_dir" || name == "edit_file" || name == "write_file")
        return PermissionDecision::allow();
      return decide_ask(name, args);
    case PermissionMode::Ask: return decide_ask(name, args);
    case PermissionMode::Plan: return decide_plan(name, args);
    case PermissionMode::Auto: {
      const std::string command = arg_text(args, "command").value_or("");
      if (name == "run_shell" && is_catastrophic_command(command))
        return PermissionDecision::ask(catastrophic_confirm_text(command));
      return PermissionDecision::allow();
    }
    case PermissionMode::Bypass: return PermissionDecision::allow();
  }
  return PermissionDecision::allow();
}

}  // namespace pv
