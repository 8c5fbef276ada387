#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "tool_impls/file_support.hpp"
#include "tool_impls/lower_match.hpp"

using namespace pv;

namespace {

bool is_scalar(char32_t c) {
  return c < 0xD800 || (c > 0xDFFF && c <= 0x10FFFF);
}

// The plain form of the content search: decode, split, lower every line, look for the query.
std::vector<std::pair<std::uint64_t, std::string>> naive_hits(std::string_view bytes,
                                                              const std::string& q) {
  std::vector<std::pair<std::uint64_t, std::string>> out;
  const std::string text = utf8_lossy(bytes);
  std::uint64_t n = 0;
  for (const auto line : tool_io::split_lines(text)) {
    ++n;
    if (to_lower(line).find(q) != std::string::npos) out.emplace_back(n, std::string(line));
  }
  return out;
}

std::vector<std::pair<std::uint64_t, std::string>> matcher_hits(std::string_view bytes,
                                                                const std::string& q) {
  std::vector<std::pair<std::uint64_t, std::string>> out;
  LineMatcher(q).scan(bytes, [&](std::uint64_t n, std::string_view line) {
    out.emplace_back(n, utf8_lossy(line));
    return true;
  });
  return out;
}

}  // namespace

TEST(LowerMatch, QuickLowerCasingAgreesWithFullMappingForEveryCharacter) {
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (!is_scalar(c)) continue;
    const std::string s = "Ab" + utf8_encode(c) + "Z";
    ASSERT_EQ(lower_for_match(s), to_lower(s)) << std::hex << static_cast<unsigned>(c);
  }
}

TEST(LowerMatch, OnlyTwoCharactersLowerToSomethingHoldingAsciiLetters) {
  // The raw-byte search for ASCII queries relies on this set (and on no character lowering
  // to nothing, which would join the letters around it).
  std::vector<char32_t> found;
  for (char32_t c = 0x80; c <= 0x10FFFF; ++c) {
    if (!is_scalar(c)) continue;
    const std::string low = to_lower(utf8_encode(c));
    ASSERT_FALSE(low.empty()) << std::hex << static_cast<unsigned>(c);
    for (const char b : low)
      if (static_cast<unsigned char>(b) < 0x80) {
        found.push_back(c);
        break;
      }
  }
  EXPECT_EQ(found, (std::vector<char32_t>{0x130, 0x212A}));
}

TEST(LineMatcher, FindsTheSameLinesAsLoweringEveryLine) {
  // Pieces chosen to meet every path: ASCII case, characters that lower to ASCII (İ, the
  // Kelvin sign), context-dependent sigma, fullwidth and Cyrillic letters, Chinese, CR/LF
  // placement, invalid bytes, and query bytes split across the 16-byte blocks.
  const std::vector<std::string> pieces = {
      "a",      "B",      "k",      "K",      "\u212A", "i",      "I",        "\u0130", "\u0307",
      "\u03A3", "\u03C3", "\u03C2", "\uFF21", "\uFF41", "\u0416", "\u0436",   "中",     "文",
      " ",      "\t",     "\r",     "\n",     "\r\n",   "\xFF",   "\xE4\xB8", "\xC4",   "\xE2\x84",
      "x",      "Y",      "abc",    "ABC",    "0",      "\u3000", "ß",        "SS",
  };
  std::mt19937 rng(12345);
  auto pick = [&](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
  };
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const std::size_t len = 1 + pick(60);
    for (std::size_t i = 0; i < len; ++i) text += pieces[pick(pieces.size())];
    // Queries: slices of the lowered text (so hits are likely), upper-cased slices, and
    // random piece runs.
    std::vector<std::string> queries;
    const std::string low = to_lower(utf8_lossy(text));
    for (int k = 0; k < 3; ++k) {
      std::size_t a = pick(low.size() + 1), b = pick(low.size() + 1);
      if (a > b) std::swap(a, b);
      while (a > 0 && (static_cast<unsigned char>(low[a]) & 0xC0) == 0x80) --a;
      while (b < low.size() && (static_cast<unsigned char>(low[b]) & 0xC0) == 0x80) ++b;
      queries.push_back(low.substr(a, std::min<std::size_t>(b - a, 20)));
    }
    std::string run;
    for (int k = 0; k < 1 + static_cast<int>(pick(3)); ++k) run += pieces[pick(pieces.size())];
    queries.push_back(to_lower(utf8_lossy(run)));
    for (auto q : queries) {
      if (!utf8_valid(q)) continue;
      q = to_lower(q);
      ASSERT_EQ(matcher_hits(text, q), naive_hits(text, q))
          << "text [" << text << "] query [" << q << "]";
    }
  }
}

TEST(LineMatcher, LongLinesAndHitsPastTheFirstBlocks) {
  // Matches at every offset around the 16-byte steps, and line numbers far into a file.
  for (std::size_t pad = 0; pad < 40; ++pad) {
    const std::string text = std::string(pad, 'x') + "NeedLE" + std::string(pad % 7, 'y') + "\r\n" +
                             std::string(100, '\n') + "z needle\n";
    const auto got = matcher_hits(text, "needle");
    ASSERT_EQ(got.size(), 2u) << pad;
    EXPECT_EQ(got[0].first, 1u);
    EXPECT_EQ(got[0].second, std::string(pad, 'x') + "NeedLE" + std::string(pad % 7, 'y'));
    EXPECT_EQ(got[1].first, 102u);
    EXPECT_EQ(got[1].second, "z needle");
  }
}

TEST(LineMatcher, StopsWhenTheCallerHasEnough) {
  std::string text;
  for (int i = 0; i < 10; ++i) text += "hit\n";
  int calls = 0;
  LineMatcher("hit").scan(text, [&](std::uint64_t, std::string_view) { return ++calls < 3; });
  EXPECT_EQ(calls, 3);
}
