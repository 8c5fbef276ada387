#include "tools/shell_classify.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <utility>

#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "platform/env.hpp"

#include "base/text.hpp"

namespace pv {
namespace {

constexpr std::array<std::string_view, 43> READ_ONLY_COMMANDS = {"ls",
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
                                                                 "system_profiler"};

constexpr std::array<std::string_view, 12> GIT_READ_SUBCOMMANDS = {
    "log",    "tag",    "diff",     "show",     "blame",    "status",
    "branch", "remote", "describe", "ls-files", "shortlog", "rev-parse"};

constexpr std::array<std::string_view, 28> WRITE_COMMANDS = {
    "rm",      "dd",       "tee",      "npm",      "pip",      "gem",       "git",
    "mkfs",    "halt",     "kill",     "brew",     "pnpm",     "yarn",      "pip3",
    "chmod",   "chown",    "cargo",    "nvram",    "reboot",   "unlink",    "killall",
    "csrutil", "diskutil", "shutdown", "truncate", "corepack", "launchctl", "softwareupdate"};

constexpr std::array<std::string_view, 11> NPM_HARMLESS = {
    "ls", "-v", "why", "run", "list", "view", "info", "test", "audit", "outdated", "--version"};
constexpr std::array<std::string_view, 4> PIP_HARMLESS = {"list", "show", "freeze", "--version"};
constexpr std::array<std::string_view, 8> CARGO_HARMLESS = {
    "fmt", "test", "tree", "check", "build", "clippy", "metadata", "--version"};

constexpr std::array<std::string_view, 9> CATASTROPHIC_TARGETS = {
    "", "/*", "~", "$HOME", "/Users", "/System", "/Library", "/Volumes", "/Applications"};

// find actions that delete, run a command or write a file.
constexpr std::array<std::string_view, 9> FIND_WRITING_ACTIONS = {
    "-delete", "-exec", "-execdir", "-ok", "-okdir", "-fprint", "-fprint0", "-fprintf", "-fls"};

// curl options that upload, send data, write a file or read a config that may do so.
constexpr std::array<std::string_view, 22> CURL_WRITING_LONG = {
    "--upload-file",     "--json",        "--form",       "--form-string",
    "--alt-svc",         "--output",      "--output-dir", "--remote-name",
    "--remote-name-all", "--dump-header", "--cookie-jar", "--trace",
    "--trace-ascii",     "--stderr",      "--libcurl",    "--config",
    "--etag-save",       "--hsts",        "--data",       "--data-ascii",
    "--data-binary",     "--data-raw"};
constexpr std::string_view CURL_WRITING_SHORT = "TdFoODcK";

// Shells whose -c runs a command text, and the keywords and group marks that may stand
// before a command word.
constexpr std::array<std::string_view, 4> C_SHELLS = {"bash", "sh", "dash", "zsh"};
constexpr std::array<std::string_view, 10> LEADING_KEYWORDS = {
    "!", "{", "}", "then", "do", "else", "elif", "if", "while", "until"};

// Nesting of `bash -c`, `eval` and wrappers beyond this is judged the unsafe way.
constexpr int MAX_DEPTH = 16;

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// The text helpers expect valid UTF-8; anything else is decoded lossily first.
std::string valid_text(std::string_view s) {
  return utf8_valid(s) ? std::string(s) : utf8_lossy(s);
}

bool contains(std::string_view s, std::string_view needle) {
  return s.find(needle) != std::string_view::npos;
}
std::string join(const std::vector<std::string>& words, std::size_t from = 0) {
  std::string out;
  for (std::size_t i = from; i < words.size(); ++i) {
    if (i > from) out += ' ';
    out += words[i];
  }
  return out;
}

bool is_assignment(std::string_view w) {
  return w.find('=') != std::string_view::npos && w.front() != '/' && w.front() != '=';
}

std::optional<std::size_t> command_index(const std::vector<std::string>& words) {
  for (std::size_t i = 0; i < words.size(); ++i)
    if (!is_assignment(words[i])) return i;
  return std::nullopt;
}

std::string base_name(std::string_view word) {
  const auto slash = word.rfind('/');
  return std::string(slash == std::string_view::npos ? word : word.substr(slash + 1));
}

// A long option word (text before any '=') that names `opt` itself or an unambiguous-looking
// prefix of it, as GNU getopt_long accepts.
bool long_names(std::string_view word, std::string_view opt) {
  const auto eq = word.find('=');
  const std::string_view name = word.substr(0, eq);
  return name.size() >= 3 && name.substr(0, 2) == "--" && opt.substr(0, name.size()) == name;
}

bool is_short_cluster(std::string_view w) {
  return w.size() >= 2 && w[0] == '-' && w[1] != '-';
}

// ---------------------------------------------------------------------------------------------
// Words as bash sees them: quotes and backslashes removed, '(' and ')' dropped, operators
// (runs of < > & | ;) as tokens of their own.

struct Token {
  std::string text;
  bool op = false;
};

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

int digit_value(char c, int base) {
  int v = -1;
  if (c >= '0' && c <= '9') v = c - '0';
  if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
  if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
  return v < base ? v : -1;
}

// The text of a $'...' word from just after its opening quote, with every escape bash knows
// decoded (so a name spelled \x2e or \143 is judged as what the command receives); i ends
// after the closing quote.
std::string ansi_c_text(std::string_view s, std::size_t& i) {
  std::string out;
  auto number = [&](int base, int max_digits) {
    std::uint32_t v = 0;
    int n = 0;
    while (n < max_digits && i < s.size() && digit_value(s[i], base) >= 0) {
      v = v * static_cast<std::uint32_t>(base) +
          static_cast<std::uint32_t>(digit_value(s[i], base));
      ++i;
      ++n;
    }
    return std::make_pair(v, n);
  };
  while (i < s.size() && s[i] != '\'') {
    if (s[i] != '\\' || i + 1 >= s.size()) {
      out += s[i++];
      continue;
    }
    const char e = s[i + 1];
    i += 2;
    switch (e) {
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'e':
      case 'E': out += '\x1b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'v': out += '\v'; break;
      case 'c':
        if (i < s.size()) out += static_cast<char>(s[i++] & 0x1f);
        break;
      case 'x': {
        const auto [v, n] = number(16, 2);
        out += n > 0 ? std::string(1, static_cast<char>(v)) : std::string("\\x");
        break;
      }
      case 'u':
      case 'U': {
        const auto [v, n] = number(16, e == 'u' ? 4 : 8);
        if (n == 0) {
          out += '\\';
          out += e;
        } else {
          out += utf8_encode(v <= 0x10FFFF ? static_cast<char32_t>(v) : U'\uFFFD');
        }
        break;
      }
      default:
        if (e >= '0' && e <= '7') {
          --i;
          const auto [v, n] = number(8, 3);
          (void)n;
          out += static_cast<char>(v & 0xff);
        } else {
          out += e;  // \\, \', \" and \? stand for themselves; bash keeps others whole
          if (e != '\\' && e != '\'' && e != '"' && e != '?') out.insert(out.size() - 1, 1, '\\');
        }
    }
  }
  if (i < s.size()) ++i;
  // bash ends the text at a NUL.
  if (const auto nul = out.find('\0'); nul != std::string::npos) out.resize(nul);
  return valid_text(out);
}

std::vector<Token> tokenize(std::string_view s) {
  std::vector<Token> out;
  std::string cur;
  bool have = false;    // a word has started (an empty quoted word counts)
  bool quoted = false;  // the word holds a quoted part
  auto flush = [&] {
    if (have) out.push_back({cur, false});
    cur.clear();
    have = quoted = false;
  };
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      std::size_t j = i;
      const char32_t cp = utf8_next(s, j);
      if (is_white_space(cp)) {
        flush();
      } else {
        cur.append(s.substr(i, j - i));
        have = true;
      }
      i = j;
      continue;
    }
    if (is_white_space(c)) {
      flush();
      ++i;
      continue;
    }
    switch (c) {
      case '\\': {
        if (i + 1 >= s.size()) {
          cur += '\\';
          have = true;
          ++i;
        } else if (s[i + 1] == '\n') {
          i += 2;  // line continuation
        } else {
          std::size_t j = i + 1;
          utf8_next(s, j);
          cur.append(s.substr(i + 1, j - i - 1));
          have = quoted = true;
          i = j;
        }
        continue;
      }
      case '\'': {
        std::size_t e = s.find('\'', i + 1);
        if (e == std::string_view::npos) e = s.size();
        cur.append(s.substr(i + 1, e - i - 1));
        have = quoted = true;
        i = e < s.size() ? e + 1 : e;
        continue;
      }
      case '"': {
        ++i;
        while (i < s.size() && s[i] != '"') {
          if (s[i] == '\\' && i + 1 < s.size() && std::strchr("$`\"\\\n", s[i + 1]) != nullptr) {
            if (s[i + 1] != '\n') cur += s[i + 1];
            i += 2;
            continue;
          }
          cur += s[i++];
        }
        if (i < s.size()) ++i;
        have = quoted = true;
        continue;
      }
      case '$': {
        if (i + 1 < s.size() && s[i + 1] == '\'') {
          i += 2;
          cur += ansi_c_text(s, i);
          have = quoted = true;
          continue;
        }
        if (i + 1 < s.size() && s[i + 1] == '"') {
          ++i;  // $"..." is a double-quoted text
          continue;
        }
        cur += '$';
        have = true;
        ++i;
        continue;
      }
      case '(':
      case ')':
        flush();
        ++i;
        continue;
      case '<':
      case '>':
      case '&':
      case '|':
      case ';': {
        // Digits glued to a redirection are its file descriptor, not a word.
        if ((c == '<' || c == '>') && have && !quoted && all_digits(cur)) {
          cur.clear();
          have = false;
        }
        flush();
        std::size_t j = i;
        while (j < s.size() && std::strchr("<>&|;", s[j]) != nullptr) ++j;
        out.push_back({std::string(s.substr(i, j - i)), true});
        i = j;
        continue;
      }
      default:
        cur += static_cast<char>(c);
        have = true;
        ++i;
    }
  }
  flush();
  return out;
}

