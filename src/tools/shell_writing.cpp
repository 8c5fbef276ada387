#include "tools/shell_classify.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "base/unicode.hpp"
#include "tools/shell_classify_internal.hpp"

// The changing check: a blacklist of writers, the options that make a reader write, delete or
// run something, redirections into files, and destructive removals.

namespace pv {
namespace shell_detail {
namespace {

constexpr auto WRITE_COMMANDS = std::to_array<std::string_view>(
    {"rm", "dd", "tee", "npm", "pip", "gem", "git", "mkfs", "halt", "kill", "brew", "pnpm", "yarn",
     "pip3", "chmod", "chown", "cargo", "nvram", "reboot", "unlink", "killall", "csrutil",
     "diskutil", "shutdown", "truncate", "corepack", "launchctl", "softwareupdate",
     // Copies, moves and links onto files, new files, and the editors that run a script.
     "cp", "mv", "install", "ln", "rsync", "touch", "vim", "vi", "nvim", "ex", "ed",
     // Power and disks (also catastrophic).
     "poweroff", "wipefs", "sgdisk", "blkdiscard", "parted",
     // Overwriting a file's contents in place.
     "shred", "sponge"});

// Interpreters that run a script, or the code on their standard input when none is named,
// with their options that take a value (those that give the code itself end the question).
struct Interpreter {
  std::string_view name;        // the name, or its stem before a version ("python3.11")
  std::string_view with_value;  // short options whose value follows
  std::string_view code;        // short options whose value is the code to run
  std::array<std::string_view, 2> long_code;
};
constexpr Interpreter INTERPRETERS[] = {{"bash", "oO", "c", {}},
                                        {"sh", "oO", "c", {}},
                                        {"dash", "oO", "c", {}},
                                        {"zsh", "oO", "c", {}},
                                        {"ksh", "oO", "c", {}},
                                        {"python", "WXQ", "cm", {}},
                                        {"perl", "", "eE", {}},
                                        {"node", "r", "ep", {"--eval", "--print"}},
                                        {"nodejs", "r", "ep", {"--eval", "--print"}},
                                        {"ruby", "IrC", "e", {}},
                                        {"php", "dc", "rf", {}},
                                        {"lua", "l", "e", {}},
                                        {"tclsh", "", "", {}}};

const Interpreter* interpreter_of(std::string_view name) {
  for (const Interpreter& i : INTERPRETERS) {
    if (name.substr(0, i.name.size()) != i.name) continue;
    const std::string_view rest = name.substr(i.name.size());
    if (rest.find_first_not_of("0123456789.") == std::string_view::npos) return &i;
  }
  return nullptr;
}

constexpr auto NPM_HARMLESS = std::to_array<std::string_view>(
    {"ls", "-v", "why", "run", "list", "view", "info", "test", "audit", "outdated", "--version"});
constexpr auto PIP_HARMLESS =
    std::to_array<std::string_view>({"list", "show", "freeze", "--version"});
constexpr auto CARGO_HARMLESS = std::to_array<std::string_view>(
    {"fmt", "test", "tree", "check", "build", "clippy", "metadata", "--version"});

// find actions that delete or write a file, and those that run a command on what it finds.
constexpr auto FIND_WRITING_ACTIONS =
    std::to_array<std::string_view>({"-delete", "-fprint", "-fprint0", "-fprintf", "-fls"});
constexpr auto FIND_EXEC_ACTIONS =
    std::to_array<std::string_view>({"-exec", "-execdir", "-ok", "-okdir"});

// curl options that upload, send data, write a file or read a config that may do so.
constexpr auto CURL_WRITING_LONG = std::to_array<std::string_view>(
    {"--upload-file",     "--json",        "--form",       "--form-string",
     "--alt-svc",         "--output",      "--output-dir", "--remote-name",
     "--remote-name-all", "--dump-header", "--cookie-jar", "--trace",
     "--trace-ascii",     "--stderr",      "--libcurl",    "--config",
     "--etag-save",       "--hsts",        "--data",       "--data-ascii",
     "--data-binary",     "--data-raw"});
constexpr std::string_view CURL_WRITING_SHORT = "TdFoODcK";

bool is_short_cluster(std::string_view w) {
  return w.size() >= 2 && w[0] == '-' && w[1] != '-';
}

// Options that put git branch and git tag in their listing (or verifying) mode, where the
// other words are patterns or commits rather than a new branch's or tag's name.
constexpr auto GIT_BRANCH_LISTING =
    std::to_array<std::string_view>({"-l", "--list", "-a", "--all", "-r", "--remotes", "--contains",
                                     "--no-contains", "--merged", "--no-merged", "--points-at"});
constexpr auto GIT_TAG_LISTING =
    std::to_array<std::string_view>({"-l", "--list", "-n", "--contains", "--no-contains",
                                     "--merged", "--no-merged", "-v", "--verify", "--points-at"});

// git branch NAME and git tag NAME make a branch or a tag: a word that is not an option (nor
// the value of --sort or --format) outside the listing mode.
template <std::size_t N>
bool git_names_new_ref(const std::vector<std::string>& args,
                       const std::array<std::string_view, N>& listing) {
  bool named = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      named = named || i + 1 < args.size();
      break;
    }
    if (a.size() > 1 && a[0] == '-') {
      const std::string opt = a.substr(0, a.find('='));
      for (const auto l : listing) {
        if (l.size() > 2 && long_names(opt, l)) return false;
        // Short flags may stand in a cluster ("-av"), up to a number ("-n5").
        if (l.size() == 2 && is_short_cluster(a))
          for (std::size_t j = 1; j < a.size() && (a[j] < '0' || a[j] > '9'); ++j)
            if (a[j] == l[1]) return false;
      }
      if ((long_names(opt, "--sort") || long_names(opt, "--format")) && opt == a) ++i;
      continue;
    }
    named = true;
  }
  return named;
}

using Args = std::vector<std::string>;

bool any_word(const Args& args, bool (*pred)(const std::string&)) {
  return std::any_of(args.begin(), args.end(), pred);
}

// A command find runs counts as what it is: find writes unless each one only reads.
bool find_writes(const Args& args) {
  bool other = false;
  const auto commands = find_exec_commands(args, &other);
  if (other) return true;
  return std::any_of(commands.begin(), commands.end(),
                     [](const Args& words) { return !read_only_words(words, 1); });
}

// Whether a word names one of the long options, or is a cluster of short flags holding flag
// before any flag whose value is the rest of the cluster.
bool names_option(const Args& args, std::initializer_list<std::string_view> longs, char flag,
                  const char* flags_with_value) {
  for (const auto& a : args) {
    for (const auto l : longs)
      if (long_names(a, l)) return true;
    if (!is_short_cluster(a)) continue;
    for (std::size_t j = 1; j < a.size(); ++j) {
      if (a[j] == flag) return true;
      if (std::strchr(flags_with_value, a[j]) != nullptr) break;
    }
  }
  return false;
}

bool sort_writes(const Args& args) {
  return names_option(args, {"--output", "--compress-program"}, 'o', "ktST");
}

// uniq INPUT OUTPUT writes its second operand.
bool uniq_writes(const Args& args) {
  int operands = 0;
  bool options_done = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (options_done || a == "-" || a.empty() || a[0] != '-') {
      ++operands;
      continue;
    }
    if (a == "--") {
      options_done = true;
      continue;
    }
    if (a[1] == '-') {
      if (a.find('=') == std::string::npos &&
          (long_names(a, "--skip-fields") || long_names(a, "--skip-chars") ||
           long_names(a, "--check-chars")))
        ++i;
      continue;
    }
    for (std::size_t j = 1; j < a.size(); ++j)
      if (std::strchr("fsw", a[j]) != nullptr) {
        if (j + 1 == a.size()) ++i;
        break;
      }
  }
  return operands >= 2;
}

