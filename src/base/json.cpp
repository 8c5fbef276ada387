#include "base/json.hpp"

#include <charconv>
#include <cstring>

#include "base/utf8.hpp"

namespace pv {

std::string json_dump(const Json& v) {
  return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}
std::string json_dump(const OrderedJson& v) {
  return v.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}
std::string json_pretty(const Json& v) {
  return v.dump(2, ' ', false, Json::error_handler_t::replace);
}
std::string json_pretty(const OrderedJson& v) {
  return v.dump(2, ' ', false, OrderedJson::error_handler_t::replace);
}

std::string json_quote(std::string_view s) {
  return json_dump(Json(std::string(s)));
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a \uXXXX escape whose backslash is at i, or -1.
long escape_unit(std::string_view s, std::size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  long v = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    const int h = hex_value(s[k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

constexpr std::string_view TOO_DEEP = "nesting deeper than 512 levels";
static_assert(JSON_MAX_DEPTH == 512, "TOO_DEEP names the limit");

// One pass before the parser: refuses nesting deeper than the limit (the parser itself would
// build such a value, and walking it later overflows the stack) and notes the offsets of lone
// surrogate escapes. Brackets inside strings do not count; for a text that is not JSON the
// outcome does not matter, as the parser refuses it anyway.
bool prescan(std::string_view s, std::vector<std::size_t>& lone) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (!in_string) {
      if (c == '"') {
        in_string = true;
      } else if (c == '[' || c == '{') {
        if (++depth > JSON_MAX_DEPTH) return false;
      } else if ((c == ']' || c == '}') && depth > 0) {
        --depth;
      }
      continue;
    }
    if (c == '"') {
      in_string = false;
    } else if (c == '\\') {
      const long unit = escape_unit(s, i);
      if (unit < 0xD800 || unit > 0xDFFF) {
        ++i;  // the escaped character (or the 'u' of an ordinary escape)
        continue;
      }
      if (unit <= 0xDBFF) {
        const long low = escape_unit(s, i + 6);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          i += 11;  // a whole pair
          continue;
        }
      }
      lone.push_back(i);
      i += 5;
    }
  }
  return true;
}

template <class Parse>
Result<Json> parse_outside(std::string_view text, Parse&& parse) {
  std::vector<std::size_t> lone;
  if (!prescan(text, lone)) return fail(std::string(TOO_DEEP));
  if (lone.empty()) return parse(text);
  std::string fixed(text);
  for (const std::size_t at : lone) fixed.replace(at + 2, 4, "fffd");
  return parse(std::string_view(fixed));
}

}  // namespace

Result<Json> json_parse_outside(std::string_view text) {
  return parse_outside(text, [](std::string_view t) -> Result<Json> {
    try {
      return Json::parse(t.begin(), t.end());
    } catch (const Json::exception& e) {
      return fail(e.what());
    }
  });
}

Json json_parse_lenient(std::string_view text) {
  Result<Json> v = parse_outside(text, [](std::string_view t) -> Result<Json> {
    return Json::parse(t.begin(), t.end(), nullptr, /*allow_exceptions=*/false);
  });
  if (!v) return Json(Json::value_t::discarded);
  return std::move(v).value();
}

std::size_t json_item_count(std::string_view s, std::size_t limit) {
  std::size_t items = 0;
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    const char c = s[i++];
    if (c == '"') {
      while (i < n) {
        const char d = s[i++];
        if (d == '\\') {
          ++i;
        } else if (d == '"') {
          break;
        }
      }
    } else if (c == ',' || c == '{' || c == '[') {
      if (++items > limit) return items;
    }
  }
  return items;
}

JsonReader::JsonReader(std::string_view text, std::size_t max_depth)
    : s_(text), max_depth_(max_depth) {
  if (!utf8_valid(text)) failed_ = true;
}

