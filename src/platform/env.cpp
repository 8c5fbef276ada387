/*
 * Reads an environment variable; a missing value and a non-UTF-8 value both count as not set.
 */
#include "platform/env.hpp"

#include <cstdlib>

#include "base/utf8.hpp"

namespace pv {

std::optional<std::string> env_get(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !utf8_valid(v)) return std::nullopt;
  return std::string(v);
}

}  // namespace pv