bool curl_writes(const Args& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.rfind("--", 0) == 0 && a.size() > 2) {
      const std::string opt = a.substr(0, a.find('='));
      if (opt.rfind("--data", 0) == 0) return true;
      if (opt != "--cookie")
        for (const auto w : CURL_WRITING_LONG)
          if (long_names(opt, w)) return true;
      if (long_names(opt, "--request")) {
        const auto eq = a.find('=');
        const std::string method =
            eq != std::string::npos ? a.substr(eq + 1) : (i + 1 < args.size() ? args[i + 1] : "");
        if (method != "GET" && method != "HEAD") return true;
      }
      continue;
    }
    if (!is_short_cluster(a)) continue;
    for (std::size_t j = 1; j < a.size(); ++j) {
      if (CURL_WRITING_SHORT.find(a[j]) != std::string_view::npos) return true;
      if (a[j] == 'X') {
        const std::string method =
            j + 1 < a.size() ? a.substr(j + 1) : (i + 1 < args.size() ? args[i + 1] : "");
        if (method != "GET" && method != "HEAD") return true;
        break;
      }
    }
  }
  return false;
}

// The end of a part of a sed command delimited by `d` (an address, s's pattern), from `i`
// just after the opening delimiter: just after the closing one.
std::size_t skip_delimited(std::string_view s, std::size_t i, char d) {
  while (i < s.size() && s[i] != d) i += s[i] == '\\' ? 2 : 1;
  return std::min(i + 1, s.size());
}

