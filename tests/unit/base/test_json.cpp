/*
 * Tests the JSON layer: json_dump escaping and key order, the strict pull reader JsonReader with
 * its depth limit, and json_parse_outside, which accepts text from other programs, replaces lone
 * surrogate escapes and caps nesting. read_record shows how JsonReader is driven. It calls
 * begin_object, then runs a next_key loop that reads the known keys and skips the rest, then calls
 * finish to reject trailing input.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "base/json.hpp"

using namespace pv;

TEST(JsonDump, EscapesOnlyQuoteBackslashAndControlCharacters) {
  std::string all_controls;
  for (int c = 0; c < 0x20; ++c) all_controls += static_cast<char>(c);
  const std::string expected_controls =
      "\\u0000\\u0001\\u0002\\u0003\\u0004\\u0005\\u0006\\u0007\\b\\t\\n\\u000b\\f\\r\\u000e\\u000f"
      "\\u0010\\u0011\\u0012\\u0013\\u0014\\u0015\\u0016\\u0017\\u0018\\u0019\\u001a\\u001b\\u001c"
      "\\u001d\\u001e\\u001f";
  EXPECT_EQ(json_dump(Json(all_controls)), "\"" + expected_controls + "\"");
  // Slash, DEL (0x7f) and non-ASCII text pass through unescaped; only the quote and the backslash
  // are escaped.
  EXPECT_EQ(json_dump(Json("a/b \"q\" \\ 中文 \x7f")), "\"a/b \\\"q\\\" \\\\ 中文 \x7f\"");
}

TEST(JsonDump, FreeFormKeysInByteOrderRecordsInDeclaredOrder) {
  Json free = {{"type", "x"}, {"Z", 1}, {"a", true}, {"中", nullptr}};
  // Json sorts keys by byte value: uppercase Z (0x5A) comes before a (0x61), and the multi-byte 中
  // comes last since its first byte is above 0x7F.
  EXPECT_EQ(json_dump(free), R"({"Z":1,"a":true,"type":"x","中":null})");
  // OrderedJson keeps insertion order instead, so z stays before a in the two-space-indented
  // output.
  OrderedJson rec;
  rec["z"] = "1";
  rec["a"] = "2";
  EXPECT_EQ(json_pretty(rec), "{\n  \"z\": \"1\",\n  \"a\": \"2\"\n}");
}

// Reads {"s": text, "l": [texts]} strictly: known keys once, s required, l optional.
static bool read_record(std::string_view text, std::string* s_out = nullptr,
                        std::size_t depth = SIZE_MAX) {
  // depth defaults to SIZE_MAX, so only the depth tests set a limit.
  JsonReader r(text, depth);
  // The seen flags turn a repeated known key into a failure, while repeated unknown keys are
  // simply skipped each time.
  bool seen_s = false, seen_l = false;
  std::string key, s;
  std::vector<std::string> l;
  if (!r.begin_object()) return false;
  while (r.next_key(key)) {
    if (key == "s") {
      if (seen_s || !r.read_string(s)) return false;
      seen_s = true;
    } else if (key == "l") {
      if (seen_l || !read_string_list(r, l)) return false;
      seen_l = true;
    } else if (!r.skip_value()) {
      return false;
    }
  }
  // finish rejects anything but white space after the object, which is how trailing values,
  // garbage and comments fail.
  if (!r.finish() || !seen_s) return false;
  if (s_out) *s_out = s;
  return true;
}

TEST(JsonReader, StrictRecordReading) {
  struct Case {
    const char* name;
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"plain", R"({"s":"x"})", true},
      {"white space around tokens and a final line break", " {\t\"s\" : \"x\" , \"l\":[ ]}\r\n",
       true},
      {"unknown keys of any kind skipped", R"({"u":{"a":[1,2.5e3,-0,true,null,{}]},"s":"x","u":7})",
       true},
      {"duplicate unknown key is fine", R"({"u":1,"u":2,"s":"x"})", true},
      {"duplicate known key", R"({"s":"x","s":"y"})", false},
      {"known key spelled with an escape counts as the same key", R"({"s":"x","\u0073":"y"})",
       false},
      {"null where a text is expected", R"({"s":null})", false},
      {"null where a list is expected", R"({"s":"x","l":null})", false},
      {"null inside a list of texts", R"({"s":"x","l":[null]})", false},
      {"missing required key", R"({"l":[]})", false},
      {"byte-order mark", "\xEF\xBB\xBF{\"s\":\"x\"}", false},
      {"trailing second value", R"({"s":"x"}{})", false},
      {"trailing garbage", R"({"s":"x"} x)", false},
      {"trailing comma", R"({"s":"x",})", false},
      {"comment", "{\"s\":\"x\"} //", false},
      {"single quotes", "{'s':'x'}", false},
      {"raw control character in a string", "{\"s\":\"a\tb\"}", false},
      {"invalid escape", R"({"s":"\x"})", false},
      {"lone surrogate escape", R"({"s":"\ud800"})", false},
      {"surrogate pair escape", R"({"s":"\ud83d\ude00"})", true},
      {"invalid UTF-8 anywhere", "{\"s\":\"x\",\"u\":\"\xFF\"}", false},
      {"leading zero number in a skipped value", R"({"s":"x","u":01})", false},
      {"non-breaking space is not JSON white space", "{\"s\":\"x\"}\xC2\xA0", false},
      {"empty text", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(read_record(c.text), c.valid) << c.name;
  std::string s;
  // Every short escape plus a BMP escape and a surrogate pair, decoded into raw UTF-8.
  ASSERT_TRUE(read_record(R"({"s":"a\"\\\/\b\f\n\r\t\u4e2d\ud83d\ude00"})", &s));
  EXPECT_EQ(s, "a\"\\/\b\f\n\r\t中😀");
}

TEST(JsonReader, DepthLimitCountsSkippedValues) {
  const auto nested = [](int levels) {
    // {"s":"x","u": [[...]]} with `levels` containers in all, the outer object included.
    return R"({"s":"x","u":)" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
  };
  // nested(128) opens the object plus 127 arrays, exactly 128 containers, which is the limit; one
  // more fails even though the arrays sit in a skipped value.
  EXPECT_TRUE(read_record(nested(128), nullptr, 128));
  EXPECT_FALSE(read_record(nested(129), nullptr, 128));
}

TEST(JsonReader, DeepSkippedValueNeedsNoRecursion) {
  const int levels = 100000;
  std::string text = R"({"u":)";
  // Each round adds an object and an array, so the skipped value nests 200,000 containers under
  // the outer object, with depth left unlimited.
  for (int i = 0; i < levels; ++i) text += "{\"k\":[";
  for (int i = 0; i < levels; ++i) text += "]}";
  text += R"(,"s":"x"})";
  EXPECT_TRUE(read_record(text));
}

TEST(JsonReader, FreeFormValuesAndNumbers) {
  JsonReader r(R"({"b":[1,-2,3.5,18446744073709551615,"t",{"x":null}],"a":false})");
  Json v;
  ASSERT_TRUE(r.read_value(v));
  ASSERT_TRUE(r.finish());
  // The dump sorts a before b, and 18446744073709551615, the largest uint64, survives the round
  // trip unchanged.
  EXPECT_EQ(json_dump(v), R"({"a":false,"b":[1,-2,3.5,18446744073709551615,"t",{"x":null}]})");

  JsonReader ints("[5,-1,1.5,99999999999999999999]");
  std::uint64_t u;
  std::int64_t i;
  ASSERT_TRUE(ints.begin_array());
  ASSERT_TRUE(ints.next_element());
  EXPECT_TRUE(ints.read_uint(u));
  EXPECT_EQ(u, 5u);
  ASSERT_TRUE(ints.next_element());
  EXPECT_FALSE(ints.read_uint(u));  // negative: the fault latches
  EXPECT_TRUE(ints.failed());
  JsonReader big("99999999999999999999");
  // The value exceeds the int64 range (about 9.2e18), so read_int refuses it.
  EXPECT_FALSE(big.read_int(i));
}

TEST(JsonFromOutside, DepthLimitAndLoneSurrogates) {
  const auto nested = [](std::size_t levels) {
    std::string t;
    // Even i opens an object with key k and odd i opens an array, so levels counts containers; the
    // closing loop walks i back down so each closer matches its opener.
    for (std::size_t i = 0; i < levels; ++i) t += i % 2 ? "[" : "{\"k\":";
    t += "1";
    for (std::size_t i = levels; i-- > 0;) t += i % 2 ? "]" : "}";
    return t;
  };
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    const char* dumped = nullptr;  // the value written back, when checked
  };
  // Lone surrogates become U+FFFD (bytes EF BF BD) wherever they appear, while a proper pair stays
  // one character.
  const Case cases[] = {
      {"lone high surrogate", R"(["a\ud83d"])", true, "[\"a\xEF\xBF\xBD\"]"},
      {"lone low surrogate in a key", R"({"\udc00":1})", true, "{\"\xEF\xBF\xBD\":1}"},
      {"high surrogate before another escape", R"(["\uD83D\n"])", true, "[\"\xEF\xBF\xBD\\n\"]"},
      {"two high surrogates, then a low one", R"(["\ud83d\ud83d\ude00"])", true,
       "[\"\xEF\xBF\xBD😀\"]"},
      {"a pair stays one character", R"(["\ud83d\ude00"])", true, "[\"😀\"]"},
      {"an escaped backslash before u is no escape", R"(["\\ud83d"])", true, R"(["\\ud83d"])"},
      {"brackets inside strings do not nest", "[\"" + std::string(2000, '[') + "\"]", true},
      {"malformed stays refused", R"(["\ud83d)", false},
      {"deepest allowed nesting", nested(JSON_MAX_DEPTH), true},
      {"one level too deep", nested(JSON_MAX_DEPTH + 1), false},
      {"far too deep", nested(100000), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<Json> v = json_parse_outside(c.text);
    // On a mismatch, the dump or the error text is printed.
    EXPECT_EQ(v.ok(), c.ok) << (v.ok() ? json_dump(*v) : v.error());
    // json_parse_lenient must discard exactly the inputs that json_parse_outside refuses.
    EXPECT_EQ(json_parse_lenient(c.text).is_discarded(), !c.ok);
    if (v.ok() && c.dumped) {
      EXPECT_EQ(json_dump(*v), c.dumped);
    }
  }
  // The error text names 512 as the nesting limit.
  EXPECT_EQ(json_parse_outside(nested(100000)).error(), "nesting deeper than 512 levels");
}
