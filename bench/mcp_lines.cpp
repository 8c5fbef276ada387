// The reader of MCP servers' lines: the program's JSON parser alone against the simdjson reader
// that fills the same tree, on 10,000 small replies and on one 30 MiB tools/list line (and
// that line with a listing's budget, as a listing reads it). Prints figures, asserts nothing.

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "figures.hpp"
#include "mcp/mcp_line_json.hpp"
#include "mcp/mcp_tools.hpp"

namespace {

using pvbench::Clock;
using pvbench::ms_since;

std::vector<std::string> small_replies() {
  std::vector<std::string> lines;
  for (int i = 0; i < 10000; ++i) {
    lines.push_back(R"({"id":)" + std::to_string(i + 2) +
                    R"(,"jsonrpc":"2.0","result":{"content":[{"type":"text","text":"echo: 第)" +
                    std::to_string(i) + R"(次 hello world"}],"isError":false}})");
  }
  return lines;
}

std::string big_listing(std::size_t bytes) {
  std::string line = R"({"id":2,"jsonrpc":"2.0","result":{"tools":[)";
  for (int i = 0; line.size() < bytes; ++i) {
    if (i > 0) line += ',';
    line += R"({"name":"tool_)" + std::to_string(i) +
            R"(","description":"Reads a file of the project and returns its text, line by line.",)"
            R"("inputSchema":{"type":"object","properties":{"path":{"type":"string"},)"
            R"("limit":{"type":"integer","minimum":1}},"required":["path"]}})";
  }
  return line + "]}}";
}

// Best of `rounds` runs of body, in milliseconds.
template <class F>
double best_ms(int rounds, F body) {
  double best = 1e300;
  for (int r = 0; r < rounds; ++r) {
    const auto t = Clock::now();
    body();
    best = std::min(best, ms_since(t));
  }
  return best;
}

}  // namespace

int main() {
  std::vector<std::string> small = small_replies();
  for (std::string& s : small) s.reserve(s.size() + pv::MCP_LINE_PADDING);
  pv::McpLineParser parser;
  std::size_t sink = 0;
  const double small_lenient = best_ms(5, [&] {
    for (const std::string& s : small) sink += pv::json_parse_lenient(s).size();
  });
  const double small_simd = best_ms(5, [&] {
    for (const std::string& s : small) sink += parser.parse(s).value.size();
  });
  std::printf("10000 small replies: json_parse_lenient %.1f ms, simdjson reader %.1f ms (%.1fx)\n",
              small_lenient, small_simd, small_lenient / small_simd);

  std::string big = big_listing(std::size_t{30} << 20);
  big.reserve(big.size() + pv::MCP_LINE_PADDING);
  const double big_lenient = best_ms(3, [&] { sink += pv::json_parse_lenient(big).size(); });
  const double big_simd = best_ms(3, [&] { sink += parser.parse(big).value.size(); });
  const double big_budget = best_ms(3, [&] {
    sink +=
        parser
            .parse(big, 2, pv::McpListBudget{pv::MCP_MAX_LISTING_ITEMS, pv::MCP_MAX_LISTING_BYTES})
            .value.size();
  });
  std::printf(
      "one %.1f MiB tools/list line: json_parse_lenient %.0f ms, simdjson reader %.0f ms "
      "(%.1fx), with a listing's budget %.0f ms\n",
      big.size() / 1048576.0, big_lenient, big_simd, big_lenient / big_simd, big_budget);
  return sink == 0 ? 1 : 0;
}
