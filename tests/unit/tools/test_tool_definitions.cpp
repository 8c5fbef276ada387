#include <gtest/gtest.h>

#include <string>

#include "base/json.hpp"
#include "support/testkit.hpp"
#include "tools/tool_definitions.hpp"

using namespace pv;

namespace {

OrderedJson golden() {
  const std::string text = pvtest::read_file(std::string(PIVORA_SOURCE_DIR) +
                                             "/tests/fixtures/tools/tool_definitions.json");
  return OrderedJson::parse(text);
}

}  // namespace

// Names, descriptions and schemas are what the model is told: compared byte for byte, schema
// keys in the order they are written.
TEST(ToolDefinitions, MatchTheGoldenFile) {
  const OrderedJson expected = golden();
  const auto defs = tool_definitions();
  ASSERT_EQ(defs.size(), expected.size());
  for (std::size_t i = 0; i < defs.size(); ++i) {
    const auto& e = expected[i];
    EXPECT_EQ(defs[i].name, e["name"].get<std::string>()) << i;
    EXPECT_EQ(defs[i].description, e["description"].get<std::string>()) << defs[i].name;
    EXPECT_EQ(json_dump(defs[i].parameters), json_dump(e["parameters"])) << defs[i].name;
  }
}

TEST(ToolDefinitions, SchemasWithoutRequiredArgumentsHaveNoRequiredMember) {
  for (const auto& d : tool_definitions()) {
    std::string keys;
    for (const auto& [k, v] : d.parameters.items()) keys += k + ",";
    if (d.name == "list_dir" || d.name == "screenshot")
      EXPECT_EQ(keys, "properties,type,") << d.name;
    else
      EXPECT_EQ(keys, "properties,required,type,") << d.name;
  }
}

TEST(ToolDefinitions, EachCallGivesAnIndependentList) {
  auto a = tool_definitions();
  const auto b = tool_definitions();
  a[0].name = "changed";
  a[0].parameters["properties"].erase("cwd");
  EXPECT_EQ(b[0].name, "run_shell");
  EXPECT_TRUE(b[0].parameters["properties"].contains("cwd"));
  EXPECT_EQ(tool_definitions()[0].name, "run_shell");
}