// Whether a sed script holds a command that writes a file (w, W, s///w) or runs one (e,
// s///e), parsing its commands as sed does: addresses, '!', then the command letter.
bool sed_script_writes(std::string_view s) {
  std::size_t i = 0;
  auto address = [&] {
    if (i < s.size() && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '$')) {
      while (i < s.size() && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '$' ||
                              s[i] == '~' || s[i] == '+'))
        ++i;
    } else if (i < s.size() && s[i] == '/') {
      i = skip_delimited(s, i + 1, '/');
    } else if (i + 1 < s.size() && s[i] == '\\') {
      i = skip_delimited(s, i + 2, s[i + 1]);
    }
    while (i < s.size() && (s[i] == 'I' || s[i] == 'M')) ++i;
  };
  while (i < s.size()) {
    while (i < s.size() && std::strchr(" \t\n;{}", s[i]) != nullptr) ++i;
    if (i >= s.size()) break;
    address();
    if (i < s.size() && s[i] == ',') {
      ++i;
      address();
    }
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '!')) ++i;
    if (i >= s.size()) break;
    const char c = s[i++];
    if (c == 'w' || c == 'W' || c == 'e') return true;
    if ((c == 's' || c == 'y') && i < s.size()) {
      const char d = s[i];
      i = skip_delimited(s, skip_delimited(s, i + 1, d), d);
      if (c == 's')
        for (; i < s.size() && std::strchr(";\n}", s[i]) == nullptr; ++i)
          if (s[i] == 'w' || s[i] == 'e') return true;
      continue;
    }
    // Any other command runs to the end of its line or to a ';' (a, i and c take text).
    const char* ends = (c == 'a' || c == 'i' || c == 'c') ? "\n" : ";\n}";
    while (i < s.size() && std::strchr(ends, s[i]) == nullptr) ++i;
  }
  return false;
}

// sed -i edits its files in place; a script's w and W commands, and the w flag of s, write a
// file, and e runs one.
bool sed_writes(const Args& args) {
  std::vector<std::string> scripts;
  bool script_given = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.rfind("--in-place", 0) == 0) return true;
    if (long_names(a, "--expression")) {
      script_given = true;
      const auto eq = a.find('=');
      if (eq != std::string::npos)
        scripts.push_back(a.substr(eq + 1));
      else if (i + 1 < args.size())
        scripts.push_back(args[++i]);
      continue;
    }
    if (long_names(a, "--file")) return true;  // a script we cannot see
    if (is_short_cluster(a)) {
      for (std::size_t j = 1; j < a.size(); ++j) {
        if (a[j] == 'i') return true;
        if (a[j] == 'f') return true;
        if (a[j] == 'e' || a[j] == 'l') {
          const std::string value =
              j + 1 < a.size() ? a.substr(j + 1) : (i + 1 < args.size() ? args[++i] : "");
          if (a[j] == 'e') {
            script_given = true;
            scripts.push_back(value);
          }
          break;
        }
      }
      continue;
    }
    if (!script_given && (a.empty() || a[0] != '-')) {
      scripts.push_back(a);
      script_given = true;
    }
  }
  for (const std::string& script : scripts)
    if (sed_script_writes(script)) return true;
  return false;
}

// rg --pre runs a program on every file searched.
bool rg_writes(const Args& args) {
  return any_word(args,
                  [](const std::string& a) { return a == "--pre" || a.rfind("--pre=", 0) == 0; });
}

// Whether a word of args is one of the short flags or names one of the long options.
bool git_flagged(const Args& args, std::string_view shorts,
                 std::initializer_list<std::string_view> longs) {
  for (const auto& a : args) {
    if (a.rfind("--", 0) == 0) {
      for (const auto l : longs)
        if (long_names(a, l)) return true;
      continue;
    }
    if (!is_short_cluster(a)) continue;
    for (std::size_t j = 1; j < a.size(); ++j)
      if (shorts.find(a[j]) != std::string_view::npos) return true;
  }
  return false;
}