bool is_redirection(const Token& t) {
  return t.op && (contains(t.text, "<") || contains(t.text, ">"));
}

struct Redirect {
  std::string op;
  std::string target;
};

// The words of a simple command, with redirections (operator and target) set aside into
// `redirects`.
std::vector<std::string> command_words(const std::vector<Token>& toks,
                                       std::vector<Redirect>* redirects = nullptr) {
  std::vector<std::string> words;
  for (std::size_t i = 0; i < toks.size(); ++i) {
    if (toks[i].op) {
      if (is_redirection(toks[i]) && i + 1 < toks.size() && !toks[i + 1].op) {
        if (redirects != nullptr) redirects->push_back({toks[i].text, toks[i + 1].text});
        ++i;
      }
      continue;
    }
    words.push_back(toks[i].text);
  }
  return words;
}

// An output redirection that writes a file: not a duplication of a descriptor (2>&1, >&-)
// and not to /dev/null.
bool writes_a_file(const Redirect& r) {
  if (!contains(r.op, ">")) return false;
  if (contains(r.op, "&") && r.op.back() == '&' && (all_digits(r.target) || r.target == "-"))
    return false;
  if (r.op.back() == '&' && r.op.front() == '<') return false;
  return r.target != "/dev/null";
}

constexpr std::array<std::string_view, 11> BLOCK_DEVICE_PREFIXES = {
    "/dev/sd",   "/dev/hd",      "/dev/vd",  "/dev/xvd", "/dev/nvme", "/dev/mmcblk",
    "/dev/disk", "/dev/mapper/", "/dev/dm-", "/dev/md",  "/dev/loop"};

