#include "base/os_error.hpp"

#include <cerrno>
#include <cstring>

namespace pv {

std::string error_text(int errnum) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not point into buf.
  const char* msg = strerror_r(errnum, buf, sizeof buf);
  return std::string(msg) + " (os error " + std::to_string(errnum) + ")";
}

std::string last_error_text() { return error_text(errno); }

}  // namespace pv
