#pragma once
// One line of a server's output as the program's JSON, read with simdjson (several times faster
// than building the tree directly on a long tools/list line), nested at most JSON_MAX_DEPTH deep.
// The reply to a listing keeps only as many of its "tools" as the listing's budget lets in, so
// that a server offering pages of many thousand tools costs no more memory than the budget.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "base/json.hpp"

namespace pv {

// Bytes readable past the end of a line handed to McpLineParser (simdjson reads ahead).
inline constexpr std::size_t MCP_LINE_PADDING = 64;

// What one listing reply may still add: tool objects (their items, as JSON values, and the
// bytes of their compact JSON).
struct McpListBudget {
  std::size_t items = 0;
  std::size_t bytes = 0;
};
// What the kept tools of a reply took, and whether some were left out.
struct McpListUsage {
  std::size_t items = 0;
  std::size_t bytes = 0;
  bool cut = false;
};

// Why a listing stopped before the server's last page.
enum class McpListCut { None, Pages, Budget };

struct McpLine {
  enum class End { Parsed, NotJson, TooDeep };
  End end = End::NotJson;
  Json value;
  McpListUsage usage;  // of the listing reply that the budget applied to
};

// One per reader thread (it keeps its buffers between lines, and gives a large one back).
class McpLineParser {
 public:
  McpLineParser();
  ~McpLineParser();
  McpLineParser(const McpLineParser&) = delete;
  McpLineParser& operator=(const McpLineParser&) = delete;

  // text is followed by MCP_LINE_PADDING readable bytes. With a budget, a reply whose "id" is
  // budget_id (and has no "method") keeps the elements of result.tools while they fit.
  McpLine parse(std::string_view text, std::optional<std::uint64_t> budget_id = std::nullopt,
                McpListBudget budget = {});

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pv
