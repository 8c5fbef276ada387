#include <gtest/gtest.h>

#include <string>

#include "base/json.hpp"
#include "tools/tool_args.hpp"

using namespace pv;
using namespace std::string_literals;

TEST(NulArgumentRefusal, AnyTextOfABuiltInToolHoldingNul) {
  struct Case {
    std::string name;
    Json args;
    bool refused;
  };
  const Case cases[] = {
      {"read_file", {{"path", "~/.pivora/config.json\0"s}}, true},
      {"move_file", {{"from", "~/\0"s}, {"to", "~/x"}}, true},
      {"write_file", {{"path", "~/a"}, {"content", "a\0b"s}}, true},
      {"run_shell", {{"command", "ls\0; rm -rf ~"s}}, true},
      {"update_plan", {{"steps", {{{"text", "\0"s}}}}}, true},
      {"read_file", {{"path", "~/a.txt"}, {"n", 0}}, false},
      {"read_file", Json::object(), false},
      {"mcp__files__read", {{"path", "a\0"s}}, false},
  };
  for (const auto& c : cases) {
    const auto r = nul_argument_refusal(c.name, c.args);
    EXPECT_EQ(r.has_value(), c.refused) << c.name << " " << c.args;
    if (r) {
      EXPECT_EQ(*r, NUL_ARGUMENT_DENIED_TEXT);
    }
  }
}
