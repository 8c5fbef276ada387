/*
 * Checks html_to_text three ways: against fixed cases, against a slow reference conversion on
 * 20000 random pages, and for running time on one large page. It also checks url_encode and
 * url_decode on fixed inputs. The reference below serves as the specification, and html_to_text
 * must match it byte for byte.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <random>

#include "base/unicode.hpp"
#include "support/testkit.hpp"
#include "tool_impls/file_support.hpp"
#include "tool_impls/web_tools.hpp"

using namespace pv;

namespace {

// The conversion written the plain way: after each removed element, search again from the
// start of the text (quadratic, but obviously what is meant).
std::string reference_html_to_text(std::string text) {
  // Names are handled one after another, and each until no complete pair is left, so the result
  // follows this order.
  for (const std::string name : {"script", "style", "noscript", "svg", "head"}) {
    for (;;) {
      const std::string low = ascii_lower(text);  // same positions as text
      // This is a prefix match only, so "<header" and "<HEAD type" both count as opening head, as
      // the fixed cases expect.
      const std::size_t o = low.find("<" + name);
      if (o == std::string::npos) break;
      const std::string close = "</" + name + ">";
      // The close is searched case-insensitively from the opening itself. With no close the loop
      // stops, and the tag pass later drops just the opening tag, keeping what follows it.
      const std::size_t c = low.find(close, o);
      if (c == std::string::npos) break;
      // The whole span from the opening to the end of the close becomes one space, so
      // "a<script>x</script>b" gives "a b".
      text = text.substr(0, o) + " " + text.substr(c + close.size());
    }
  }
  std::string tags;
  bool in_tag = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (in_tag) {
      if (text[i] == '>') in_tag = false;
    } else if (text[i] == '<') {
      // A '<' with no '>' anywhere after it ends the output there, so "x<p" keeps only "x".
      if (text.find('>', i) == std::string::npos) break;
      tags += ' ';
      in_tag = true;
    } else {
      // A stray '>' outside a tag also turns into a space, which is why "a > b" gives three
      // spaces.
      tags += text[i] == '>' ? ' ' : text[i];
    }
  }
  const std::pair<std::string, std::string> entities[] = {
      {"&nbsp;", " "},  {"&amp;", "&"},  {"&lt;", "<"}, {"&gt;", ">"},
      {"&quot;", "\""}, {"&#x27;", "'"}, {"&#39;", "'"}};
  // Text produced by one entity is not rescanned for that entity but is seen by later ones. So
  // "&amp;lt;" becomes "&lt;" and then "<", while "&amp;amp;" stays "&amp;".
  for (const auto& [from, to] : entities) {
    std::string out;
    std::size_t start = 0, at;
    while ((at = tags.find(from, start)) != std::string::npos) {
      out += tags.substr(start, at - start) + to;
      start = at + from.size();
    }
    tags = out + tags.substr(start);
  }
  std::string out;
  bool prev_empty = false;
  // Each line is trimmed and ends in "\n", and a run of blank lines shrinks to one empty line. Per
  // the fixed cases, empty input gives empty output, while "  \t" gives a single "\n".
  for (const auto line : tool_io::split_lines(tags)) {
    const std::string_view t = trim(line);
    if (!t.empty())
      out += std::string(t) + "\n";
    else if (!prev_empty)
      out += "\n";
    prev_empty = t.empty();
  }
  return out;
}

}  // namespace

TEST(HtmlToText, RemovesElementsTagsAndEntities) {
  const std::pair<std::string, std::string> cases[] = {
      {"<SCRIPT>x</Script>a", "a\n"},
      {"a &amp;lt; b", "a < b\n"},
      {"x<p", "x\n"},
      {"<html><head><title>T</title></head><body><p>Hi</p></body></html>", "Hi\n"},
      {"<header>kept?</header>body</head>after", "after\n"},  // "<header" opens head
      {"<style>a{}</STYLE><noscript>n</noscript><svg><g/></svg>text", "text\n"},
      {"<style>unclosed", "unclosed\n"},  // the element stays, its tag is dropped
      {"a > b", "a   b\n"},
      {"&nbsp;&amp;&lt;&gt;&quot;&#x27;&#39;", "&<>\"''\n"},
      {"&amp;amp;", "&amp;\n"},  // each entity is replaced once, in order
      {"\n\n\na\n\n\n\nb\r\n  \r\n", "\na\n\nb\n\n"},
      {"", ""},
      {"  \t", "\n"},
      {"İ\u212A<script>gone</script>K", "İ\u212A K\n"},
      {"\u3000 中文 \u3000\n<b>粗</b>", "中文\n粗\n"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(html_to_text(in), out) << in;
}

// The pieces mix partial tags, case variants, "<header" against "<head", letters whose full lower
// case has another length, and nested entities. Random joins therefore reach the edge cases of
// every pass; İ and the Kelvin sign check that only ASCII letters are folded.
TEST(HtmlToText, OneForwardPassGivesTheSameTextAsSearchingAgainFromTheStart) {
  const std::vector<std::string> pieces = {
      "<script>",  "</script>",  "<SCRIPT type=x>",
      "</Script>", "<script",    "</script",
      "<style>",   "</style>",   "<Style",
      "</STYLE>",  "<noscript>", "</noscript>",
      "<svg>",     "</svg>",     "<head>",
      "</head>",   "<header>",   "</header>",
      "<HEAD",     "<p>",        "</p>",
      "<",         ">",          "</",
      "x",         "y z",        "中",
      "İ",         "\u212A",     "\n",
      "\r\n",      "  ",         "\u3000",
      "&amp;",     "&lt;",       "&amp;lt;",
      "&nbsp;",    "&#39;",      "&#x27;",
      "&quot;",
  };
  // The fixed seed makes every run use the same pages, so a failure repeats, and the failing page
  // is printed.
  std::mt19937 rng(7);
  for (int round = 0; round < 20000; ++round) {
    std::string page;
    const int n = 1 + static_cast<int>(rng() % 40);
    for (int i = 0; i < n; ++i) page += pieces[rng() % pieces.size()];
    ASSERT_EQ(html_to_text(page), reference_html_to_text(page)) << "page [" << page << "]";
  }
}

TEST(HtmlToText, ManyRemovedElementsStayLinear) {
  std::string page;
  // Each repetition is 26 bytes, so the page is 2.6 million bytes and needs 100000 removals.
  for (int i = 0; i < 100000; ++i) page += "<p>t</p><script>s</script>";
  const auto start = std::chrono::steady_clock::now();
  const std::string text = html_to_text(page);
  const auto took = std::chrono::steady_clock::now() - start;
  // Finding no 's' shows that every script body was removed.
  EXPECT_EQ(text.find('s'), std::string::npos);
  // Searching again from the start after each removal takes minutes here; a linear pass well
  // under a second, also on a busy machine.
  EXPECT_LT(took, pvtest::scaled(std::chrono::seconds(10)));
}

// Letters, digits and "-._~" are kept. Every other byte, including each UTF-8 byte of 中, becomes
// %XX with upper-case hex.
TEST(UrlCoding, EncodesEveryByteButUnreservedOnes) {
  EXPECT_EQ(url_encode("a b-._~Z9"), "a%20b-._~Z9");
  EXPECT_EQ(url_encode("中/+&="), "%E4%B8%AD%2F%2B%26%3D");
  EXPECT_EQ(url_encode(""), "");
}

// Escapes are accepted in either hex case and '+' decodes to a space. A non-hex or cut-off escape
// is copied through unchanged.
TEST(UrlCoding, DecodesEscapesAndPlusLeavingBrokenEscapes) {
  const std::pair<std::string, std::string> cases[] = {
      {"a%2Fb+c%zz%4", "a/b c%zz%4"},
      {"%e4%B8%ad", "中"},
      {"%中", "%中"},
      {"%FF", "\uFFFD"},  // bytes that are no UTF-8 become U+FFFD
      {"%", "%"},
      {"%2", "%2"},
      {"https%3A%2F%2Fexample.com%2Fx%3Fa%3D1", "https://example.com/x?a=1"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(url_decode(in), out) << in;
}
