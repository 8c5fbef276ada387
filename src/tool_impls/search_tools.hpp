#pragma once
// Tool bodies that find names and lines under a folder: a depth-first walk with fixed limits
// on depth and results that skips hidden folders and the usual build and package folders,
// comparing in lower case.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace pv {

inline constexpr int FIND_MAX_DEPTH = 7;
inline constexpr std::size_t FIND_MAX_RESULTS = 50;
inline constexpr int SEARCH_MAX_DEPTH = 5;
inline constexpr std::size_t SEARCH_MAX_HITS = 80;
inline constexpr std::uint64_t SEARCH_MAX_FILE_BYTES = 2'000'000;
inline constexpr std::size_t BINARY_PROBE_BYTES = 1000;
inline constexpr std::size_t SEARCH_LINE_MAX_CHARS = 160;
inline constexpr std::size_t SEARCH_RESULT_MAX_CHARS = 30000;

Result<std::string> find_files(const Json& args);   // query*, dir (default "~")
Result<std::string> search_text(const Json& args);  // query*, dir (default "~")

// Appends to results the paths under folder whose lowered name contains q (already lowered).
void find_walk(const std::string& folder, const std::string& q, std::vector<std::string>& results,
               int level);
// Appends to hits the lines "path:number: text" of files under folder that contain q.
void search_walk(const std::string& folder, const std::string& q, std::vector<std::string>& hits,
                 int level);

}  // namespace pv
