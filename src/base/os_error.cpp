#include "base/os_error.hpp"

#include <cerrno>
#include <cstring>

namespace pv {

std::string error_text(int errnum) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not point into buf.
  const char* msg = strerror_r(errnum, buf, sizeof buf);
  std::string out(msg);
  out.append(" (os error ").append(std::to_string(errnum)).append(")");
  return out;
}

std::string last_error_text() {
  return error_text(errno);
}

}  // namespace pv
