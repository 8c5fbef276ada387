#include "tools/shell_classify.hpp"

#include <algorithm>
#include <initializer_list>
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

constexpr auto CATASTROPHIC_TARGETS = std::to_array<std::string_view>(
    {"", "/*", "~", "$HOME", "/Users", "/System", "/Library", "/Volumes", "/Applications"});

constexpr auto LINUX_SYSTEM_FOLDERS = std::to_array<std::string_view>(
    {"/home", "/usr", "/etc", "/var", "/boot", "/opt", "/srv", "/root", "/bin", "/lib", "/sbin"});

constexpr auto BLOCK_DEVICE_PREFIXES = std::to_array<std::string_view>(
    {"/dev/sd", "/dev/hd", "/dev/vd", "/dev/xvd", "/dev/nvme", "/dev/mmcblk", "/dev/disk",
     "/dev/mapper/", "/dev/dm-", "/dev/md", "/dev/loop"});

bool is_block_device(std::string_view path) {
  return std::any_of(BLOCK_DEVICE_PREFIXES.begin(), BLOCK_DEVICE_PREFIXES.end(),
                     [&](std::string_view p) { return path.substr(0, p.size()) == p; });
}

bool catastrophic_impl(std::string_view command, int depth);

// rm with a recursive flag.
bool recursive_removal(const std::vector<std::string>& words) {
  if (command_name(words) != "rm") return false;
  for (std::size_t i = 1; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--recursive") return true;
    if (w.size() > 1 && w[0] == '-' && w[1] != '-' && w.find_first_of("rR") != std::string::npos)
      return true;
  }
  return false;
}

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

// The mount folders of removable and other disks, and their first two levels (/media/USER,
// /media/USER/DISK, /run/media/USER/DISK, /mnt/DISK).
bool is_mount_folder(std::string_view t) {
  for (const std::string_view root : {"/media", "/run/media", "/mnt"}) {
    if (t.substr(0, root.size()) != root) continue;
    const std::string_view rest = t.substr(root.size());
    if (rest.empty()) return true;
    if (rest[0] != '/') continue;
    if (std::count(rest.begin(), rest.end(), '/') <= 2) return true;
  }
  return false;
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
  if (one_of(LINUX_SYSTEM_FOLDERS, t) || one_of(CATASTROPHIC_TARGETS, t) || is_mount_folder(t))
    return true;
  if (!home || home->empty()) return false;
  // The home folder, or a folder above it.
  std::string h = *home;
  while (h.size() > 1 && h.back() == '/') h.pop_back();
  return h == t || h.rfind(t + "/", 0) == 0;
}

// A shell without -c and without a script file reads its commands from standard input.
bool shell_reads_stdin(const std::vector<std::string>& words, std::size_t ci) {
  return one_of(C_SHELLS, base_name(words[ci])) && reads_code_from_input(words, ci);
}

// A removal target that holds an expansion the judgement cannot read (a parameter, a command
// substitution): it could name the home folder, a folder above it, the root or a mount folder
// unless its last part is a plain name.
bool unreadable_target(std::string_view word) {
  if (word.find_first_of("$`") == std::string_view::npos) return false;
  std::string_view w = word;
  for (;;) {
    while (!w.empty() && w.back() == '/') w.remove_suffix(1);
    if (w.size() >= 2 && w.substr(w.size() - 2) == "/*") {
      w.remove_suffix(2);
      continue;
    }
    if (w == "*") return true;
    break;
  }
  // The last '/' outside a ${...}, whose operators may hold one ("${HOME%/}").
  std::size_t slash = std::string_view::npos;
  int depth = 0;
  for (std::size_t i = 0; i < w.size(); ++i) {
    if (w[i] == '$' && i + 1 < w.size() && w[i + 1] == '{') {
      ++depth;
      ++i;
    } else if (w[i] == '}' && depth > 0) {
      --depth;
    } else if (w[i] == '/' && depth == 0) {
      slash = i;
    }
  }
  const std::string_view last = slash == std::string_view::npos ? w : w.substr(slash + 1);
  return last.empty() || last == "." || last == ".." ||
         last.find_first_of("$`*?[{") != std::string_view::npos;
}

