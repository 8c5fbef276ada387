/*
 * Passes "pv" channel messages on to the shared recording sink. Messages on any other channel, and
 * each exit code, go into lists guarded by one mutex and are read back as copies.
 */
#include "fakes/shell_app.hpp"

namespace pvtest {

void FakeApp::emit(const std::string& channel, pv::Json payload) {
  if (channel == pv::PV_CHANNEL) return events->emit(std::move(payload));
  std::lock_guard lock(mu_);
  other_.emplace_back(channel, std::move(payload));
}

void FakeApp::exit(int code) {
  std::lock_guard lock(mu_);
  exits_.push_back(code);
}

std::vector<std::pair<std::string, pv::Json>> FakeApp::other_channels() const {
  std::lock_guard lock(mu_);
  return other_;
}

std::vector<int> FakeApp::exit_codes() const {
  std::lock_guard lock(mu_);
  return exits_;
}

}  // namespace pvtest
