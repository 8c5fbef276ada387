#pragma once
// The text of an operating-system error: the system's message, then " (os error N)".

#include <string>

namespace pv {

std::string error_text(int errnum);
// error_text(errno) of the calling thread's last error.
std::string last_error_text();

}  // namespace pv