// What a line whose command word cannot be read might remove: every word of the line that is
// not an option and names a catastrophic target.
bool line_names_catastrophic_target(std::string_view text, const std::optional<std::string>& home) {
  for (const std::string& w : command_line_words(text)) {
    if (w.empty() || w[0] == '-') continue;
    if (is_catastrophic_target(w, home)) return true;
  }
  return false;
}

// Word `i` and on: the first that is not an option.
std::string first_operand(const std::vector<std::string>& words, std::size_t i) {
  for (; i < words.size(); ++i)
    if (!words[i].empty() && words[i][0] != '-') return words[i];
  return {};
}

bool has_word(const std::vector<std::string>& words, std::size_t from,
              std::initializer_list<std::string_view> any) {
  for (std::size_t i = from; i < words.size(); ++i)
    for (const auto a : any)
      if (words[i] == a) return true;
  return false;
}

// Power-off, reboot and their kin, through the service manager or the init system.
bool powers_off(const std::string& name, const std::vector<std::string>& words, std::size_t ci) {
  if (name == "mkfs" || name == "halt" || name == "reboot" || name == "shutdown" ||
      name == "poweroff")
    return true;
  const std::string sub = first_operand(words, ci + 1);
  if (name == "systemctl")
    return sub == "poweroff" || sub == "reboot" || sub == "halt" || sub == "kexec" ||
           sub == "suspend";
  if (name == "loginctl") return sub == "poweroff" || sub == "reboot";
  if (name == "telinit" || name == "init") return sub == "0" || sub == "6";
  return false;
}

bool has_prefix_word(const std::vector<std::string>& words, std::size_t from,
                     std::string_view prefix) {
  for (std::size_t i = from; i < words.size(); ++i)
    if (words[i].rfind(prefix, 0) == 0) return true;
  return false;
}

// A short option cluster among the words holds one of the letters.
bool has_short_flag(const std::vector<std::string>& words, std::size_t from, std::string_view any) {
  for (std::size_t i = from; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w.size() > 1 && w[0] == '-' && w[1] != '-' && w.find_first_of(any, 1) != std::string::npos)
      return true;
  }
  return false;
}

// Every option word of the command is one of the given ones (a partitioner that only prints).
bool only_options(const std::vector<std::string>& words, std::size_t from,
                  std::initializer_list<std::string_view> reading) {
  bool any = false;
  for (std::size_t i = from; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w.empty() || w[0] != '-') continue;
    const std::string opt = w.substr(0, w.find('='));
    if (std::find(reading.begin(), reading.end(), opt) == reading.end()) return false;
    any = true;
  }
  return any;
}

// Formatters: a new file system, swap area or encrypted volume wipes what the device held.
bool formats(const std::string& name, const std::vector<std::string>& words, std::size_t ci) {
  static constexpr auto FORMATTERS = std::to_array<std::string_view>(
      {"mke2fs", "mkdosfs", "mkswap", "mkntfs", "mkexfatfs", "mkfs.fat", "mformat"});
  if (name.rfind("mkfs.", 0) == 0 || one_of(FORMATTERS, name)) return true;
  const std::string sub = first_operand(words, ci + 1);
  if (name == "cryptsetup")
    return sub == "luksFormat" || sub == "erase" || sub == "luksErase" || sub == "luksKillSlot";
  if (name == "nvme") return sub == "format" || sub == "sanitize";
  if (name == "zpool") return sub == "destroy" || sub == "labelclear";
  if (name == "mdadm")
    return has_word(words, ci + 1, {"--zero-superblock", "--create", "-C"}) ||
           has_prefix_word(words, ci + 1, "--create");
  if (name == "pvremove" || name == "vgremove" || name == "lvremove") return true;
  if (name == "badblocks") return has_short_flag(words, ci + 1, "w");
  if (name == "hdparm") return has_prefix_word(words, ci + 1, "--security-erase");
  if (name == "kexec") return has_word(words, ci + 1, {"-e", "--exec"});
  return false;
}

