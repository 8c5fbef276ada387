#include "tools/shell_classify.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "base/unicode.hpp"
#include "tools/shell_classify_internal.hpp"

// The read-only check: a whitelist of readers, checked after the wrappers.

namespace pv {
namespace shell_detail {
namespace {

constexpr auto READ_ONLY_COMMANDS = std::to_array<std::string_view>({"ls",
                                                                     "rg",
                                                                     "wc",
                                                                     "du",
                                                                     "df",
                                                                     "ps",
                                                                     "id",
                                                                     "tr",
                                                                     "cat",
                                                                     "top",
                                                                     "cal",
                                                                     "pwd",
                                                                     "env",
                                                                     "cmp",
                                                                     "cut",
                                                                     "head",
                                                                     "tail",
                                                                     "grep",
                                                                     "find",
                                                                     "file",
                                                                     "stat",
                                                                     "date",
                                                                     "echo",
                                                                     "diff",
                                                                     "sort",
                                                                     "uniq",
                                                                     "mdls",
                                                                     "sips",
                                                                     "which",
                                                                     "uname",
                                                                     "mdfind",
                                                                     "whoami",
                                                                     "uptime",
                                                                     "printf",
                                                                     "column",
                                                                     "sw_vers",
                                                                     "dirname",
                                                                     "pbpaste",
                                                                     "hostname",
                                                                     "printenv",
                                                                     "basename",
                                                                     "realpath",
                                                                     "system_profiler"});

bool read_only_impl(std::string_view command, int depth);

// A segment that only closes a compound command (the "fi" of if ...; then ...; fi) runs
// nothing of its own.
bool closes_only(std::string_view segment) {
  static constexpr auto CLOSING = std::to_array<std::string_view>({"fi", "done", "esac", "}"});
  // The closing words and a redirection of their input: a short text that begins with one.
  const std::string_view t = trim(segment);
  if (t.size() > 64 || !std::any_of(CLOSING.begin(), CLOSING.end(),
                                    [&](std::string_view c) { return t.substr(0, c.size()) == c; }))
    return false;
  const std::vector<std::string> words = command_words(tokenize(segment));
  return !words.empty() && std::all_of(words.begin(), words.end(),
                                       [](const std::string& w) { return one_of(CLOSING, w); });
}

// test, [ and [[ only look at files and texts, except where they evaluate a variable's
// subscript or an arithmetic expression, which may hold a command substitution.
bool test_reads_only(const std::vector<std::string>& words, std::size_t ci) {
  const bool double_bracket = words[ci] == "[[";
  for (std::size_t i = ci + 1; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "-v" || w == "-R") return false;
    if (double_bracket &&
        (w == "-eq" || w == "-ne" || w == "-lt" || w == "-le" || w == "-gt" || w == "-ge"))
      return false;
  }
  return true;
}

// Readers whose options never write or run anything, so they stay readers with whatever
// arguments xargs reads from standard input.
bool reads_with_any_arguments(std::string_view name) {
  static constexpr auto OPTION_WRITERS = std::to_array<std::string_view>(
      {"env", "find", "sort", "uniq", "date", "hostname", "file", "printf", "rg", "top"});
  return one_of(READ_ONLY_COMMANDS, name) && !one_of(OPTION_WRITERS, name);
}

bool read_only_resolved(const Resolved& r, int depth) {
  if (r.writes_file || r.risky_env) return false;
  switch (r.kind) {
    case Kind::Nested: return read_only_impl(r.text, depth + 1);
    case Kind::Lookup: return true;
    case Kind::Opaque: return false;
    case Kind::Plain: break;
  }
  // "$dir/cat" may be any program; only a command word bash takes as it stands is a reader.
  if (non_literal_command(r.words)) return false;
  const std::string name = plain_name(r);
  bool pass = false;
  if (one_of(READ_ONLY_COMMANDS, name)) {
    pass = true;
  } else if (name == "curl") {
    pass = !contains(r.text, "-o") && !contains(r.text, "-O") && !contains(r.text, "--output");
  } else if (name == "git") {
    pass = git_command_reads_only(r.words);
  } else if (name == "test" || name == "[" || name == "[[") {
    pass = test_reads_only(r.words, *command_index(r.words));
  } else if (name == "defaults") {
    pass = second_word(r.words) == "read";
  }
  if (pass && r.args_from_input) pass = reads_with_any_arguments(name);
  return pass && !writes_through_options(r);
}

bool read_only_impl(std::string_view command, int depth) {
  if (depth > MAX_DEPTH) return false;
  const std::string_view t = trim(command);
  if (t.empty()) return false;
  // A substitution reads only when all it runs does; what it gives is a word made at run time.
  const Substitutions subs = take_substitutions(t);
  for (const auto& inner : subs.inner)
    if (!read_only_impl(inner, depth + 1)) return false;
  // $[...] and ${x@P} evaluate text that may hold command substitutions.
  for (const std::string_view bad : {"$(", "`", "<(", ">(", "sudo", ">", "$[", "@P}"})
    if (contains(subs.rest(t), bad)) return false;
  for (const auto& seg : split_command_segments(subs.rest(t)))
    if (!closes_only(seg) && !read_only_resolved(resolve_segment(seg), depth)) return false;
  return true;
}

// -c settings of git that only change how it prints, never what it runs or writes.
bool harmless_git_setting(std::string_view setting) {
  static constexpr auto SECTIONS =
      std::to_array<std::string_view>({"color.", "column.", "advice.", "i18n."});
  static constexpr auto KEYS = std::to_array<std::string_view>({"core.quotepath",
                                                                "core.abbrev",
                                                                "log.date",
                                                                "log.decorate",
                                                                "log.abbrevcommit",
                                                                "log.follow",
                                                                "log.showroot",
                                                                "diff.noprefix",
                                                                "diff.mnemonicprefix",
                                                                "diff.renames",
                                                                "diff.algorithm",
                                                                "diff.relative",
                                                                "diff.context",
                                                                "diff.statgraphwidth",
                                                                "diff.colormoved",
                                                                "diff.indentheuristic",
                                                                "status.short",
                                                                "status.branch",
                                                                "status.showuntrackedfiles",
                                                                "status.relativepaths",
                                                                "grep.linenumber",
                                                                "grep.patterntype",
                                                                "grep.extendedregexp",
                                                                "grep.fullname",
                                                                "grep.column",
                                                                "user.name",
                                                                "user.email",
                                                                "init.defaultbranch",
                                                                "safe.directory"});
  const std::string key = ascii_lower(setting.substr(0, setting.find('=')));
  if (one_of(KEYS, key)) return true;
  return std::any_of(SECTIONS.begin(), SECTIONS.end(), [&](std::string_view section) {
    return key.size() > section.size() && key.compare(0, section.size(), section) == 0;
  });
}

}  // namespace

std::optional<std::size_t> git_subcommand(const std::vector<std::string>& words, std::size_t ci) {
  std::size_t i = ci + 1;
  while (i < words.size()) {
    const std::string& w = words[i];
    if (w == "--no-pager" || w == "-P" || w == "--no-optional-locks") {
      ++i;
    } else if (w == "-c" && i + 1 < words.size() && harmless_git_setting(words[i + 1])) {
      i += 2;
    } else if (!w.empty() && w[0] == '-') {
      return std::nullopt;
    } else {
      return i;
    }
  }
  return std::nullopt;
}

bool git_reads_only(const std::vector<std::string>& words, std::size_t sub) {
  if (words[sub] == "stash")
    return sub + 1 < words.size() && (words[sub + 1] == "list" || words[sub + 1] == "show");
  return one_of(GIT_READ_SUBCOMMANDS, words[sub]);
}

bool git_command_reads_only(const std::vector<std::string>& words) {
  const auto sub = git_subcommand(words, *command_index(words));
  return sub && git_reads_only(words, *sub);
}

bool read_only_at(std::string_view command, int depth) {
  return read_only_impl(command, depth);
}

bool read_only_words(const std::vector<std::string>& words, int depth) {
  if (depth > MAX_DEPTH) return false;
  return read_only_resolved(resolve_words(words, join(words)), depth);
}

}  // namespace shell_detail

using namespace shell_detail;

bool is_read_only_command(std::string_view command) {
  return read_only_impl(valid_text(command), 0);
}

}  // namespace pv
