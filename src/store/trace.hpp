#pragma once
// The trace log: "<data folder>/trace.jsonl", one compact JSON line per event
// {"data", "kind", "ts"} (keys in byte order, ts the local time text), with one older
// generation "trace.jsonl.1". Nothing reads it back, and writing it never fails its caller.
//
// One process-wide lock is held around the size check, the rotation and the append, so two
// callers never rotate twice (which would drop the older generation). Each line is one
// write(2) in append mode; the files are created mode 0600.

#include <cstdint>
#include <string_view>

#include "base/json.hpp"

namespace pv {

// The current file is moved aside before an append when it is larger than this.
inline constexpr std::uint64_t TRACE_ROTATE_BYTES = 5'000'000;

void trace_event(std::string_view kind, Json data);

}  // namespace pv
