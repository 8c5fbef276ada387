#include "tools/call_view.hpp"

#include <algorithm>
#include <deque>
#include <filesystem>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

#include "base/text.hpp"
#include "tools/shell_classify.hpp"
#include "tools/tool_labels.hpp"
#include "tools/tool_table.hpp"

namespace pv {
namespace {

namespace fs = std::filesystem;

constexpr int MAX_LINK_HOPS = 40;

void push_components(std::string_view p, std::deque<std::string>& todo, bool front) {
  std::vector<std::string> parts;
  std::size_t i = 0;
  while (i < p.size()) {
    while (i < p.size() && is_sep(p[i])) ++i;
    std::size_t j = i;
    while (j < p.size() && !is_sep(p[j])) ++j;
    if (j > i) parts.emplace_back(p.substr(i, j - i));
    i = j;
  }
  if (front)
    todo.insert(todo.begin(), parts.begin(), parts.end());
  else
    todo.insert(todo.end(), parts.begin(), parts.end());
}

}  // namespace

CallView::CallView(std::string_view name, const Json& args)
    : name_(name), args_(args), tool_(find_builtin_tool(name)) {}

CallView::CallView(const BuiltinTool& tool, const Json& args)
    : name_(tool.name), args_(args), tool_(&tool) {}

const std::optional<std::string>& CallView::text(std::string_view key) const {
  const std::string k(key);
  auto it = texts_.find(k);
  if (it == texts_.end()) it = texts_.emplace(k, arg_text(args_, key)).first;
  return it->second;
}

const std::string& CallView::command() const {
  if (!command_) command_ = text("command").value_or("");
  return *command_;
}

bool CallView::read_only_command() const {
  if (!read_only_) read_only_ = is_read_only_command(command());
  return *read_only_;
}

bool CallView::command_may_write() const {
  if (!may_write_) may_write_ = pv::command_may_write(command());
  return *may_write_;
}

bool CallView::catastrophic_command() const {
  if (!catastrophic_) catastrophic_ = is_catastrophic_command(command());
  return *catastrophic_;
}

const std::vector<std::string>& CallView::command_words() const {
  if (!words_) words_ = command_line_words(command());
  return *words_;
}

const std::vector<std::vector<std::string>>& CallView::simple_commands() const {
  if (!simple_) simple_ = pv::simple_commands(command());
  return *simple_;
}

const CallView::Probe& CallView::probe(const std::string& path) const {
  auto it = probes_.find(path);
  if (it != probes_.end()) return it->second;
  Probe p;
  struct stat st {};
  p.exists = ::lstat(path.c_str(), &st) == 0;
  if (p.exists && S_ISLNK(st.st_mode)) {
    std::string target(st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : 256, '\0');
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n >= 0 && static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      p.link = true;
      p.target = std::move(target);
    }
  }
  return probes_.emplace(path, std::move(p)).first->second;
}

std::string CallView::normalize(std::string_view path) const {
  return normal(path).path;
}

bool CallView::exists(std::string_view path) const {
  return normal(path).exists;
}

void CallView::forget_probes() const {
  probes_.clear();
  normalized_.clear();
}

const CallView::Normal& CallView::normal(std::string_view path) const {
  const std::string key(path);
  if (const auto it = normalized_.find(key); it != normalized_.end()) return it->second;
  Normal n;
  // Many words share a folder: a plain last component is joined to its folder's result.
  const auto cut = path.find_last_of("/\\");
  const std::string_view last = cut == std::string_view::npos ? path : path.substr(cut + 1);
  if (cut != std::string_view::npos && cut > 0 && !last.empty() && last != "." && last != "..") {
    const Normal parent = normal(path.substr(0, cut));
    n.path = (parent.path == "/" ? std::string() : parent.path) + "/" + std::string(last);
    if (parent.exists) {
      const Probe& p = probe(n.path);
      if (p.link)
        n = walk(path);
      else
        n.exists = p.exists;
    }
  } else {
    n = walk(path);
  }
  return normalized_.emplace(key, std::move(n)).first->second;
}

CallView::Normal CallView::walk(std::string_view path) const {
  std::deque<std::string> todo;
  if (path.empty() || !is_sep(path[0])) {
    if (!cwd_) {
      std::error_code ec;
      const fs::path cwd = fs::current_path(ec);
      cwd_ = ec ? std::string("/") : cwd.string();
    }
    push_components(*cwd_, todo, false);
  }
  push_components(path, todo, false);

  // `cur` is the joined path so far; `ends` the length of `cur` after each component.
  std::string cur;
  std::vector<std::size_t> ends;
  std::size_t missing_at = SIZE_MAX;  // components from here on are below a missing one
  int hops = 0;
  while (!todo.empty()) {
    std::string c = std::move(todo.front());
    todo.pop_front();
    if (c == ".") continue;
    if (c == "..") {
      if (!ends.empty()) {
        ends.pop_back();
        cur.resize(ends.empty() ? 0 : ends.back());
      }
      if (ends.size() < missing_at) missing_at = SIZE_MAX;
      continue;
    }
    cur += '/';
    cur += c;
    ends.push_back(cur.size());
    if (missing_at != SIZE_MAX) continue;
    const Probe& p = probe(cur);
    if (!p.exists) {
      missing_at = ends.size();
      continue;
    }
    if (!p.link) continue;
    if (++hops > MAX_LINK_HOPS) {
      missing_at = 0;  // a loop: stop probing for good
      continue;
    }
    const std::string target = p.target;
    ends.pop_back();
    cur.resize(ends.empty() ? 0 : ends.back());
    if (!target.empty() && target[0] == '/') {
      ends.clear();
      cur.clear();
    }
    push_components(target, todo, true);
  }
  Normal n;
  n.path = cur.empty() ? std::string("/") : cur;
  n.exists = missing_at == SIZE_MAX;
  return n;
}

}  // namespace pv