void JsonReader::skip_ws() {
  while (i_ < s_.size()) {
    const char c = s_[i_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
    ++i_;
  }
}

bool JsonReader::expect(char c) {
  skip_ws();
  if (i_ < s_.size() && s_[i_] == c) {
    ++i_;
    return true;
  }
  return fail();
}

JsonReader::Kind JsonReader::peek() {
  if (failed_) return Kind::Invalid;
  skip_ws();
  if (i_ >= s_.size()) return Kind::End;
  switch (s_[i_]) {
    case '{': return Kind::Object;
    case '[': return Kind::Array;
    case '"': return Kind::String;
    case 't': return Kind::True;
    case 'f': return Kind::False;
    case 'n': return Kind::Null;
    default: {
      const char c = s_[i_];
      if (c == '-' || (c >= '0' && c <= '9')) return Kind::Number;
      return Kind::Invalid;
    }
  }
}

bool JsonReader::open(bool is_object) {
  if (failed_) return false;
  if (!expect(is_object ? '{' : '[')) return false;
  if (stack_.size() + 1 > max_depth_) return fail();
  stack_.push_back({is_object, true});
  return true;
}

bool JsonReader::begin_object() {
  return open(true);
}
bool JsonReader::begin_array() {
  return open(false);
}

bool JsonReader::next_key(std::string& key) {
  if (failed_ || stack_.empty() || !stack_.back().is_object) return fail();
  skip_ws();
  if (i_ < s_.size() && s_[i_] == '}') {
    ++i_;
    stack_.pop_back();
    return false;
  }
  Frame& f = stack_.back();
  if (!f.first && !expect(',')) return false;
  f.first = false;
  skip_ws();
  key.clear();
  if (!parse_string_into(key)) return false;
  return expect(':');
}

bool JsonReader::next_element() {
  if (failed_ || stack_.empty() || stack_.back().is_object) return fail();
  skip_ws();
  if (i_ < s_.size() && s_[i_] == ']') {
    ++i_;
    stack_.pop_back();
    return false;
  }
  Frame& f = stack_.back();
  if (!f.first && !expect(',')) return false;
  f.first = false;
  return true;
}

bool json_read_escape(std::string_view s, std::size_t& i, std::string& out) {
  const auto hex4 = [&](char32_t& v) {
    if (i + 4 > s.size()) return false;
    v = 0;
    for (int k = 0; k < 4; ++k) {
      const int h = hex_value(s[i + k]);
      if (h < 0) return false;
      v = v * 16 + static_cast<char32_t>(h);
    }
    i += 4;
    return true;
  };
  if (i >= s.size()) return false;
  switch (s[i++]) {
    case '"': out += '"'; return true;
    case '\\': out += '\\'; return true;
    case '/': out += '/'; return true;
    case 'b': out += '\b'; return true;
    case 'f': out += '\f'; return true;
    case 'n': out += '\n'; return true;
    case 'r': out += '\r'; return true;
    case 't': out += '\t'; return true;
    case 'u': {
      char32_t cp;
      if (!hex4(cp)) return false;
      if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // lone low surrogate
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        char32_t lo;
        if (s.substr(i, 2) != "\\u") return false;
        i += 2;
        if (!hex4(lo) || lo < 0xDC00 || lo > 0xDFFF) return false;
        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
      }
      utf8_append(out, cp);
      return true;
    }
    default: return false;
  }
}

bool JsonReader::parse_string_into(std::string& out) {
  return scan_string(&out);
}

// A skipped string is scanned, not copied: a skipped picture of many megabytes costs one scan.
bool JsonReader::skip_string() {
  return scan_string(nullptr);
}

