#pragma once
// JSON conventions of the program.
//
// Writing: free-form values (replies, events, log lines, request bodies) are `Json`, whose
// objects keep their keys in byte order; records written from their declared structure use
// `OrderedJson`. json_dump escapes only '"', '\\' and characters below U+0020 (\b \t \n \f \r,
// else \u00xx in lower-case hex); '/' and non-ASCII characters are written as they are.
//
// Reading the program's own files: `JsonReader`, a strict pull reader. The caller walks the
// record it expects, so it decides what a duplicate key, a null or a missing key means; values
// of keys it does not know are skipped without recursion, so any nesting depth is safe up to
// the reader's depth limit. Any fault latches: every later call fails.

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace pv {

// Deepest nesting of arrays and objects taken from outside (model answers and tool arguments,
// provider and MCP replies, the update manifest, page calls, mcp.json). Deeper values are
// refused where they enter, so the recursive walks of a value (copies, dumps, comparisons)
// never go deeper than this.
inline constexpr std::size_t JSON_MAX_DEPTH = 512;

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Compact form; invalid UTF-8 inside strings is written as U+FFFD.
std::string json_dump(const Json& v);
std::string json_dump(const OrderedJson& v);
// Two-space pretty form, no line break after the last line.
std::string json_pretty(const Json& v);
std::string json_pretty(const OrderedJson& v);

// One JSON string literal of a text, quotes included.
std::string json_quote(std::string_view s);

// Reads the escape whose backslash stands just before s[i] (\" \\ \/ \b \f \n \r \t, \uXXXX, a
// surrogate pair as two): appends what it stands for to out and moves i past it. False for a cut
// or unknown escape and for a lone surrogate.
bool json_read_escape(std::string_view s, std::size_t& i, std::string& out);

// Parse of a free-form value from outside (a reply body, a tool's arguments): standard JSON
// nested at most JSON_MAX_DEPTH deep. A lone surrogate escape reads as U+FFFD, as invalid
// UTF-8 does elsewhere (a JavaScript peer writes one when it cuts a string inside an emoji).
// The error is a short English description of the fault.
Result<Json> json_parse_outside(std::string_view text);
// The same, giving a discarded value (is_discarded()) on any fault.
Json json_parse_lenient(std::string_view text);

// How many items a JSON text would make as a tree, roughly: its arrays and objects and the
// commas between their elements and members (outside strings). One pass, nothing allocated;
// counting stops once past `limit`. Callers refuse a text whose tree would outgrow its size
// many times over (a line of a million empty objects) before they parse it.
std::size_t json_item_count(std::string_view text, std::size_t limit);

class JsonReader {
 public:
  enum class Kind { Object, Array, String, Number, True, False, Null, End, Invalid };

  // max_depth counts arrays and objects, the outermost one included.
  explicit JsonReader(std::string_view text,
                      std::size_t max_depth = std::numeric_limits<std::size_t>::max());

  // The kind of the next value, after white space (space, tab, LF, CR). Consumes nothing.
  Kind peek();

  // Objects: begin_object consumes '{'; then next_key gives each key (unescaped) with its
  // ':' consumed, and returns false at the closing '}' (consumed) or on a fault.
  bool begin_object();
  bool next_key(std::string& key);

  // Arrays: begin_array consumes '['; next_element returns true when an element follows
  // (its comma consumed) and false at the closing ']' (consumed) or on a fault.
  bool begin_array();
  bool next_element();

  bool read_string(std::string& out);
  bool read_bool(bool& out);
  bool read_null();
  bool read_int(std::int64_t& out);    // an integer literal in range
  bool read_uint(std::uint64_t& out);  // a non-negative integer literal in range
  // Any value into a free-form Json (iterative, bounded by the depth limit).
  bool read_value(Json& out);
  // Skips one value of any kind (iterative, bounded by the depth limit).
  bool skip_value();

  // True when only white space is left and no fault happened.
  bool finish();

  bool failed() const { return failed_; }
  bool ok() const { return !failed_; }
  // Marks the document invalid (for faults that the caller finds, such as a duplicate key).
  bool fail() {
    failed_ = true;
    return false;
  }

 private:
  struct Frame {
    bool is_object;
    bool first;
  };
  void skip_ws();
  bool expect(char c);
  bool parse_string_into(std::string& out);
  bool skip_string();
  bool scan_string(std::string* out);
  bool scan_number(std::string_view& lit, bool& is_int);
  bool open(bool is_object);

  std::string_view s_;
  std::size_t i_ = 0;
  std::size_t max_depth_;
  std::vector<Frame> stack_;
  bool failed_ = false;
};

// Reads a JSON string list ([] of strings; null or another value is a fault).
bool read_string_list(JsonReader& r, std::vector<std::string>& out);

}  // namespace pv
