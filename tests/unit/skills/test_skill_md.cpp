// The reader of SKILL.md: what counts as frontmatter, how keys and values are taken and
// where the body begins.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "skills/skills.hpp"

namespace {

struct Case {
  const char* name;
  std::string text;
  bool recognised;
  std::string label = "";
  std::string description = "";
  bool builtin = false;
  std::optional<std::string> body = std::nullopt;
};

TEST(SkillManifestReader, FrontmatterCases) {
  const Case cases[] = {
      {"bare_dashes_and_body", "---\n---\nhi", true, "", "", false, "hi"},
      {"three_dashes_alone", "---", false},
      {"opening_line_only", "---\n", false},
      {"no_closing_line", "---\nlabel: A\ndescription: d\nbody", false},
      {"byte_order_mark_skipped", "\xEF\xBB\xBF---\nlabel: A\n---\nb", true, "A", "", false, "b"},
      {"empty_first_line", "\n---\nlabel: A\n---\nb", false},
      {"blank_before_dashes", " ---\nlabel: A\n---\nb", false},
      {"invalid_utf8", "---\nlabel: \xFF\n---\nb", false},
      {"crlf_lines", "---\r\nlabel: A\r\n---\r\nbody\r\n", true, "A", "", false, "\r\nbody\r\n"},
      {"name_then_label", "---\nname: A\nlabel: B\n---\n", true, "B"},
      {"label_then_name", "---\nlabel: B\nname: A\n---\n", true, "B"},
      {"empty_label_then_name", "---\nlabel:\nname: A\n---\n", true, "A"},
      {"later_label_wins", "---\nlabel: A\nlabel: C\n---\n", true, "C"},
      {"fields_in_other_order", "---\nbuiltin: true\ndescription: d\nlabel: L\n---\nb", true, "L",
       "d", true, "b"},
      {"builtin_capitalised", "---\nbuiltin: True\n---\n", true, "", "", false},
      {"builtin_last_line_wins", "---\nbuiltin: true\nbuiltin: no\n---\n", true, "", "", false},
      {"colon_in_value", "---\ndescription: a: b\n---\n", true, "", "a: b"},
      {"quotes_kept", "---\nlabel: \"X\"\n---\n", true, "\"X\""},
      {"keys_case_sensitive", "---\nLabel: A\nDescription: d\n---\n", true, ""},
      {"continuation_line_ignored", "---\ndescription: one\n  two\n---\n", true, "", "one"},
      {"unicode_blanks_trimmed", "---\n\tlabel\t:\u3000调研 \n---\n", true, "调研"},
      {"text_after_opening_dashes", "---label: A\n---\n", true, "A"},
      {"four_dash_closing_line", "---\nlabel: A\n----\nbody", true, "A", "", false, "-\nbody"},
      {"leading_newlines_of_body", "---\n---\n\n\nbody\n", true, "", "", false, "body\n"},
      {"closing_line_is_first_match", "---\nlabel: A\n---\nx\n---\ny", true, "A", "", false,
       "x\n---\ny"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto m = pv::parse_skill_md(c.text);
    ASSERT_EQ(m.has_value(), c.recognised);
    if (!m) continue;
    EXPECT_EQ(m->label, c.label);
    EXPECT_EQ(m->description, c.description);
    EXPECT_EQ(m->builtin, c.builtin);
    if (c.body) {
      EXPECT_EQ(m->body, *c.body);
    }
  }
}

}  // namespace