bool git_writes(const Args& args) {
  if (any_word(args, [](const std::string& a) { return long_names(a, "--output"); })) return true;
  if (args.empty()) return false;
  const std::string& sub = args[0];
  const Args sub_args(args.begin() + 1, args.end());
  if (sub == "branch")
    return git_flagged(sub_args, "dDmMcCfut",
                       {"--delete", "--move", "--copy", "--force", "--set-upstream-to",
                        "--unset-upstream", "--edit-description", "--track", "--no-track",
                        "--create-reflog", "--recurse-submodules"}) ||
           git_names_new_ref(sub_args, GIT_BRANCH_LISTING);
  if (sub == "tag")
    return git_flagged(sub_args, "dfasmFu",
                       {"--delete", "--force", "--annotate", "--sign", "--message", "--file",
                        "--local-user", "--create-reflog"}) ||
           git_names_new_ref(sub_args, GIT_TAG_LISTING);
  // -O opens the matches in a pager of the caller's choosing.
  if (sub == "grep") return git_flagged(sub_args, "O", {"--open-files-in-pager"});
  if (sub == "remote") {
    for (const auto& a : sub_args) {
      if (!a.empty() && a[0] == '-') continue;
      static constexpr auto CHANGING =
          std::to_array<std::string_view>({"add", "remove", "rm", "rename", "set-url", "set-head",
                                           "prune", "update", "set-branches"});
      return one_of(CHANGING, a);
    }
  }
  return false;
}

// perl -i (also in a cluster: -pi, -i.bak) edits its files in place.
bool perl_writes(const Args& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--" || !is_short_cluster(a)) return false;  // the script or the first file
    for (std::size_t j = 1; j < a.size(); ++j) {
      if (a[j] == 'i') return true;
      // The rest of the word, or the next word, is this option's value.
      if (std::strchr("eEIMm", a[j]) != nullptr) {
        if (j + 1 == a.size()) ++i;
        break;
      }
      if (std::strchr("0lCxdD", a[j]) != nullptr) break;
    }
  }
  return false;
}

// wget writes what it fetches into a file unless -O names standard output (or --spider
// fetches nothing), writes its log with -o and -a, and sends data with a method other than
// GET and HEAD or a body.
bool wget_writes(const Args& args) {
  static constexpr auto SENDS =
      std::to_array<std::string_view>({"--post-data", "--post-file", "--body-data", "--body-file"});
  static constexpr auto WRITES = std::to_array<std::string_view>(
      {"--directory-prefix", "--output-file", "--append-output", "--save-cookies", "--warc-file",
       "--rejected-log", "--execute"});
  static constexpr auto LONG_WITH_VALUE = std::to_array<std::string_view>(
      {"--method", "--output-document", "--post-data", "--post-file", "--body-data", "--body-file",
       "--directory-prefix", "--output-file", "--append-output", "--input-file"});
  bool to_stdout = false;
  bool spider = false;
  auto value_of = [&](std::size_t& i, std::size_t eq) {
    if (eq != std::string::npos) return args[i].substr(eq + 1);
    return i + 1 < args.size() ? args[++i] : std::string();
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.rfind("--", 0) == 0 && a.size() > 2) {
      const auto eq = a.find('=');
      const std::string opt = a.substr(0, eq);
      for (const auto l : SENDS)
        if (long_names(opt, l)) return true;
      for (const auto l : WRITES)
        if (long_names(opt, l)) return true;
      if (long_names(opt, "--spider")) spider = true;
      if (long_names(opt, "--method")) {
        const std::string method = ascii_lower(value_of(i, eq));
        if (method != "get" && method != "head") return true;
      } else if (long_names(opt, "--output-document")) {
        if (value_of(i, eq) != "-") return true;
        to_stdout = true;
      } else if (eq == std::string::npos &&
                 std::any_of(LONG_WITH_VALUE.begin(), LONG_WITH_VALUE.end(),
                             [&](std::string_view l) { return long_names(opt, l); })) {
        ++i;
      }
      continue;
    }
    if (!is_short_cluster(a)) continue;
    for (std::size_t j = 1; j < a.size(); ++j) {
      if (std::strchr("oaPe", a[j]) != nullptr) return true;
      if (std::strchr("OiBtTwQlADRIXU", a[j]) == nullptr) continue;
      const std::string value =
          j + 1 < a.size() ? a.substr(j + 1) : (i + 1 < args.size() ? args[++i] : std::string());
      if (a[j] == 'O') {
        if (value != "-") return true;
        to_stdout = true;
      }
      break;
    }
  }
  return !to_stdout && !spider;
}