// Partitioners, unless they only print: sfdisk and fdisk read a script of changes from
// standard input unless they list, sgdisk changes the table with nearly every option.
bool repartitions(const std::string& name, const std::vector<std::string>& words, std::size_t ci) {
  const std::size_t from = ci + 1;
  if (name == "sfdisk") {
    const bool lists =
        has_short_flag(words, from, "ldJsFVgTvh") ||
        has_word(words, from,
                 {"--list", "--dump", "--json", "--show-size", "--list-free", "--verify",
                  "--show-geometry", "--list-types", "--version", "--help"});
    const bool changes = has_short_flag(words, from, "NAra") ||
                         has_word(words, from,
                                  {"--delete", "--activate", "--reorder", "--part-type",
                                   "--part-label", "--part-uuid", "--part-attrs", "--relocate",
                                   "--move-data", "--partno", "--append"});
    return changes || !lists;
  }
  if (name == "fdisk")
    return !has_short_flag(words, from, "lxsVh") &&
           !has_word(words, from, {"--list", "--list-details", "--getsz", "--version", "--help"});
  if (name == "sgdisk")
    return !has_word(words, from, {"-P", "--pretend"}) &&
           !only_options(words, from,
                         {"-p", "--print", "-i", "--info", "-v", "--verify", "-O", "--print-mbr",
                          "-L", "--list-types", "-V", "--version", "-?", "--help"});
  return false;
}

// Erasing a disk's signatures, partition table or blocks.
bool erases_disk(const std::string& name, const std::vector<std::string>& words, std::size_t ci) {
  if (name == "blkdiscard") return true;
  if (formats(name, words, ci) || repartitions(name, words, ci)) return true;
  if (name == "wipefs")
    return has_word(words, ci + 1, {"-a", "--all", "-af", "-fa"}) ||
           std::any_of(words.begin() + static_cast<std::ptrdiff_t>(ci) + 1, words.end(),
                       [](const std::string& w) {
                         return w.rfind("--offset", 0) == 0 ||
                                (w.size() > 1 && w[0] == '-' && w[1] != '-' &&
                                 w.find_first_of("ao") != std::string::npos);
                       });
  if (name == "parted") return has_word(words, ci + 1, {"mklabel", "mktable", "rm"});
  return false;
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
    // Without -r rm removes no folder: a target it cannot read is then only a file.
    const bool recursive = recursive_removal(words);
    for (std::size_t i = 1; i < words.size(); ++i) {
      if (!words[i].empty() && words[i][0] == '-') continue;
      if (is_catastrophic_target(words[i], home) || (recursive && unreadable_target(words[i])))
        return true;
    }
    return false;
  }
  // A command word that is not a plain word may be rm: what the line names decides.
  if (non_literal_command(words)) return line_names_catastrophic_target(r.text, home);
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
  // shred overwrites what it is given: a device, or the files of the home folder or above.
  if (name == "shred")
    for (std::size_t i = *ci + 1; i < words.size(); ++i) {
      const std::string& w = words[i];
      if (w.empty() || w[0] == '-') continue;
      if (is_block_device(w) || is_catastrophic_target(w, home)) return true;
    }
  if (powers_off(name, words, *ci) || erases_disk(name, words, *ci)) return true;
  if (name == "diskutil" && (contains(to_lower(second), "erase") || second == "partitionDisk"))
    return true;
  return false;
}

bool catastrophic_impl(std::string_view command, int depth) {
  if (depth > MAX_DEPTH) return true;
  // What a substitution runs runs too.
  const Substitutions subs = take_substitutions(command);
  for (const auto& inner : subs.inner)
    if (catastrophic_impl(inner, depth + 1)) return true;
  bool unreadable = false;
  for (const auto& seg : split_command_segments(subs.rest(command))) {
    const Resolved r = resolve_segment(trim(seg));
    if (catastrophic_resolved(r, depth, false)) return true;
    if (r.kind == Kind::Plain && non_literal_command(r.words)) unreadable = true;
  }
  // A command word that bash makes at run time ("$@" after set --) may run what the other
  // segments only name.
  return unreadable && line_names_catastrophic_target(command, env_get("HOME"));
}

}  // namespace

bool catastrophic_simple(const Resolved& r) {
  return catastrophic_resolved(r, 0, false);
}

}  // namespace shell_detail

using namespace shell_detail;

bool is_catastrophic_command(std::string_view command) {
  return catastrophic_impl(valid_text(command), 0);
}

}  // namespace pv
