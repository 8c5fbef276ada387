// The shell-command classification and the permission gate. Properties: no command is both
// read-only and changing; plan mode lets a command run only when it is read-only; auto mode
// asks before a catastrophic command.

#include <stdlib.h>

#include "fuzz_support.hpp"
#include "tools/permission_gate.hpp"
#include "tools/shell_classify.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The gate looks at the data folder and mcp.json: a folder of the run's own.
  static char dir[] = "/tmp/pivora-fuzz-XXXXXX";
  if (!::mkdtemp(dir)) return 1;
  ::setenv("PIVORA_HOME", dir, 1);
  ::setenv("HOME", dir, 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string command(reinterpret_cast<const char*>(data), size);
  const bool read_only = pv::is_read_only_command(command);
  const bool writes = pv::command_may_write(command);
  pvfuzz::check(!(read_only && writes), "read-only and changing at once", command);
  (void)pv::split_command_segments(command);
  if (!pv::utf8_valid(command)) return 0;  // the model's arguments are always UTF-8
  const pv::Json args{{"command", command}};
  using Kind = pv::PermissionDecision::Kind;
  const auto plan = pv::decide_permission(pv::PermissionMode::Plan, "run_shell", args);
  pvfuzz::check(plan.kind != Kind::Allow || read_only,
                "plan mode runs a command that is not read-only", command);
  const auto automatic = pv::decide_permission(pv::PermissionMode::Auto, "run_shell", args);
  if (pv::is_catastrophic_command(command))
    pvfuzz::check(automatic.kind != Kind::Allow, "auto mode runs a catastrophic command", command);
  for (const auto& d :
       {plan, automatic, pv::decide_permission(pv::PermissionMode::Ask, "run_shell", args)})
    pvfuzz::check(pv::utf8_valid(d.text), "decision text is not UTF-8", d.text);
  return 0;
}
