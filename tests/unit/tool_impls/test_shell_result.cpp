// The exit code read back from a command's result, as the chat's tool row shows it.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tool_impls/process_tools.hpp"

namespace {

TEST(ShellExitCode, IsTheLastExitLineThatTheToolWrote) {
  struct Case {
    const char* name;
    std::string result;
    std::optional<int> code;
  };
  const Case cases[] = {
      {"success alone", "[exit=0]", 0},
      {"failure after output", "out\n[stderr]\nerr\n[exit=2]", 2},
      {"output that prints an exit line itself", "[exit=7]\n[exit=0]", 0},
      {"killed at its limit",
       "[exit=3]\n[超时 60s,进程组已杀。需要更久就传 timeout_secs]\n[exit=?]", std::nullopt},
      {"followed by the sandbox's note", "[exit=1]\n" + std::string(pv::SHELL_WRITE_REFUSED_NOTE),
       1},
      {"a line that only begins like one", "[exit=1] later", std::nullopt},
      {"no exit line (a tool error)", "执行失败: x", std::nullopt},
      {"out of range", "[exit=99999999999]", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(pv::shell_exit_code(c.result), c.code) << c.name;
}

}  // namespace