bool date_writes(const Args& args) {
  return names_option(args, {"--set"}, 's', "dfrI");
}

// hostname NAME (or -F FILE) sets the host name.
bool hostname_writes(const Args& args) {
  return any_word(args, [](const std::string& a) {
    return a.empty() || a[0] != '-' || long_names(a, "--file") ||
           (is_short_cluster(a) && a.find('F') != std::string::npos);
  });
}

// file -C compiles a magic file.
bool file_writes(const Args& args) {
  return any_word(args, [](const std::string& a) {
    return long_names(a, "--compile") || (is_short_cluster(a) && a.find('C') != std::string::npos);
  });
}

// bash's printf -v assigns the result to a variable, evaluating array subscripts.
bool printf_writes(const Args& args) {
  return !args.empty() && args[0].rfind("-v", 0) == 0;
}

// The readers that some of their options or operands turn into writers, each with the check of
// its arguments (the words after the command's name).
struct OptionWriter {
  std::string_view command;
  bool (*writes)(const Args& args);
};
constexpr OptionWriter OPTION_WRITERS[] = {
    {"find", find_writes},     {"sort", sort_writes},
    {"uniq", uniq_writes},     {"curl", curl_writes},
    {"rg", rg_writes},         {"date", date_writes},
    {"file", file_writes},     {"hostname", hostname_writes},
    {"printf", printf_writes}, {"sed", sed_writes},
    {"perl", perl_writes},     {"wget", wget_writes},
};

}  // namespace

bool writes_through_options(const Resolved& r) {
  const auto ci = command_index(r.words);
  if (!ci) return false;
  const std::string name = base_name(r.words[*ci]);
  if (name == "git") {
    const auto sub = git_subcommand(r.words, *ci);
    return sub &&
           git_writes(Args(r.words.begin() + static_cast<std::ptrdiff_t>(*sub), r.words.end()));
  }
  for (const OptionWriter& w : OPTION_WRITERS)
    if (w.command == name)
      return w.writes(Args(r.words.begin() + static_cast<std::ptrdiff_t>(*ci) + 1, r.words.end()));
  return false;
}

bool non_literal_command(const std::vector<std::string>& words) {
  const auto ci = command_index(words);
  if (!ci) return false;
  const std::string& w = words[*ci];
  if (w == "[" || w == "[[") return false;  // the test command, not a glob
  if (w.find_first_of("$*?[") != std::string::npos) return true;
  const auto open = w.find('{');
  return open != std::string::npos && w.find(',', open) != std::string::npos &&
         w.find('}', open) != std::string::npos;
}

bool reads_code_from_input(const std::vector<std::string>& words, std::size_t ci) {
  const Interpreter* in = interpreter_of(base_name(words[ci]));
  if (in == nullptr) return false;
  for (std::size_t k = ci + 1; k < words.size(); ++k) {
    const std::string& w = words[k];
    if (w == "-") return true;
    if (w == "--") return k + 1 >= words.size() || words[k + 1] == "-";
    if (w.size() < 2 || (w[0] != '-' && w[0] != '+')) return false;  // a script
    if (w.rfind("--", 0) == 0) {
      const std::string opt = w.substr(0, w.find('='));
      for (const auto l : in->long_code)
        if (!l.empty() && opt == l) return false;
      if ((w == "--rcfile" || w == "--init-file" || w == "--require") &&
          w.find('=') == std::string::npos)
        ++k;
      continue;
    }
    for (std::size_t j = 1; j < w.size(); ++j) {
      if (in->code.find(w[j]) != std::string_view::npos) return false;
      // sh -s reads its commands from standard input, whatever follows.
      if (w[j] == 's' && in->code == "c") return true;
      if (in->with_value.find(w[j]) != std::string_view::npos) {
        if (j + 1 == w.size()) ++k;
        break;
      }
    }
  }
  return true;
}

bool plain_destructive(const std::vector<std::string>& words) {
  const std::string name = command_name(words);
  if (name == "rmdir") return true;
  if (name != "rm") return false;
  for (std::size_t i = 1; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--recursive" || w == "--force") return true;
    if (w.rfind("--", 0) == 0) continue;
    if (w.size() >= 1 && w[0] == '-' && w.find_first_of("rRf", 1) != std::string::npos) return true;
  }
  return false;
}

