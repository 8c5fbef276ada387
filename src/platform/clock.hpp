#pragma once
// Clocks: the local wall-clock text that is the program's one clock text, and the
// milliseconds since 1970 that session ids use.

#include <cstdint>
#include <string>

namespace pv {

// Local time as "yyyy-MM-dd HH:mm"; the empty text when the local time cannot be read.
std::string now_text();

// Milliseconds since 1970-01-01 00:00:00 UTC of the system clock, 0 when it reads earlier.
std::uint64_t unix_millis();

}  // namespace pv
