#pragma once
// What the files that judge a shell command line share (internal to src/tools/shell_*.cpp):
// the words of a line as bash sees them (shell_words.cpp), the wrappers' options and what
// finally runs behind them (shell_wrappers.cpp), the writing options of readers
// (shell_writing.cpp), and the two tables that more than one judgement reads.

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pv::shell_detail {

// Nesting of `bash -c`, `eval` and wrappers beyond this is judged the unsafe way.
constexpr int MAX_DEPTH = 16;

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// Shells whose -c runs a command text (shell_wrappers.cpp).
extern const std::array<std::string_view, 4> C_SHELLS;
// git subcommands that only read (the read-only and the writing checks); "stash" reads only
// as "stash list" and "stash show" (git_reads_only).
inline constexpr auto GIT_READ_SUBCOMMANDS = std::to_array<std::string_view>(
    {"log", "tag", "diff", "show", "blame", "status", "branch", "remote", "describe", "ls-files",
     "shortlog", "rev-parse", "grep", "for-each-ref", "rev-list", "cat-file", "ls-tree"});

// The index of git's subcommand in words (words[ci] is git): after --no-pager and -c settings
// that run nothing; nothing when another option stands before it.
std::optional<std::size_t> git_subcommand(const std::vector<std::string>& words, std::size_t ci);
// git's subcommand at sub reads only (GIT_READ_SUBCOMMANDS, stash list, stash show).
bool git_reads_only(const std::vector<std::string>& words, std::size_t sub);
// The git command in words (its name among them) only reads.
bool git_command_reads_only(const std::vector<std::string>& words);

// ---------------------------------------------------------------------------------------------
// Words (shell_words.cpp).

// The text helpers expect valid UTF-8; anything else is decoded lossily first.
std::string valid_text(std::string_view s);
std::string join(const std::vector<std::string>& words, std::size_t from = 0);
bool is_assignment(std::string_view w);
std::optional<std::size_t> command_index(const std::vector<std::string>& words);
std::string base_name(std::string_view word);
bool all_digits(std::string_view s);

// Words as bash sees them: quotes and backslashes removed, '(' and ')' dropped, operators
// (runs of < > & | ;) as tokens of their own.

struct Token {
  std::string text;
  bool op = false;
};

std::vector<Token> tokenize(std::string_view s);

struct Redirect {
  std::string op;
  std::string target;
};

// The words of a simple command, with redirections (operator and target) set aside into
// `redirects`.
std::vector<std::string> command_words(const std::vector<Token>& toks,
                                       std::vector<Redirect>* redirects = nullptr);

// A command line with each command substitution ($(...), `...`) and input process
// substitution (<(...)) outside single quotes replaced by a parameter-like word, and the
// command text of each. Arithmetic ($((...))), output process substitution and a substitution
// that does not end stay in `outer` as they are.
struct Substitutions {
  std::string outer;  // only when some substitution was taken out
  std::vector<std::string> inner;
  // The line without its substitutions.
  std::string_view rest(std::string_view line) const {
    return inner.empty() ? line : std::string_view(outer);
  }
};
Substitutions take_substitutions(std::string_view line);
// What a substitution leaves in `outer`: a run-time word, as "$x" is.
inline constexpr std::string_view SUBSTITUTED_WORD = "$PV_SUBSTITUTED";

// ---------------------------------------------------------------------------------------------
// Options of the wrappers, parsed as getopt does for them (options first, then the command)
// (shell_wrappers.cpp).

struct OptSpec {
  std::string_view short_with_value;
  std::string_view short_optional_value;  // value only when attached
  std::vector<std::string_view> long_with_value;
  std::vector<std::string_view> long_other;
};

struct ParsedOpts {
  std::size_t next = 0;  // index of the first word after the options
  std::vector<std::pair<std::string, std::string>> opts;
  bool has(std::string_view key) const {
    return std::any_of(opts.begin(), opts.end(), [&](const auto& o) { return o.first == key; });
  }
  const std::string* value(std::string_view key) const {
    for (const auto& o : opts)
      if (o.first == key) return &o.second;
    return nullptr;
  }
};

// A long option word (text before any '=') that names `opt` itself or an unambiguous-looking
// prefix of it, as GNU getopt_long accepts.
bool long_names(std::string_view word, std::string_view opt);

ParsedOpts parse_opts(const std::vector<std::string>& words, std::size_t k, const OptSpec& rules,
                      bool dash_alone_is_option = false);

// sudo's options, also skipped by the catastrophic check.
extern const OptSpec SUDO_OPTS;

// ---------------------------------------------------------------------------------------------
// A simple command after its wrappers: what finally runs.

enum class Kind {
  Plain,   // a simple command: `words`
  Nested,  // a command line given as text to a shell: `text`
  Lookup,  // runs nothing (command -v)
  Opaque,  // nested too deeply to judge
};

struct Resolved {
  Kind kind = Kind::Plain;
  std::vector<std::string> words;
  std::string text;              // Plain: the text for substring tests; Nested: the command line
  bool writes_file = false;      // a wrapper's own option writes a file (time -o)
  bool inner = false;            // reached through a wrapper
  bool args_from_input = false;  // xargs adds arguments read from standard input
  bool risky_env = false;        // an assignment that makes a reader load code, run or write
  std::vector<Redirect> redirects;
};

Resolved resolve_words(std::vector<std::string> words, std::string text);
Resolved resolve_segment(std::string_view segment);
std::string second_word(const std::vector<std::string>& words);
std::string plain_name(const Resolved& r);

// ---------------------------------------------------------------------------------------------
// Reading (shell_read_only.cpp).

// The read-only judgement of a command line at a nesting depth, and of one simple command's
// words (find -exec's command).
bool read_only_at(std::string_view command, int depth);
bool read_only_words(const std::vector<std::string>& words, int depth);

// ---------------------------------------------------------------------------------------------
// Writing (shell_writing.cpp).

// Options of readers that make them write, delete or run something.
bool writes_through_options(const Resolved& r);
// A command word that bash expands before anyone can tell what runs: a parameter ($x,
// ${x:-rm}, "$@", r${IFS:0:0}m), a brace group (t{o,}uch) or a glob (/bin/r?).
bool non_literal_command(const std::vector<std::string>& words);
// A shell or an interpreter that takes the code it runs from standard input (a pipe, a
// here-string, a here-document): no script named, or "-".
bool reads_code_from_input(const std::vector<std::string>& words, std::size_t ci);

// ---------------------------------------------------------------------------------------------
// Catastrophic (shell_catastrophic.cpp).

// The catastrophic judgement of one simple command, as is_catastrophic_command makes it.
bool catastrophic_simple(const Resolved& r);
// rm with a recursive or force flag, or rmdir.
bool plain_destructive(const std::vector<std::string>& words);

}  // namespace pv::shell_detail
