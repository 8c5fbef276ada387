/*
 * Tests the UTF-8 helpers: utf8_lossy replacing invalid bytes with U+FFFD, utf8_valid, utf8_count
 * counting code points, utf8_first and utf8_last cutting by characters, and utf8_next with
 * utf8_encode round-tripping one- to four-byte characters.
 */
#include <gtest/gtest.h>

#include "base/utf8.hpp"

using namespace pv;

TEST(Utf8Lossy, ReplacesEachMaximalSubpartOnce) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  const std::string R = "\xEF\xBF\xBD";
  // A maximal subpart is a prefix of a valid sequence and is replaced once; a lead byte that can
  // start no valid sequence with its next byte (C0, E0 then 80, ED then A0, F4 then 90, F5) is
  // replaced alone, and so is each following continuation.
  const Case cases[] = {
      {"valid text unchanged", "a中文😀", "a中文😀"},
      {"lone continuation byte", "a\x80z", "a" + R + "z"},
      {"truncated 3-byte sequence is one subpart", "a\xE4\xB8z", "a" + R + "z"},
      {"truncated 4-byte sequence at the end", "a\xF0\x9F\x98", "a" + R},
      {"overlong 2-byte form: each byte replaced", "\xC0\xAF", R + R},
      {"overlong 3-byte form: lead alone, then two continuations", "\xE0\x80\xAF", R + R + R},
      {"surrogate encoded in UTF-8", "\xED\xA0\x80", R + R + R},
      {"above U+10FFFF", "\xF4\x90\x80\x80", R + R + R + R},
      {"F5 lead byte", "\xF5z", R + "z"},
      {"truncated sequence followed by valid one", "\xE4\xB8\xE4\xB8\xAD", R + "中"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.in), c.out) << c.name;
    EXPECT_TRUE(utf8_valid(utf8_lossy(c.in))) << c.name;
    // Input counts as valid exactly when lossy decoding leaves it unchanged.
    EXPECT_EQ(utf8_valid(c.in), c.in == c.out) << c.name;
  }
}

TEST(Utf8Count, CountsScalarValuesAndCutsBetweenCharacters) {
  const std::string s = "ab中文😀z";
  EXPECT_EQ(utf8_count(s), 6u);
  EXPECT_EQ(utf8_first(s, 0), "");
  EXPECT_EQ(utf8_first(s, 3), "ab中");
  EXPECT_EQ(utf8_first(s, 99), s);
  EXPECT_EQ(utf8_last(s, 0), "");
  // The last two characters are the four-byte emoji and z.
  EXPECT_EQ(utf8_last(s, 2), "😀z");
  EXPECT_EQ(utf8_last(s, 99), s);
}

TEST(Utf8Next, DecodesAndEncodesEveryLength) {
  for (const char32_t c : {U'A', U'\u00E9', U'\u4E2D', U'\U0001F600', U'\u3000'}) {
    const std::string s = utf8_encode(c);
    std::size_t i = 0;
    EXPECT_EQ(utf8_next(s, i), c);
    // i must land exactly at the end, showing that utf8_next advances past every byte of the
    // character.
    EXPECT_EQ(i, s.size());
  }
}
