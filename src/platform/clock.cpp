/*
 * Reads the wall clock two ways: as local-time text through localtime_r and strftime, and as
 * milliseconds since the epoch.
 */
#include "platform/clock.hpp"

#include <chrono>
#include <ctime>

namespace pv {

std::string now_text() {
  const std::time_t t = std::time(nullptr);
  if (t == static_cast<std::time_t>(-1)) return {};
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return {};
  char buf[64];
  // strftime gives 0 when the text does not fit.
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
  return std::string(buf, n);
}

std::uint64_t unix_millis() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace pv
