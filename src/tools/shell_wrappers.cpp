#include "tools/shell_classify.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "tools/shell_classify_internal.hpp"

// Wrappers (env, nohup, nice, time, timeout, xargs, ...) parsed as getopt does for them, and
// what finally runs behind them: a simple command or a command text given to a shell.

namespace pv {
namespace shell_detail {

// to_array counts the rows: a count unlike the one the header declares fails to compile.
constexpr std::array<std::string_view, 4> C_SHELLS =
    std::to_array<std::string_view>({"bash", "sh", "dash", "zsh"});

namespace {

// The keywords and group marks that may stand before a command word.
constexpr auto LEADING_KEYWORDS = std::to_array<std::string_view>(
    {"!", "{", "}", "then", "do", "else", "elif", "if", "while", "until"});

}  // namespace

bool long_names(std::string_view word, std::string_view opt) {
  const auto eq = word.find('=');
  const std::string_view name = word.substr(0, eq);
  return name.size() >= 3 && name.substr(0, 2) == "--" && opt.substr(0, name.size()) == name;
}

ParsedOpts parse_opts(const std::vector<std::string>& words, std::size_t k, const OptSpec& rules,
                      bool dash_alone_is_option) {
  ParsedOpts p;
  while (k < words.size()) {
    const std::string& w = words[k];
    if (w == "--") {
      ++k;
      break;
    }
    if (w == "-" && dash_alone_is_option) {
      p.opts.emplace_back("-", "");
      ++k;
      continue;
    }
    if (w.size() < 2 || w[0] != '-') break;
    if (w[1] == '-') {
      const auto eq = w.find('=');
      std::string key = w.substr(0, eq);
      bool takes = false;
      for (const auto opt : rules.long_with_value)
        if (long_names(w, opt)) {
          key = std::string(opt);
          takes = true;
          break;
        }
      if (!takes)
        for (const auto opt : rules.long_other)
          if (long_names(w, opt)) {
            key = std::string(opt);
            break;
          }
      std::string value;
      if (eq != std::string::npos) {
        value = w.substr(eq + 1);
      } else if (takes && k + 1 < words.size()) {
        value = words[++k];
      }
      p.opts.emplace_back(key, value);
      ++k;
      continue;
    }
    for (std::size_t j = 1; j < w.size(); ++j) {
      const char ch = w[j];
      const std::string key = std::string("-") + ch;
      if (rules.short_with_value.find(ch) != std::string_view::npos) {
        std::string value = w.substr(j + 1);
        if (value.empty() && k + 1 < words.size()) value = words[++k];
        p.opts.emplace_back(key, value);
        break;
      }
      if (rules.short_optional_value.find(ch) != std::string_view::npos) {
        p.opts.emplace_back(key, w.substr(j + 1));
        break;
      }
      p.opts.emplace_back(key, "");
    }
    ++k;
  }
  p.next = k;
  return p;
}

namespace {

const OptSpec ENV_OPTS{"uCS",
                       "",
                       {"--unset", "--chdir", "--split-string"},
                       {"--ignore-environment", "--null", "--debug", "--block-signal",
                        "--default-signal", "--ignore-signal", "--list-signal-handling"}};
const OptSpec NICE_OPTS{"n", "", {"--adjustment"}, {}};
const OptSpec TIMEOUT_OPTS{
    "ks", "", {"--kill-after", "--signal"}, {"--foreground", "--preserve-status", "--verbose"}};
const OptSpec XARGS_OPTS{
    "adEILnPs",
    "eil",
    {"--arg-file", "--delimiter", "--max-args", "--max-procs", "--max-chars", "--process-slot-var"},
    {"--eof", "--replace", "--max-lines", "--null", "--open-tty", "--interactive",
     "--no-run-if-empty", "--verbose", "--exit", "--show-limits"}};
const OptSpec STDBUF_OPTS{"ioe", "", {"--input", "--output", "--error"}, {}};
const OptSpec SETSID_OPTS{"", "", {}, {"--ctty", "--fork", "--wait"}};
const OptSpec NOHUP_OPTS{"", "", {}, {}};
const OptSpec COMMAND_OPTS{"", "", {}, {}};
const OptSpec EXEC_OPTS{"a", "", {}, {}};
const OptSpec IONICE_OPTS{
    "cnpPu", "", {"--class", "--classdata", "--pid", "--pgid", "--uid"}, {"--ignore"}};
const OptSpec FLOCK_OPTS{
    "wEc",
    "",
    {"--timeout", "--conflict-exit-code", "--command"},
    {"--shared", "--exclusive", "--unlock", "--nonblock", "--no-fork", "--close", "--verbose"}};
const OptSpec CHROOT_OPTS{"", "", {"--groups", "--userspec"}, {"--skip-chdir"}};

}  // namespace

const OptSpec SUDO_OPTS{"ugCDhprtTU",
                        "",
                        {"--user", "--group", "--close-from", "--chdir", "--host", "--prompt",
                         "--role", "--type", "--command-timeout", "--other-user"},
                        {"--preserve-env", "--login", "--shell", "--non-interactive",
                         "--background", "--stdin", "--set-home", "--edit"}};

namespace {

const OptSpec TIME_OPTS{
    "of", "", {"--output", "--format"}, {"--append", "--portability", "--quiet", "--verbose"}};

// Variables through which a reading command loads code, runs a program or writes a file.
bool is_risky_assignment(std::string_view w) {
  const auto eq = w.find('=');
  if (eq == std::string_view::npos || eq == 0) return false;
  const std::string_view n = w.substr(0, eq);
  auto ends = [&](std::string_view t) {
    return n.size() >= t.size() && n.substr(n.size() - t.size()) == t;
  };
  // BASH_ENV and ENV name a file a shell runs first; PS4 is expanded (commands included) for
  // every traced command.
  return n.substr(0, 3) == "LD_" || n.substr(0, 4) == "GIT_" || n == "RIPGREP_CONFIG_PATH" ||
         n == "SSLKEYLOGFILE" || n == "CURL_HOME" || n == "PATH" || n == "BASH_ENV" || n == "ENV" ||
         n == "PS4" || ends("EDITOR") || ends("_COMMAND");
}

void strip_leading_keywords(std::vector<std::string>& words) {
  std::size_t n = 0;
  while (n < words.size() && one_of(LEADING_KEYWORDS, words[n])) ++n;
  words.erase(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(n));
}

}  // namespace

namespace {

// Where one wrapper leaves the words: the command behind it starts at `rest` (Rest), the
// wrapper ends in a text or a lookup of its own (Ends), or there is nothing to look behind
// (Stop: the command is judged as it stands).
struct Hop {
  enum class End { Rest, Ends, Stop };
  End end = End::Stop;
  std::size_t rest = 0;
  Kind kind = Kind::Nested;  // of Ends
  std::string text;          // of Ends
};

Hop rest_at(std::size_t rest) {
  return Hop{Hop::End::Rest, rest, Kind::Nested, {}};
}

Hop ends_in(Kind kind, std::string text) {
  return Hop{Hop::End::Ends, 0, kind, std::move(text)};
}

Hop stop_here() {
  return Hop{};
}

Hop env_hop(const std::vector<std::string>& words, std::size_t ci, Resolved& r) {
  const ParsedOpts p = parse_opts(words, ci + 1, ENV_OPTS, true);
  const std::string* split = p.value("-S");
  if (split == nullptr) split = p.value("--split-string");
  if (split != nullptr) {
    // env -S splits its text into the command and its arguments.
    return ends_in(Kind::Nested, *split + " " + join(words, p.next));
  }
  std::size_t rest = p.next;
  while (rest < words.size() && words[rest].find('=') != std::string::npos)
    if (is_risky_assignment(words[rest++])) r.risky_env = true;
  return rest_at(rest);
}

Hop flock_hop(const std::vector<std::string>& words, std::size_t ci, Resolved& r) {
  const ParsedOpts p = parse_opts(words, ci + 1, FLOCK_OPTS);
  const std::string* text = p.value("-c");
  if (text == nullptr) text = p.value("--command");
  std::size_t k = p.next + 1;  // after the lock file
  // A lock file that is missing is created; a descriptor number names none.
  if (p.next < words.size() && !all_digits(words[p.next])) r.writes_file = true;
  if (text == nullptr && k + 1 < words.size() && (words[k] == "-c" || words[k] == "--command"))
    text = &words[k + 1];
  if (text != nullptr) return ends_in(Kind::Nested, *text);
  return rest_at(k);
}

// A shell runs a command text with -c; any other use of it is judged as the shell itself.
Hop shell_hop(const std::vector<std::string>& words, std::size_t ci, Resolved& r) {
  std::size_t k = ci + 1;
  bool has_c = false;
  while (k < words.size()) {
    const std::string& w = words[k];
    if (w == "--" || w == "-") {
      ++k;
      break;
    }
    if (w.size() < 2 || (w[0] != '-' && w[0] != '+')) break;
    if (w.rfind("--", 0) == 0) {
      // A start-up file of the caller's choosing runs before the command.
      const bool rc = w == "--rcfile" || w == "--init-file";
      if (rc || w.rfind("--rcfile=", 0) == 0 || w.rfind("--init-file=", 0) == 0) r.risky_env = true;
      k += rc ? 2 : 1;
      continue;
    }
    bool takes_value = false;
    for (std::size_t j = 1; j < w.size(); ++j) {
      if (w[j] == 'c') has_c = true;
      if (w[j] == 'o' || w[j] == 'O') takes_value = true;
    }
    k += takes_value ? 2 : 1;
  }
  if (has_c && k < words.size()) return ends_in(Kind::Nested, words[k]);
  return stop_here();
}

// What the wrapper named by words[ci] leaves; what it learns about itself goes into r.
Hop wrapper_hop(const std::vector<std::string>& words, std::size_t ci, const std::string& name,
                Resolved& r) {
  if (name == "env") return env_hop(words, ci, r);
  if (name == "nice") return rest_at(parse_opts(words, ci + 1, NICE_OPTS).next);
  if (name == "timeout")
    return rest_at(parse_opts(words, ci + 1, TIMEOUT_OPTS).next + 1);  // the DURATION
  if (name == "xargs") {
    r.args_from_input = true;
    return rest_at(parse_opts(words, ci + 1, XARGS_OPTS).next);
  }
  if (name == "ionice") {
    const ParsedOpts p = parse_opts(words, ci + 1, IONICE_OPTS);
    // With -p, -P or -u it changes running processes and starts nothing.
    if (p.has("-p") || p.has("-P") || p.has("-u") || p.has("--pid") || p.has("--pgid") ||
        p.has("--uid"))
      return stop_here();
    return rest_at(p.next);
  }
  if (name == "flock") return flock_hop(words, ci, r);
  if (name == "chroot")
    return rest_at(parse_opts(words, ci + 1, CHROOT_OPTS).next + 1);  // the new root
  if (name == "busybox") {
    if (ci + 1 < words.size() && !words[ci + 1].empty() && words[ci + 1][0] == '-')
      return stop_here();
    return rest_at(ci + 1);
  }
  if (name == "builtin") return rest_at(ci + 1);
  if (name == "stdbuf") return rest_at(parse_opts(words, ci + 1, STDBUF_OPTS).next);
  if (name == "setsid") return rest_at(parse_opts(words, ci + 1, SETSID_OPTS).next);
  if (name == "nohup") return rest_at(parse_opts(words, ci + 1, NOHUP_OPTS).next);
  if (name == "exec") return rest_at(parse_opts(words, ci + 1, EXEC_OPTS).next);
  if (name == "command") {
    const ParsedOpts p = parse_opts(words, ci + 1, COMMAND_OPTS);
    if (p.has("-v") || p.has("-V")) return ends_in(Kind::Lookup, "");
    return rest_at(p.next);
  }
  if (name == "time") {
    const ParsedOpts p = parse_opts(words, ci + 1, TIME_OPTS);
    if (p.has("-o") || p.has("--output")) r.writes_file = true;
    return rest_at(p.next);
  }
  if (one_of(C_SHELLS, name)) return shell_hop(words, ci, r);
  if (name == "eval") {
    if (ci + 1 < words.size()) return ends_in(Kind::Nested, join(words, ci + 1));
    return stop_here();
  }
  return stop_here();
}

// What a wrapper learnt about itself stays with whatever it runs.
Resolved carried(const Resolved& r, Kind kind, std::string nested_text) {
  Resolved n;
  n.kind = kind;
  n.text = std::move(nested_text);
  n.writes_file = r.writes_file;
  n.inner = r.inner;
  n.args_from_input = r.args_from_input;
  n.risky_env = r.risky_env;
  return n;
}

}  // namespace

Resolved resolve_words(std::vector<std::string> words, std::string text) {
  Resolved r;
  for (int hop = 0; hop < MAX_DEPTH; ++hop) {
    strip_leading_keywords(words);
    const auto ci = command_index(words);
    if (!ci) break;
    for (std::size_t i = 0; i < *ci; ++i)
      if (is_risky_assignment(words[i])) r.risky_env = true;
    Hop h = wrapper_hop(words, *ci, base_name(words[*ci]), r);
    if (h.end == Hop::End::Ends) return carried(r, h.kind, std::move(h.text));
    if (h.end == Hop::End::Stop) break;
    if (h.rest >= words.size()) break;  // the wrapper alone: judged as itself
    words.erase(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(h.rest));
    text = join(words);
    r.inner = true;
    if (hop + 1 == MAX_DEPTH) return carried(r, Kind::Opaque, "");
  }
  r.words = std::move(words);
  r.text = std::move(text);
  return r;
}

namespace {

bool is_name_char(char c) {
  return std::strchr(" \t\n\r()<>&|;'\"`$\\=", c) == nullptr;
}

std::size_t skip_blanks(std::string_view s, std::size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return i;
}

// The body of a shell function definition ("NAME() BODY", "function NAME [()] BODY"), which
// runs wherever NAME is called; nothing when the segment defines no function.
std::optional<std::string_view> function_body(std::string_view s) {
  std::size_t i = skip_blanks(s, 0);
  bool keyword = false;
  if (s.substr(i, 8) == "function" && i + 8 < s.size() && (s[i + 8] == ' ' || s[i + 8] == '\t')) {
    keyword = true;
    i = skip_blanks(s, i + 8);
  }
  const std::size_t name_start = i;
  while (i < s.size() && is_name_char(s[i])) ++i;
  if (i == name_start) return std::nullopt;
  std::size_t j = skip_blanks(s, i);
  if (j < s.size() && s[j] == '(') {
    j = skip_blanks(s, j + 1);
    if (j >= s.size() || s[j] != ')') return std::nullopt;
    return s.substr(j + 1);
  }
  if (keyword && j > i) return s.substr(j);
  return std::nullopt;
}

}  // namespace

namespace {

Resolved resolve_fresh(std::string_view segment) {
  // A function definition is judged by its body: calling the name runs it.
  if (const auto body = function_body(segment)) {
    Resolved r;
    r.kind = Kind::Nested;
    r.text = std::string(*body);
    return r;
  }
  std::vector<Redirect> redirects;
  std::vector<std::string> words = command_words(tokenize(segment), &redirects);
  std::string text = std::string(segment) + "\n" + join(words);
  Resolved r = resolve_words(std::move(words), std::move(text));
  r.redirects = std::move(redirects);
  return r;
}

// The judgements of one command line each resolve the same segments; the last few are kept
// (a pure function of the text), so a decision reads each of them once: short ones in a ring,
// a long one alone in a slot of its own.
constexpr std::size_t REMEMBERED_SEGMENTS = 16;
constexpr std::size_t SHORT_SEGMENT_BYTES = 2048;

struct Remembered {
  std::string segment;
  Resolved resolved;
};

}  // namespace

Resolved resolve_segment(std::string_view segment) {
  thread_local std::array<Remembered, REMEMBERED_SEGMENTS> ring;
  thread_local std::size_t next = 0;
  thread_local Remembered long_one;
  const bool is_long = segment.size() > SHORT_SEGMENT_BYTES;
  if (is_long) {
    if (long_one.segment == segment) return long_one.resolved;
  } else {
    for (const auto& m : ring)
      if (!m.segment.empty() && m.segment == segment) return m.resolved;
  }
  Resolved r = resolve_fresh(segment);
  Remembered& slot = is_long ? long_one : ring[next];
  if (!is_long) next = (next + 1) % REMEMBERED_SEGMENTS;
  slot = Remembered{std::string(segment), r};
  return r;
}

std::string second_word(const std::vector<std::string>& words) {
  return words.size() >= 2 ? words[1] : std::string();
}

std::string plain_name(const Resolved& r) {
  const auto ci = command_index(r.words);
  return ci ? base_name(r.words[*ci]) : std::string();
}

namespace {

void collect_simple(std::string_view command, int depth,
                    std::vector<std::vector<std::string>>& out) {
  if (depth > MAX_DEPTH) return;
  const Substitutions subs = take_substitutions(command);
  for (const auto& inner : subs.inner) collect_simple(inner, depth + 1, out);
  for (const auto& seg : split_command_segments(subs.rest(command))) {
    Resolved r = resolve_segment(seg);
    if (r.kind == Kind::Nested) {
      collect_simple(r.text, depth + 1, out);
      continue;
    }
    if (r.kind != Kind::Plain) continue;
    // sudo and its options run the command that follows.
    const auto ci = command_index(r.words);
    if (ci && base_name(r.words[*ci]) == "sudo") {
      const std::size_t next = parse_opts(r.words, *ci + 1, SUDO_OPTS).next;
      if (next < r.words.size()) {
        std::vector<std::string> rest(r.words.begin() + static_cast<std::ptrdiff_t>(next),
                                      r.words.end());
        r = resolve_words(rest, join(rest));
        if (r.kind == Kind::Nested) {
          collect_simple(r.text, depth + 1, out);
          continue;
        }
      }
    }
    out.push_back(std::move(r.words));
  }
}

}  // namespace

}  // namespace shell_detail

using namespace shell_detail;

std::vector<std::vector<std::string>> simple_commands(std::string_view command) {
  std::vector<std::vector<std::string>> out;
  collect_simple(valid_text(command), 0, out);
  return out;
}

}  // namespace pv