bool is_block_device(std::string_view path) {
  return std::any_of(BLOCK_DEVICE_PREFIXES.begin(), BLOCK_DEVICE_PREFIXES.end(),
                     [&](std::string_view p) { return path.substr(0, p.size()) == p; });
}

// ---------------------------------------------------------------------------------------------
// Options of the wrappers, parsed as getopt does for them (options first, then the command).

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

ParsedOpts parse_opts(const std::vector<std::string>& words, std::size_t k, const OptSpec& rules,
                      bool dash_alone_is_option = false) {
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
const OptSpec SUDO_OPTS{"ugCDhprtTU",
                        "",
                        {"--user", "--group", "--close-from", "--chdir", "--host", "--prompt",
                         "--role", "--type", "--command-timeout", "--other-user"},
                        {"--preserve-env", "--login", "--shell", "--non-interactive",
                         "--background", "--stdin", "--set-home", "--edit"}};
const OptSpec TIME_OPTS{
    "of", "", {"--output", "--format"}, {"--append", "--portability", "--quiet", "--verbose"}};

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

// Variables through which a reading command loads code, runs a program or writes a file.
bool is_risky_assignment(std::string_view w) {
  const auto eq = w.find('=');
  if (eq == std::string_view::npos || eq == 0) return false;
  const std::string_view n = w.substr(0, eq);
  auto ends = [&](std::string_view t) {
    return n.size() >= t.size() && n.substr(n.size() - t.size()) == t;
  };
  return n.substr(0, 3) == "LD_" || n.substr(0, 4) == "GIT_" || n == "RIPGREP_CONFIG_PATH" ||
         n == "SSLKEYLOGFILE" || n == "CURL_HOME" || n == "PATH" || ends("EDITOR") ||
         ends("_COMMAND");
}

void strip_leading_keywords(std::vector<std::string>& words) {
  std::size_t n = 0;
  while (n < words.size() && one_of(LEADING_KEYWORDS, words[n])) ++n;
  words.erase(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(n));
}

Resolved resolve_words(std::vector<std::string> words, std::string text) {
  Resolved r;
  // What a wrapper learnt about itself stays with whatever it runs.
  auto result = [&r](Kind kind, std::string nested_text) {
    Resolved n;
    n.kind = kind;
    n.text = std::move(nested_text);
    n.writes_file = r.writes_file;
    n.inner = r.inner;
    n.args_from_input = r.args_from_input;
    n.risky_env = r.risky_env;
    return n;
  };
  for (int hop = 0; hop < MAX_DEPTH; ++hop) {
    strip_leading_keywords(words);
    const auto ci = command_index(words);
    if (!ci) break;
    for (std::size_t i = 0; i < *ci; ++i)
      if (is_risky_assignment(words[i])) r.risky_env = true;
    const std::string name = base_name(words[*ci]);
    std::size_t rest = 0;
    if (name == "env") {
      const ParsedOpts p = parse_opts(words, *ci + 1, ENV_OPTS, true);
      const std::string* split = p.value("-S");
      if (split == nullptr) split = p.value("--split-string");
      if (split != nullptr) {
        // env -S splits its text into the command and its arguments.
        return result(Kind::Nested, *split + " " + join(words, p.next));
      }
      rest = p.next;
      while (rest < words.size() && words[rest].find('=') != std::string::npos)
        if (is_risky_assignment(words[rest++])) r.risky_env = true;
    } else if (name == "nice") {
      rest = parse_opts(words, *ci + 1, NICE_OPTS).next;
    } else if (name == "timeout") {
      rest = parse_opts(words, *ci + 1, TIMEOUT_OPTS).next + 1;  // the DURATION
    } else if (name == "xargs") {
      rest = parse_opts(words, *ci + 1, XARGS_OPTS).next;
      r.args_from_input = true;
    } else if (name == "ionice") {
      const ParsedOpts p = parse_opts(words, *ci + 1, IONICE_OPTS);
      // With -p, -P or -u it changes running processes and starts nothing.
      if (p.has("-p") || p.has("-P") || p.has("-u") || p.has("--pid") || p.has("--pgid") ||
          p.has("--uid"))
        break;
      rest = p.next;
    } else if (name == "flock") {
      const ParsedOpts p = parse_opts(words, *ci + 1, FLOCK_OPTS);
      const std::string* text = p.value("-c");
      if (text == nullptr) text = p.value("--command");
      std::size_t k = p.next + 1;  // after the lock file
      if (text == nullptr && k + 1 < words.size() && (words[k] == "-c" || words[k] == "--command"))
        text = &words[k + 1];
      if (text != nullptr) return result(Kind::Nested, *text);
      rest = k;
    } else if (name == "chroot") {
      rest = parse_opts(words, *ci + 1, CHROOT_OPTS).next + 1;  // the new root
    } else if (name == "busybox") {
      if (*ci + 1 < words.size() && !words[*ci + 1].empty() && words[*ci + 1][0] == '-') break;
      rest = *ci + 1;
    } else if (name == "builtin") {
      rest = *ci + 1;
    } else if (name == "stdbuf") {
      rest = parse_opts(words, *ci + 1, STDBUF_OPTS).next;
    } else if (name == "setsid") {
      rest = parse_opts(words, *ci + 1, SETSID_OPTS).next;
    } else if (name == "nohup") {
      rest = parse_opts(words, *ci + 1, NOHUP_OPTS).next;
    } else if (name == "exec") {
      rest = parse_opts(words, *ci + 1, EXEC_OPTS).next;
    } else if (name == "command") {
      const ParsedOpts p = parse_opts(words, *ci + 1, COMMAND_OPTS);
      if (p.has("-v") || p.has("-V")) return result(Kind::Lookup, "");
      rest = p.next;
    } else if (name == "time") {
      const ParsedOpts p = parse_opts(words, *ci + 1, TIME_OPTS);
      if (p.has("-o") || p.has("--output")) r.writes_file = true;
      rest = p.next;
    } else if (one_of(C_SHELLS, name)) {
      std::size_t k = *ci + 1;
      bool has_c = false;
      while (k < words.size()) {
        const std::string& w = words[k];
        if (w == "--" || w == "-") {
          ++k;
          break;
        }
        if (w.size() < 2 || (w[0] != '-' && w[0] != '+')) break;
        if (w.rfind("--", 0) == 0) {
          k += (w == "--rcfile" || w == "--init-file") ? 2 : 1;
          continue;
        }
        bool takes_value = false;
        for (std::size_t j = 1; j < w.size(); ++j) {
          if (w[j] == 'c') has_c = true;
          if (w[j] == 'o' || w[j] == 'O') takes_value = true;
        }
        k += takes_value ? 2 : 1;
      }
      if (has_c && k < words.size()) return result(Kind::Nested, words[k]);
      break;
    } else if (name == "eval") {
      if (*ci + 1 < words.size()) return result(Kind::Nested, join(words, *ci + 1));
      break;
    } else {
      break;
    }
    if (rest >= words.size()) break;  // the wrapper alone: judged as itself
    words.erase(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(rest));
    text = join(words);
    r.inner = true;
    if (hop + 1 == MAX_DEPTH) return result(Kind::Opaque, "");
  }
  r.words = std::move(words);
  r.text = std::move(text);
  return r;
}

Resolved resolve_segment(std::string_view segment) {
  std::vector<Redirect> redirects;
  std::vector<std::string> words = command_words(tokenize(segment), &redirects);
  std::string text = std::string(segment) + "\n" + join(words);
  Resolved r = resolve_words(std::move(words), std::move(text));
  r.redirects = std::move(redirects);
  return r;
}

std::string second_word(const std::vector<std::string>& words) {
  return words.size() >= 2 ? words[1] : std::string();
}

std::string plain_name(const Resolved& r) {
  const auto ci = command_index(r.words);
  return ci ? base_name(r.words[*ci]) : std::string();
}

// Options of readers that make them write, delete or run something.
bool writes_through_options(const Resolved& r) {
  const auto ci = command_index(r.words);
  if (!ci) return false;
  const std::string name = base_name(r.words[*ci]);
  const std::vector<std::string> args(r.words.begin() + static_cast<std::ptrdiff_t>(*ci) + 1,
                                      r.words.end());
  auto any = [&](auto pred) { return std::any_of(args.begin(), args.end(), pred); };

  if (name == "find")
    return any([](const std::string& a) { return one_of(FIND_WRITING_ACTIONS, a); });

  if (name == "sort") {
    for (const auto& a : args) {
      if (long_names(a, "--output") || long_names(a, "--compress-program")) return true;
      if (!is_short_cluster(a)) continue;
      for (std::size_t j = 1; j < a.size(); ++j) {
        if (a[j] == 'o') return true;
        if (std::strchr("ktST", a[j]) != nullptr) break;  // the rest is that option's value
      }
    }
    return false;
  }

  if (name == "uniq") {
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

  if (name == "curl") {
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

  if (name == "rg")
    return any([](const std::string& a) { return a == "--pre" || a.rfind("--pre=", 0) == 0; });

  if (name == "git") {
    if (any([](const std::string& a) { return long_names(a, "--output"); })) return true;
    if (args.empty()) return false;
    const std::string& sub = args[0];
    const std::vector<std::string> sub_args(args.begin() + 1, args.end());
    auto flagged = [&](std::string_view shorts, std::initializer_list<std::string_view> longs) {
      for (const auto& a : sub_args) {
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
    };
    if (sub == "branch")
      return flagged("dDmMcCfu", {"--delete", "--move", "--copy", "--force", "--set-upstream-to",
                                  "--unset-upstream", "--edit-description"});
    if (sub == "tag") return flagged("df", {"--delete", "--force"});
    if (sub == "remote") {
      for (const auto& a : sub_args) {
        if (!a.empty() && a[0] == '-') continue;
        static constexpr std::array<std::string_view, 9> CHANGING = {
            "add",      "remove", "rm",     "rename",      "set-url",
            "set-head", "prune",  "update", "set-branches"};
        return one_of(CHANGING, a);
      }
    }
    return false;
  }

  if (name == "date") {
    for (const auto& a : args) {
      if (long_names(a, "--set")) return true;
      if (!is_short_cluster(a)) continue;
      for (std::size_t j = 1; j < a.size(); ++j) {
        if (a[j] == 's') return true;
        if (std::strchr("dfrI", a[j]) != nullptr) break;  // the rest is that option's value
      }
    }
    return false;
  }

  if (name == "hostname")
    return any([](const std::string& a) {
      return a.empty() || a[0] != '-' || long_names(a, "--file") ||
             (is_short_cluster(a) && a.find('F') != std::string::npos);
    });

  if (name == "file")
    return any([](const std::string& a) {
      return long_names(a, "--compile") ||
             (is_short_cluster(a) && a.find('C') != std::string::npos);
    });

  // bash's printf -v assigns the result to a variable, evaluating array subscripts.
  if (name == "printf") return !args.empty() && args[0].rfind("-v", 0) == 0;

  return false;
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

bool read_only_impl(std::string_view command, int depth);
bool may_write_impl(std::string_view command, int depth);
bool destructive_impl(std::string_view segment, int depth);
bool catastrophic_impl(std::string_view command, int depth);

// Readers whose options never write or run anything, so they stay readers with whatever
// arguments xargs reads from standard input.
bool reads_with_any_arguments(std::string_view name) {
  static constexpr std::array<std::string_view, 10> OPTION_WRITERS = {
      "env", "find", "sort", "uniq", "date", "hostname", "file", "printf", "rg", "top"};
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
  const std::string name = plain_name(r);
  bool pass = false;
  if (one_of(READ_ONLY_COMMANDS, name)) {
    pass = true;
  } else if (name == "curl") {
    pass = !contains(r.text, "-o") && !contains(r.text, "-O") && !contains(r.text, "--output");
  } else if (name == "git") {
    pass = one_of(GIT_READ_SUBCOMMANDS, second_word(r.words));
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
  // $[...] and ${x@P} evaluate text that may hold command substitutions.
  for (const std::string_view bad : {"$(", "`", "<(", ">(", "sudo", ">", "$[", "@P}"})
    if (contains(t, bad)) return false;
  for (const auto& seg : split_command_segments(t))
    if (!read_only_resolved(resolve_segment(seg), depth)) return false;
  return true;
}

bool harmless_second_word(std::string_view name, std::string_view second) {
  if (name == "git") return one_of(GIT_READ_SUBCOMMANDS, second);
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
  const std::string name = plain_name(r);
  if (one_of(WRITE_COMMANDS, name) && !harmless_second_word(name, second_word(r.words)))
    return true;
  return writes_through_options(r);
}

bool may_write_impl(std::string_view command, int depth) {
  if (depth > MAX_DEPTH) return true;
  const std::string_view t = trim(command);
  for (const std::string_view bad : {"$(", "`", "<(", ">(", "sudo", " > ", ">>"})
    if (contains(t, bad)) return true;
  for (const auto& seg : split_command_segments(t))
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

constexpr std::array<std::string_view, 11> LINUX_SYSTEM_FOLDERS = {
    "/home", "/usr", "/etc", "/var", "/boot", "/opt", "/srv", "/root", "/bin", "/lib", "/sbin"};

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

void collect_simple(std::string_view command, int depth,
                    std::vector<std::vector<std::string>>& out) {
  if (depth > MAX_DEPTH) return;
  for (const auto& seg : split_command_segments(command)) {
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

std::vector<std::vector<std::string>> simple_commands(std::string_view command) {
  std::vector<std::vector<std::string>> out;
  collect_simple(valid_text(command), 0, out);
  return out;
}

std::vector<std::string> split_command_segments(std::string_view command) {
  const std::string valid = valid_text(command);
  const std::string t = replace_all(replace_all(valid, "&&", ";"), "||", ";");
  std::vector<std::string> out;
  std::string cur;
  auto flush = [&] {
    const std::string_view piece = trim(cur);
    if (!piece.empty()) out.emplace_back(piece);
    cur.clear();
  };
  auto is_separator = [](char c) { return c == ';' || c == '|' || c == '\n'; };
  enum class Quote { None, Single, Double, AnsiC } quote = Quote::None;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    if (c == ';' || c == '\n') {
      flush();
      continue;
    }
    if (c == '|' && !(i > 0 && t[i - 1] == '>')) {  // ">|" is a redirection
      flush();
      if (i + 1 < t.size() && t[i + 1] == '&') ++i;  // "|&" pipes standard error too
      continue;
    }
    // Quotes are tracked only to tell a background '&' from a quoted one.
    const bool escape = c == '\\' && i + 1 < t.size() && !is_separator(t[i + 1]);
    switch (quote) {
      case Quote::Single:
        if (c == '\'') quote = Quote::None;
        cur += c;
        continue;
      case Quote::AnsiC:
      case Quote::Double:
        if (escape) {
          cur += c;
          cur += t[++i];
          continue;
        }
        if ((quote == Quote::Double && c == '"') || (quote == Quote::AnsiC && c == '\''))
          quote = Quote::None;
        cur += c;
        continue;
      case Quote::None: break;
    }
    if (escape) {
      cur += c;
      cur += t[++i];
      continue;
    }
    if (c == '$' && i + 1 < t.size() && t[i + 1] == '\'') {
      quote = Quote::AnsiC;
      cur += "$'";
      ++i;
      continue;
    }
    if (c == '\'') quote = Quote::Single;
    if (c == '"') quote = Quote::Double;
    if (c == '&') {
      const char prev = i > 0 ? t[i - 1] : '\0';
      const char next = i + 1 < t.size() ? t[i + 1] : '\0';
      if (prev != '>' && prev != '<' && next != '>') {
        flush();
        continue;
      }
    }
    cur += c;
  }
  flush();
  return out;
}

std::vector<std::string> shell_words(std::string_view segment) {
  std::vector<std::string> out;
  const std::string valid = valid_text(segment);
  for (const auto w : split_white(valid)) out.emplace_back(w);
  return out;
}

std::string command_name(const std::vector<std::string>& words) {
  const auto ci = command_index(words);
  return ci ? base_name(words[*ci]) : std::string();
}

std::vector<std::string> command_line_words(std::string_view command) {
  std::vector<std::string> out;
  for (auto& t : tokenize(valid_text(command)))
    if (!t.op) out.push_back(std::move(t.text));
  return out;
}

bool is_read_only_command(std::string_view command) {
  return read_only_impl(valid_text(command), 0);
}

bool command_may_write(std::string_view command) {
  return may_write_impl(valid_text(command), 0);
}

bool is_destructive_segment(std::string_view segment) {
  return destructive_impl(valid_text(segment), 0);
}

bool is_catastrophic_command(std::string_view command) {
  return catastrophic_impl(valid_text(command), 0);
}

}  // namespace pv