namespace {

bool may_write_impl(std::string_view command, int depth);
bool destructive_impl(std::string_view segment, int depth);

// An output redirection that writes a file: not a duplication of a descriptor (2>&1, >&-)
// and not to /dev/null.
bool writes_a_file(const Redirect& r) {
  if (!contains(r.op, ">")) return false;
  if (contains(r.op, "&") && r.op.back() == '&' && (all_digits(r.target) || r.target == "-"))
    return false;
  if (r.op.back() == '&' && r.op.front() == '<') return false;
  return r.target != "/dev/null";
}

bool harmless_second_word(const Resolved& r, std::string_view name) {
  if (name == "git") return git_command_reads_only(r.words);
  const std::string second = second_word(r.words);
  if (name == "npm" || name == "pnpm" || name == "yarn") return one_of(NPM_HARMLESS, second);
  if (name == "pip" || name == "pip3" || name == "gem") return one_of(PIP_HARMLESS, second);
  if (name == "cargo") return one_of(CARGO_HARMLESS, second);
  return false;
}

bool may_write_resolved(const Resolved& r, int depth) {
  if (r.writes_file) return true;
  if (std::any_of(r.redirects.begin(), r.redirects.end(), writes_a_file)) return true;
  switch (r.kind) {
    case Kind::Nested: return may_write_impl(r.text, depth + 1);
    case Kind::Lookup: return false;
    case Kind::Opaque: return true;
    case Kind::Plain: break;
  }
  if (plain_destructive(r.words)) return true;
  // What runs is made at run time: it may be any of the writers.
  if (non_literal_command(r.words)) return true;
  if (const auto ci = command_index(r.words); ci && reads_code_from_input(r.words, *ci))
    return true;
  const std::string name = plain_name(r);
  if (one_of(WRITE_COMMANDS, name) && !harmless_second_word(r, name)) return true;
  if (name.rfind("mkfs.", 0) == 0 || catastrophic_simple(r)) return true;
  return writes_through_options(r);
}

bool may_write_impl(std::string_view command, int depth) {
  if (depth > MAX_DEPTH) return true;
  const std::string_view t = trim(command);
  // A substitution that only reads changes nothing; any other is judged the unsafe way.
  const Substitutions subs = take_substitutions(t);
  for (const auto& inner : subs.inner)
    if (!read_only_at(inner, depth + 1)) return true;
  for (const std::string_view bad : {"$(", "`", "<(", ">(", "sudo", " > ", ">>"})
    if (contains(subs.rest(t), bad)) return true;
  for (const auto& seg : split_command_segments(subs.rest(t)))
    if (may_write_resolved(resolve_segment(trim(seg)), depth)) return true;
  return false;
}

bool destructive_resolved(const Resolved& r, int depth) {
  switch (r.kind) {
    case Kind::Nested:
      if (depth >= MAX_DEPTH) return true;
      for (const auto& seg : split_command_segments(r.text))
        if (destructive_impl(seg, depth + 1)) return true;
      return false;
    case Kind::Lookup: return false;
    case Kind::Opaque: return true;
    case Kind::Plain: break;
  }
  return plain_destructive(r.words);
}

bool destructive_impl(std::string_view segment, int depth) {
  return destructive_resolved(resolve_segment(segment), depth);
}

}  // namespace
}  // namespace shell_detail

using namespace shell_detail;

bool command_may_write(std::string_view command) {
  return may_write_impl(valid_text(command), 0);
}

bool is_destructive_segment(std::string_view segment) {
  return destructive_impl(valid_text(segment), 0);
}

std::vector<std::vector<std::string>> find_exec_commands(const std::vector<std::string>& args,
                                                         bool* other) {
  std::vector<std::vector<std::string>> out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (one_of(FIND_WRITING_ACTIONS, args[i]) && other != nullptr) *other = true;
    if (!one_of(FIND_EXEC_ACTIONS, args[i])) continue;
    std::vector<std::string> words;
    std::size_t k = i + 1;
    for (; k < args.size(); ++k) {
      if (args[k] == ";") break;
      if (args[k] == "+" && !words.empty() && words.back() == "{}") break;
      words.push_back(args[k]);
    }
    // An action whose end is not there is judged the unsafe way.
    if (k < args.size())
      out.push_back(std::move(words));
    else if (other != nullptr)
      *other = true;
    i = k;
  }
  return out;
}

}  // namespace pv
