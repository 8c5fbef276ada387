/*
 * Tests truncate_middle, which keeps floor(2n/3) head characters and floor(n/3) tail characters
 * around TRUNCATION_MARKER once the text exceeds n characters.
 */
#include <gtest/gtest.h>

#include "base/truncate.hpp"
#include "base/utf8.hpp"

using namespace pv;

TEST(TruncateMiddle, KeepsTwoThirdsHeadAndOneThirdTail) {
  const std::string M(TRUNCATION_MARKER);
  struct Case {
    std::string text;
    std::size_t n;
    std::string out;
  };
  // For n = 10 on 11 characters, the head keeps 20/3 = 6 and the tail 10/3 = 3, so only 9 survive;
  // for n = 2 the tail is empty, and for n = 1 only the marker is left.
  const Case cases[] = {
      {"", 0, ""},
      {"", 5, ""},
      {"abc", 3, "abc"},
      {"abcd", 3, "ab" + M + "d"},
      {"abcdef", 0, M},
      {"abcdef", 1, M},
      {"abcdef", 2, "a" + M},
      {"abcdef", 3, "ab" + M + "f"},
      {"0123456789X", 10, "012345" + M + "89X"},
      {"0123456789", 10, "0123456789"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(truncate_middle(c.text, c.n), c.out) << c.text << " " << c.n;
  EXPECT_EQ(utf8_count(M), 16u);
  EXPECT_EQ(M.size(), 38u);
}

TEST(TruncateMiddle, CountsCharactersNotBytes) {
  std::string text;
  for (int i = 0; i < 400; ++i) text += i < 200 ? "中" : i < 300 ? "间" : "尾";
  const std::string out = truncate_middle(text, 300);
  std::string head, tail;
  for (int i = 0; i < 200; ++i) head += "中";
  for (int i = 0; i < 100; ++i) tail += "尾";
  EXPECT_EQ(out, head + std::string(TRUNCATION_MARKER) + tail);
  // 200 + 100 kept characters of three bytes each make 900 bytes, plus the 38-byte marker.
  EXPECT_EQ(out.size(), 900u + 38u);
}
