#include "tools/shell_classify.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "base/unicode.hpp"
#include "platform/env.hpp"
#include "tools/shell_classify_internal.hpp"

// The catastrophic check: removals of the root, the home folder or a system folder, writes onto
// a block device, halting the machine, erasing a disk and a shell reading standard input.

namespace pv {
namespace shell_detail {
namespace {

constexpr std::array<std::string_view, 9> CATASTROPHIC_TARGETS = {
    "", "/*", "~", "$HOME", "/Users", "/System", "/Library", "/Volumes", "/Applications"};

constexpr std::array<std::string_view, 11> LINUX_SYSTEM_FOLDERS = {
    "/home", "/usr", "/etc", "/var", "/boot", "/opt", "/srv", "/root", "/bin", "/lib", "/sbin"};

constexpr std::array<std::string_view, 11> BLOCK_DEVICE_PREFIXES = {
    "/dev/sd",   "/dev/hd",      "/dev/vd",  "/dev/xvd", "/dev/nvme", "/dev/mmcblk",
    "/dev/disk", "/dev/mapper/", "/dev/dm-", "/dev/md",  "/dev/loop"};

bool is_block_device(std::string_view path) {
  return std::any_of(BLOCK_DEVICE_PREFIXES.begin(), BLOCK_DEVICE_PREFIXES.end(),
                     [&](std::string_view p) { return path.substr(0, p.size()) == p; });
}

bool catastrophic_impl(std::string_view command, int depth);

// A removal target as the shell and the file system take it: the home folder's spellings
// expanded, "." and ".." resolved, trailing '/' and "/*" removed ("" is the root).
std::string removal_target(std::string_view word, const std::optional<std::string>& home) {
  std::string w(word);
  const bool have_home = home && !home->empty();
  for (const std::string_view h : {"~", "${HOME}", "$HOME"})
    if (have_home && w.compare(0, h.size(), h) == 0 && (w.size() == h.size() || w[h.size()] == '/'))
      w = *home + w.substr(h.size());
  if (w.empty() || w[0] != '/') return w;
  std::vector<std::string_view> parts;
  std::string_view rest = w;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  if (!parts.empty() && parts.back() == "*") parts.pop_back();
  std::string out;
  for (const auto part : parts) out += "/" + std::string(part);
  return out;
}

bool is_catastrophic_target(std::string_view word, const std::optional<std::string>& home) {
  std::string_view w = word;
  while (!w.empty() && w.back() == '/') w.remove_suffix(1);
  if (one_of(CATASTROPHIC_TARGETS, w)) return true;
  if (home && !home->empty() && w == *home) return true;
  const std::string t = removal_target(word, home);
  if (t.empty() && !word.empty() && (word[0] == '/' || word[0] == '~' || word[0] == '$'))
    return true;
  if (t.empty() || t[0] != '/') return false;
  if (one_of(LINUX_SYSTEM_FOLDERS, t) || one_of(CATASTROPHIC_TARGETS, t)) return true;
  if (!home || home->empty()) return false;
  // The home folder, or a folder above it.
  std::string h = *home;
  while (h.size() > 1 && h.back() == '/') h.pop_back();
  return h == t || h.rfind(t + "/", 0) == 0;
}

// A shell without -c and without a script file reads its commands from standard input.
bool shell_reads_stdin(const std::vector<std::string>& words, std::size_t ci) {
  if (!one_of(C_SHELLS, base_name(words[ci]))) return false;
  for (std::size_t k = ci + 1; k < words.size(); ++k) {
    const std::string& w = words[k];
    if (w == "--" || w == "-") return k + 1 >= words.size();
    if (w.size() < 2 || (w[0] != '-' && w[0] != '+')) return false;
    if (w.rfind("--", 0) == 0) {
      if (w == "--rcfile" || w == "--init-file") ++k;
      continue;
    }
    if (w.find('c') != std::string::npos) return false;
    if (w.find('s') != std::string::npos) return true;
    if (w.find_first_of("oO") != std::string::npos) ++k;
  }
  return true;
}

bool catastrophic_resolved(const Resolved& r, int depth, bool sudo_removed) {
  for (const auto& rd : r.redirects)
    if (contains(rd.op, ">") && is_block_device(rd.target)) return true;
  switch (r.kind) {
    case Kind::Nested: return catastrophic_impl(r.text, depth + 1);
    case Kind::Lookup: return false;
    case Kind::Opaque: return true;
    case Kind::Plain: break;
  }
  const std::vector<std::string>& words = r.words;
  const auto ci = command_index(words);
  if (!ci) return false;
  // One "sudo" and its options may stand before the command, also behind a wrapper.
  if (!sudo_removed && base_name(words[*ci]) == "sudo") {
    const std::size_t next = parse_opts(words, *ci + 1, SUDO_OPTS).next;
    if (next >= words.size()) return false;
    std::vector<std::string> rest(words.begin() + static_cast<std::ptrdiff_t>(next), words.end());
    Resolved again = resolve_words(rest, join(rest));
    again.redirects = r.redirects;
    return catastrophic_resolved(again, depth + 1, true);
  }
  const std::optional<std::string> home = env_get("HOME");
  if (plain_destructive(words)) {
    for (std::size_t i = 1; i < words.size(); ++i) {
      if (!words[i].empty() && words[i][0] == '-') continue;
      if (is_catastrophic_target(words[i], home)) return true;
    }
    return false;
  }
  const std::string name = command_name(words);
  const std::string second = second_word(words);
  if (shell_reads_stdin(words, *ci)) return true;
  if (name == "find" && std::find(words.begin(), words.end(), "-delete") != words.end()) {
    for (std::size_t i = *ci + 1; i < words.size(); ++i) {
      const std::string& w = words[i];
      if (w.empty() || w[0] == '-' || w == "(" || w == "!") break;
      if (is_catastrophic_target(w, home)) return true;
    }
  }
  if (name == "dd" && contains(r.text, "of=/dev/")) return true;
  if (name == "mkfs" || name == "halt" || name == "reboot" || name == "shutdown") return true;
  if (name.rfind("mkfs.", 0) == 0)
    for (std::size_t i = *ci + 1; i < words.size(); ++i)
      if (is_block_device(words[i])) return true;
  if (name == "diskutil" && (contains(to_lower(second), "erase") || second == "partitionDisk"))
    return true;
  return false;
}

bool catastrophic_impl(std::string_view command, int depth) {
  if (depth > MAX_DEPTH) return true;
  for (const auto& seg : split_command_segments(command))
    if (catastrophic_resolved(resolve_segment(trim(seg)), depth, false)) return true;
  return false;
}

}  // namespace
}  // namespace shell_detail

using namespace shell_detail;

bool is_catastrophic_command(std::string_view command) {
  return catastrophic_impl(valid_text(command), 0);
}

}  // namespace pv
