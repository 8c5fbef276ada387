#include <gtest/gtest.h>

#include "base/unicode.hpp"
#include "base/utf8.hpp"

using namespace pv;

TEST(ToLower, FullDefaultCaseMapping) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"HeLLo", "hello"},
      {"İ", "i\xCC\x87"},     // dotted capital I: i + combining dot above, longer than input
      {"\xE2\x84\xAA", "k"},  // Kelvin sign
      {"ΟΔΟΣ", "οδος"},       // final sigma in word-final position
      {"ΣΑ Σ", "σα σ"},       // a lone capital sigma is not final
      {"中文ABC", "中文abc"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(to_lower(c.in), c.out) << c.in;
}

TEST(WhiteSpace, TrimAndSplitUseTheUnicodeProperty) {
  const std::string ideographic = "\xE3\x80\x80";  // U+3000
  const std::string nbsp = "\xC2\xA0";
  EXPECT_EQ(trim(ideographic + " \t a b\n" + nbsp), "a b");
  EXPECT_EQ(trim_start("  x "), "x ");
  EXPECT_EQ(trim_end("  x "), "  x");
  EXPECT_EQ(trim(ideographic + ideographic), "");
  // U+200B ZERO WIDTH SPACE is not White_Space.
  EXPECT_EQ(trim("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");
  const std::string text = "a" + ideographic + "b  \u00e9c\n";
  const auto words = split_white(text);
  ASSERT_EQ(words.size(), 3u);
  EXPECT_EQ(words[0], "a");
  EXPECT_EQ(words[1], "b");
  EXPECT_EQ(words[2], "\u00e9c");
}

TEST(WhiteSpace, InvalidTextNeverReadsPastTheEnd) {
  // A truncated sequence whose first bytes look like U+0085 (NEL, a White_Space character).
  for (const char* s : {"\xC2", "x\xE2\x80", "\xF0\x9F"}) {
    EXPECT_NO_THROW((void)trim(s));
    EXPECT_NO_THROW((void)split_white(s));
  }
}

// The fast lowering paths of the searches skip ICU for every character the table says lowering
// keeps: one it got wrong would make a search miss a match.
TEST(LoweringChanges, AgreesWithTheFullMappingOnEveryCharacterOfTheBmp) {
  const LoweringChanges& changes = LoweringChanges::get();
  int disagree = 0;
  for (char32_t c = 0; c < 0x10000; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;  // surrogates are no characters
    const std::string s = utf8_encode(c);
    if (changes(c) != (to_lower(s) != s) && ++disagree <= 5)
      ADD_FAILURE() << "U+" << std::hex << static_cast<std::uint32_t>(c);
  }
  EXPECT_EQ(disagree, 0);
  // Beyond it ICU is asked: a Deseret capital lowers, an emoji does not.
  EXPECT_TRUE(changes(0x10400));
  EXPECT_FALSE(changes(0x1F600));
  EXPECT_TRUE(changes(0x130));  // İ, whose simple lower case is plain i
}
