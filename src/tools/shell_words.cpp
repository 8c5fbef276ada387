#include "tools/shell_classify.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "tools/shell_classify_internal.hpp"

// The words of a command line as bash sees them (quotes, backslashes and $'...' escapes removed,
// operators as tokens of their own) and its split into simple commands.

namespace pv {
namespace shell_detail {

std::string valid_text(std::string_view s) {
  return utf8_valid(s) ? std::string(s) : utf8_lossy(s);
}

std::string join(const std::vector<std::string>& words, std::size_t from) {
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

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

namespace {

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

}  // namespace

namespace {

// One pass over a command line: the word being made, and the tokens made so far.
class Tokenizer {
 public:
  explicit Tokenizer(std::string_view s) : s_(s) {}

  std::vector<Token> run() {
    while (i_ < s_.size()) step();
    flush();
    return std::move(out_);
  }

 private:
  void flush() {
    if (have_) out_.push_back({cur_, false});
    cur_.clear();
    have_ = quoted_ = false;
  }

  void step() {
    const unsigned char c = static_cast<unsigned char>(s_[i_]);
    if (c >= 0x80) {
      non_ascii();
      return;
    }
    if (is_white_space(c)) {
      flush();
      ++i_;
      return;
    }
    switch (c) {
      case '\\': backslash(); return;
      case '\'': single_quoted(); return;
      case '"': double_quoted(); return;
      case '$': dollar(); return;
      case '(':
      case ')':
        flush();
        ++i_;
        return;
      case '<':
      case '>':
      case '&':
      case '|':
      case ';': operators(c); return;
      default:
        cur_ += static_cast<char>(c);
        have_ = true;
        ++i_;
    }
  }

  void non_ascii() {
    std::size_t j = i_;
    const char32_t cp = utf8_next(s_, j);
    if (is_white_space(cp)) {
      flush();
    } else {
      cur_.append(s_.substr(i_, j - i_));
      have_ = true;
    }
    i_ = j;
  }

  void backslash() {
    if (i_ + 1 >= s_.size()) {
      cur_ += '\\';
      have_ = true;
      ++i_;
    } else if (s_[i_ + 1] == '\n') {
      i_ += 2;  // line continuation
    } else {
      std::size_t j = i_ + 1;
      utf8_next(s_, j);
      cur_.append(s_.substr(i_ + 1, j - i_ - 1));
      have_ = quoted_ = true;
      i_ = j;
    }
  }

  void single_quoted() {
    std::size_t e = s_.find('\'', i_ + 1);
    if (e == std::string_view::npos) e = s_.size();
    cur_.append(s_.substr(i_ + 1, e - i_ - 1));
    have_ = quoted_ = true;
    i_ = e < s_.size() ? e + 1 : e;
  }

  void double_quoted() {
    ++i_;
    while (i_ < s_.size() && s_[i_] != '"') {
      if (s_[i_] == '\\' && i_ + 1 < s_.size() && std::strchr("$`\"\\\n", s_[i_ + 1]) != nullptr) {
        if (s_[i_ + 1] != '\n') cur_ += s_[i_ + 1];
        i_ += 2;
        continue;
      }
      cur_ += s_[i_++];
    }
    if (i_ < s_.size()) ++i_;
    have_ = quoted_ = true;
  }

  void dollar() {
    if (i_ + 1 < s_.size() && s_[i_ + 1] == '\'') {
      i_ += 2;
      cur_ += ansi_c_text(s_, i_);
      have_ = quoted_ = true;
      return;
    }
    if (i_ + 1 < s_.size() && s_[i_ + 1] == '"') {
      ++i_;  // $"..." is a double-quoted text
      return;
    }
    cur_ += '$';
    have_ = true;
    ++i_;
  }

  // A run of < > & | ; as one token.
  void operators(unsigned char c) {
    // Digits glued to a redirection are its file descriptor, not a word.
    if ((c == '<' || c == '>') && have_ && !quoted_ && all_digits(cur_)) {
      cur_.clear();
      have_ = false;
    }
    flush();
    std::size_t j = i_;
    while (j < s_.size() && std::strchr("<>&|;", s_[j]) != nullptr) ++j;
    out_.push_back({std::string(s_.substr(i_, j - i_)), true});
    i_ = j;
  }

  std::string_view s_;
  std::size_t i_ = 0;
  std::vector<Token> out_;
  std::string cur_;
  bool have_ = false;    // a word has started (an empty quoted word counts)
  bool quoted_ = false;  // the word holds a quoted part
};

}  // namespace

std::vector<Token> tokenize(std::string_view s) {
  return Tokenizer(s).run();
}

namespace {

bool is_redirection(const Token& t) {
  return t.op && (contains(t.text, "<") || contains(t.text, ">"));
}

}  // namespace

std::vector<std::string> command_words(const std::vector<Token>& toks,
                                       std::vector<Redirect>* redirects) {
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

namespace {

std::size_t group_end(std::string_view s, std::size_t i);

// From just after an opening '"': just after the closing one (s.size() when none), stepping
// over the substitutions inside.
std::size_t double_quote_end(std::string_view s, std::size_t i) {
  while (i < s.size() && s[i] != '"') {
    if (s[i] == '\\') {
      i += 2;
    } else if (s[i] == '$' && i + 1 < s.size() && s[i + 1] == '(') {
      i = group_end(s, i + 2);
      if (i == std::string_view::npos) return s.size() + 1;
    } else if (s[i] == '`') {
      const std::size_t e = s.find('`', i + 1);
      i = e == std::string_view::npos ? s.size() : e + 1;
    } else {
      ++i;
    }
  }
  return std::min(i + 1, s.size() + 1);
}

// From just after an opening '(': just after its ')' as bash pairs them (quotes, escapes and
// nested groups stepped over), or npos when it does not close.
std::size_t group_end(std::string_view s, std::size_t i) {
  int depth = 1;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '\\') {
      i += 2;
      continue;
    }
    // A quoted part or a backtick substitution runs to its closing mark.
    if (c == '\'' || c == '`') {
      const std::size_t e = s.find(c, i + 1);
      if (e == std::string_view::npos) return std::string_view::npos;
      i = e + 1;
      continue;
    }
    if (c == '"') {
      i = double_quote_end(s, i + 1);
      if (i > s.size()) return std::string_view::npos;
      continue;
    }
    if (c == '(') ++depth;
    if (c == ')' && --depth == 0) return i + 1;
    ++i;
  }
  return std::string_view::npos;
}

// The end of a backtick substitution whose text starts at i (just after its closing '`'),
// and its text with the backslashes that quote '`', '$' and '\\' removed.
std::size_t backtick_end(std::string_view s, std::size_t i, std::string& text) {
  while (i < s.size() && s[i] != '`') {
    if (s[i] == '\\' && i + 1 < s.size() && std::strchr("`$\\", s[i + 1]) != nullptr) ++i;
    text += s[i++];
  }
  return i < s.size() ? i + 1 : std::string_view::npos;
}

}  // namespace

Substitutions take_substitutions(std::string_view line) {
  Substitutions out;
  if (line.find("$(") == std::string_view::npos && line.find("<(") == std::string_view::npos &&
      line.find('`') == std::string_view::npos)
    return out;
  out.outer.reserve(line.size());
  enum class Quote { None, Single, Double, AnsiC } quote = Quote::None;
  std::size_t i = 0;
  while (i < line.size()) {
    const char c = line[i];
    const char next = i + 1 < line.size() ? line[i + 1] : '\0';
    if (quote == Quote::Single || quote == Quote::AnsiC) {
      if (c == '\\' && quote == Quote::AnsiC && i + 1 < line.size()) {
        out.outer.append(line.substr(i, 2));
        i += 2;
        continue;
      }
      if (c == '\'') quote = Quote::None;
      out.outer += c;
      ++i;
      continue;
    }
    if (c == '\\' && i + 1 < line.size()) {
      out.outer.append(line.substr(i, 2));
      i += 2;
      continue;
    }
    const bool command = c == '$' && next == '(' && !(i + 2 < line.size() && line[i + 2] == '(');
    const bool process = quote == Quote::None && c == '<' && next == '(';
    if (command || process) {
      const std::size_t end = group_end(line, i + 2);
      if (end != std::string_view::npos) {
        out.inner.emplace_back(line.substr(i + 2, end - i - 3));
        out.outer += SUBSTITUTED_WORD;
        i = end;
        continue;
      }
    }
    if (c == '`') {
      std::string text;
      const std::size_t end = backtick_end(line, i + 1, text);
      if (end != std::string_view::npos) {
        out.inner.push_back(std::move(text));
        out.outer += SUBSTITUTED_WORD;
        i = end;
        continue;
      }
    }
    if (quote == Quote::None && c == '$' && next == '\'') {
      quote = Quote::AnsiC;
      out.outer += "$'";
      i += 2;
      continue;
    }
    if (c == '"') quote = quote == Quote::Double ? Quote::None : Quote::Double;
    if (c == '\'' && quote == Quote::None) quote = Quote::Single;
    out.outer += c;
    ++i;
  }
  return out;
}

}  // namespace shell_detail

using namespace shell_detail;

std::vector<std::string> split_command_segments(std::string_view command) {
  const std::string t = valid_text(command);
  std::vector<std::string> out;
  std::string cur;
  auto flush = [&] {
    const std::string_view piece = trim(cur);
    if (!piece.empty()) out.emplace_back(piece);
    cur.clear();
  };
  enum class Quote { None, Single, Double, AnsiC } quote = Quote::None;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    const char next = i + 1 < t.size() ? t[i + 1] : '\0';
    // A backslash keeps the next character, also a separator, in the word (find's "\;").
    const bool escape = c == '\\' && i + 1 < t.size() && quote != Quote::Single;
    if (quote != Quote::None) {
      if (escape) {
        cur += c;
        cur += t[++i];
        continue;
      }
      if ((quote == Quote::Single && c == '\'') || (quote == Quote::Double && c == '"') ||
          (quote == Quote::AnsiC && c == '\''))
        quote = Quote::None;
      cur += c;
      continue;
    }
    if (escape) {
      if (next != '\n') {
        cur += c;
        cur += next;
      }
      ++i;
      continue;
    }
    if (c == ';' || c == '\n' || ((c == '&' || c == '|') && next == c)) {
      flush();
      if (c != ';' && c != '\n') ++i;
      continue;
    }
    if (c == '|' && !(i > 0 && t[i - 1] == '>')) {  // ">|" is a redirection
      flush();
      if (next == '&') ++i;  // "|&" pipes standard error too
      continue;
    }
    if (c == '$' && next == '\'') {
      quote = Quote::AnsiC;
      cur += "$'";
      ++i;
      continue;
    }
    if (c == '\'') quote = Quote::Single;
    if (c == '"') quote = Quote::Double;
    if (c == '&') {
      const char prev = i > 0 ? t[i - 1] : '\0';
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

}  // namespace pv