// Reads a string into *out, or past it when out is null (an escape still has to be valid).
bool JsonReader::scan_string(std::string* out) {
  if (failed_) return false;
  if (i_ >= s_.size() || s_[i_] != '"') return fail();
  ++i_;
  std::string escaped;
  for (;;) {
    std::size_t j = i_;
    while (j < s_.size()) {
      const unsigned char c = static_cast<unsigned char>(s_[j]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++j;
    }
    if (out != nullptr) out->append(s_.data() + i_, j - i_);
    i_ = j;
    if (i_ >= s_.size()) return fail();
    const char c = s_[i_];
    if (c == '"') {
      ++i_;
      return true;
    }
    if (c != '\\') return fail();  // a raw control character
    ++i_;
    escaped.clear();
    if (!json_read_escape(s_, i_, out != nullptr ? *out : escaped)) return fail();
  }
}

bool JsonReader::read_string(std::string& out) {
  if (peek() != Kind::String) return fail();
  out.clear();
  return parse_string_into(out);
}

bool JsonReader::read_bool(bool& out) {
  const Kind k = peek();
  const std::string_view lit = k == Kind::True ? "true" : "false";
  if ((k != Kind::True && k != Kind::False) || s_.substr(i_, lit.size()) != lit) return fail();
  i_ += lit.size();
  out = k == Kind::True;
  return true;
}

bool JsonReader::read_null() {
  if (peek() != Kind::Null || s_.substr(i_, 4) != "null") return fail();
  i_ += 4;
  return true;
}

bool JsonReader::scan_number(std::string_view& lit, bool& is_int) {
  if (peek() != Kind::Number) return fail();
  const std::size_t start = i_;
  std::size_t j = i_;
  const auto digit = [&](std::size_t k) { return k < s_.size() && s_[k] >= '0' && s_[k] <= '9'; };
  if (s_[j] == '-') ++j;
  if (!digit(j)) return fail();
  if (s_[j] == '0') {
    ++j;
  } else {
    while (digit(j)) ++j;
  }
  is_int = true;
  if (j < s_.size() && s_[j] == '.') {
    is_int = false;
    ++j;
    if (!digit(j)) return fail();
    while (digit(j)) ++j;
  }
  if (j < s_.size() && (s_[j] == 'e' || s_[j] == 'E')) {
    is_int = false;
    ++j;
    if (j < s_.size() && (s_[j] == '+' || s_[j] == '-')) ++j;
    if (!digit(j)) return fail();
    while (digit(j)) ++j;
  }
  lit = s_.substr(start, j - start);
  i_ = j;
  return true;
}

bool JsonReader::read_int(std::int64_t& out) {
  std::string_view lit;
  bool is_int;
  if (!scan_number(lit, is_int)) return false;
  if (!is_int) return fail();
  const auto r = std::from_chars(lit.data(), lit.data() + lit.size(), out);
  if (r.ec != std::errc() || r.ptr != lit.data() + lit.size()) return fail();
  return true;
}

bool JsonReader::read_uint(std::uint64_t& out) {
  std::string_view lit;
  bool is_int;
  if (!scan_number(lit, is_int)) return false;
  if (!is_int || lit[0] == '-') return fail();
  const auto r = std::from_chars(lit.data(), lit.data() + lit.size(), out);
  if (r.ec != std::errc() || r.ptr != lit.data() + lit.size()) return fail();
  return true;
}

bool JsonReader::skip_value() {
  const std::size_t base = stack_.size();
  std::string scratch;
  for (;;) {
    switch (peek()) {
      case Kind::Object:
        if (!begin_object()) return false;
        break;
      case Kind::Array:
        if (!begin_array()) return false;
        break;
      case Kind::String:
        if (!skip_string()) return false;
        break;
      case Kind::True:
      case Kind::False: {
        bool b;
        if (!read_bool(b)) return false;
        break;
      }
      case Kind::Null:
        if (!read_null()) return false;
        break;
      case Kind::Number: {
        std::string_view lit;
        bool is_int;
        if (!scan_number(lit, is_int)) return false;
        break;
      }
      default: return fail();
    }
    // Close finished containers until a value is expected again.
    for (;;) {
      if (stack_.size() == base) return true;
      const bool more = stack_.back().is_object ? next_key(scratch) : next_element();
      if (failed_) return false;
      if (more) break;
    }
  }
}

bool JsonReader::read_value(Json& out) {
  const std::size_t base = stack_.size();
  std::vector<Json*> nodes;  // the open containers, innermost last
  std::string key;
  Json* slot = &out;
  for (;;) {
    switch (peek()) {
      case Kind::Object:
        if (!begin_object()) return false;
        *slot = Json::object();
        nodes.push_back(slot);
        break;
      case Kind::Array:
        if (!begin_array()) return false;
        *slot = Json::array();
        nodes.push_back(slot);
        break;
      case Kind::String: {
        std::string s;
        if (!parse_string_into(s)) return false;
        *slot = std::move(s);
        break;
      }
      case Kind::True:
      case Kind::False: {
        bool b;
        if (!read_bool(b)) return false;
        *slot = b;
        break;
      }
      case Kind::Null:
        if (!read_null()) return false;
        *slot = nullptr;
        break;
      case Kind::Number: {
        std::string_view lit;
        bool is_int;
        if (!scan_number(lit, is_int)) return false;
        const char* end = lit.data() + lit.size();
        if (is_int) {
          if (lit[0] == '-') {
            std::int64_t v;
            if (std::from_chars(lit.data(), end, v).ec == std::errc()) {
              *slot = v;
              break;
            }
          } else {
            std::uint64_t v;
            if (std::from_chars(lit.data(), end, v).ec == std::errc()) {
              *slot = v;
              break;
            }
          }
        }
        double d = 0;
        std::from_chars(lit.data(), end, d);
        *slot = d;
        break;
      }
      default: return fail();
    }
    for (;;) {
      if (stack_.size() == base) return true;
      Json& parent = *nodes.back();
      if (stack_.back().is_object) {
        if (next_key(key)) {
          slot = &parent[key];
          break;
        }
      } else if (next_element()) {
        parent.push_back(nullptr);
        slot = &parent.back();
        break;
      }
      if (failed_) return false;
      nodes.pop_back();
    }
  }
}

bool JsonReader::finish() {
  if (failed_) return false;
  skip_ws();
  if (i_ != s_.size() || !stack_.empty()) return fail();
  return true;
}

bool read_string_list(JsonReader& r, std::vector<std::string>& out) {
  out.clear();
  if (!r.begin_array()) return false;
  while (r.next_element()) {
    std::string s;
    if (!r.read_string(s)) return false;
    out.push_back(std::move(s));
  }
  return r.ok();
}

}  // namespace pv
