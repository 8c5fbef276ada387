// run_shell's time limit: only a non-negative integer counts, clamped into 1..600 seconds.

#include <gtest/gtest.h>

#include "tool_impls/process_tools.hpp"

namespace {

TEST(ShellTimeout, ClampsIntegersAndIgnoresEverythingElse) {
  struct Case {
    const char* args;
    int secs;
  };
  const Case cases[] = {
      {R"({"timeout_secs": 0})", 1},
      {R"({"timeout_secs": 1})", 1},
      {R"({"timeout_secs": 45})", 45},
      {R"({"timeout_secs": 600})", 600},
      {R"({"timeout_secs": 601})", 600},
      {R"({"timeout_secs": 18446744073709551615})", 600},
      {R"({"timeout_secs": -5})", 60},
      {R"({"timeout_secs": 2.5})", 60},
      {R"({"timeout_secs": "30"})", 60},
      {R"({"timeout_secs": null})", 60},
      {R"({"timeout_secs": true})", 60},
      {R"({})", 60},
      {R"([30])", 60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(pv::shell_timeout_secs(pv::Json::parse(c.args)), c.secs);
  }
}

}  // namespace
