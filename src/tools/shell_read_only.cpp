#include "tools/shell_classify.hpp"

#include <string>

#include "base/text.hpp"
#include "base/unicode.hpp"
#include "tools/shell_classify_internal.hpp"

// The read-only check: a whitelist of readers, checked after the wrappers.

namespace pv {
namespace shell_detail {
namespace {

constexpr auto READ_ONLY_COMMANDS = std::to_array<std::string_view>({"ls",
                                                                     "rg",
                                                                     "wc",
                                                                     "du",
                                                                     "df",
                                                                     "ps",
                                                                     "id",
                                                                     "tr",
                                                                     "cat",
                                                                     "top",
                                                                     "cal",
                                                                     "pwd",
                                                                     "env",
                                                                     "cmp",
                                                                     "cut",
                                                                     "head",
                                                                     "tail",
                                                                     "grep",
                                                                     "find",
                                                                     "file",
                                                                     "stat",
                                                                     "date",
                                                                     "echo",
                                                                     "diff",
                                                                     "sort",
                                                                     "uniq",
                                                                     "mdls",
                                                                     "sips",
                                                                     "which",
                                                                     "uname",
                                                                     "mdfind",
                                                                     "whoami",
                                                                     "uptime",
                                                                     "printf",
                                                                     "column",
                                                                     "sw_vers",
                                                                     "dirname",
                                                                     "pbpaste",
                                                                     "hostname",
                                                                     "printenv",
                                                                     "basename",
                                                                     "realpath",
                                                                     "system_profiler"});

bool read_only_impl(std::string_view command, int depth);

// Readers whose options never write or run anything, so they stay readers with whatever
// arguments xargs reads from standard input.
bool reads_with_any_arguments(std::string_view name) {
  static constexpr auto OPTION_WRITERS = std::to_array<std::string_view>(
      {"env", "find", "sort", "uniq", "date", "hostname", "file", "printf", "rg", "top"});
  return one_of(READ_ONLY_COMMANDS, name) && !one_of(OPTION_WRITERS, name);
}

bool read_only_resolved(const Resolved& r, int depth) {
  if (r.writes_file || r.risky_env) return false;
  switch (r.kind) {
    case Kind::Nested: return read_only_impl(r.text, depth + 1);
    case Kind::Lookup: return true;
    case Kind::Opaque: return false;
    case Kind::Plain: break;
  }
  // "$dir/cat" may be any program; only a command word bash takes as it stands is a reader.
  if (non_literal_command(r.words)) return false;
  const std::string name = plain_name(r);
  bool pass = false;
  if (one_of(READ_ONLY_COMMANDS, name)) {
    pass = true;
  } else if (name == "curl") {
    pass = !contains(r.text, "-o") && !contains(r.text, "-O") && !contains(r.text, "--output");
  } else if (name == "git") {
    pass = one_of(GIT_READ_SUBCOMMANDS, second_word(r.words));
  } else if (name == "defaults") {
    pass = second_word(r.words) == "read";
  }
  if (pass && r.args_from_input) pass = reads_with_any_arguments(name);
  return pass && !writes_through_options(r);
}

bool read_only_impl(std::string_view command, int depth) {
  if (depth > MAX_DEPTH) return false;
  const std::string_view t = trim(command);
  if (t.empty()) return false;
  // $[...] and ${x@P} evaluate text that may hold command substitutions.
  for (const std::string_view bad : {"$(", "`", "<(", ">(", "sudo", ">", "$[", "@P}"})
    if (contains(t, bad)) return false;
  for (const auto& seg : split_command_segments(t))
    if (!read_only_resolved(resolve_segment(seg), depth)) return false;
  return true;
}

}  // namespace
}  // namespace shell_detail

using namespace shell_detail;

bool is_read_only_command(std::string_view command) {
  return read_only_impl(valid_text(command), 0);
}

}  // namespace pv
