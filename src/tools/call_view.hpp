#pragma once
// One view of a tool call for the permission gate and the confirmation texts, built once per
// decision: the argument texts read once, each path normalised once with every distinct path
// on the way probed once, and a run_shell command tokenised and classified once.

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/json.hpp"

namespace pv {

struct BuiltinTool;

class CallView {
 public:
  // A call of the built-in tool of that name, if there is one.
  CallView(std::string_view name, const Json& args);
  // A call of this row, whether or not the table holds it.
  CallView(const BuiltinTool& tool, const Json& args);
  CallView(const CallView&) = delete;
  CallView& operator=(const CallView&) = delete;

  std::string_view name() const { return name_; }
  const Json& args() const { return args_; }
  // The row of the tool, or null for an MCP or unknown name.
  const BuiltinTool* tool() const { return tool_; }

  // The string argument under key (as arg_text gives it), read once.
  const std::optional<std::string>& text(std::string_view key) const;

  // run_shell's command ("" when absent) and its classification, each computed once.
  const std::string& command() const;
  bool read_only_command() const;
  bool command_may_write() const;
  bool catastrophic_command() const;
  // Every word of the command line as bash passes it on (command_line_words).
  const std::vector<std::string>& command_words() const;
  // The words of each simple command that runs (simple_commands).
  const std::vector<std::vector<std::string>>& simple_commands() const;

  // The path the file system would reach: absolute (relative to the working folder), "." and
  // ".." resolved, the symbolic links of the existing components followed, also after a
  // missing component that a later ".." leaves again. '\' counts as a separator.
  std::string normalize(std::string_view path) const;
  // Something exists at the normalised path (links followed).
  bool exists(std::string_view path) const;
  // Forget what the file system looked like (after the caller changed it).
  void forget_probes() const;

 private:
  struct Probe {
    bool exists = false;
    bool link = false;
    std::string target;
  };
  struct Normal {
    std::string path;
    bool exists = false;
  };
  const Probe& probe(const std::string& path) const;
  const Normal& normal(std::string_view path) const;
  Normal walk(std::string_view path) const;

  std::string_view name_;
  const Json& args_;
  const BuiltinTool* tool_;
  mutable std::unordered_map<std::string, std::optional<std::string>> texts_;
  mutable std::optional<std::string> command_;
  mutable std::optional<bool> read_only_, may_write_, catastrophic_;
  mutable std::optional<std::vector<std::string>> words_;
  mutable std::optional<std::vector<std::vector<std::string>>> simple_;
  mutable std::unordered_map<std::string, Probe> probes_;
  mutable std::unordered_map<std::string, Normal> normalized_;
  mutable std::optional<std::string> cwd_;
};

}  // namespace pv
