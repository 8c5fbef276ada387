#pragma once
// A stand-in for the running application in command tests: "pv" events are kept in a recording
// sink, other channels in a list; window requests and exits are counted.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "fakes/recording_sink.hpp"
#include "shell/app_handle.hpp"

namespace pvtest {

class FakeApp final : public pv::AppHandle {
 public:
  void emit(const std::string& channel, pv::Json payload) override;
  void minimize_main_window() override { ++minimized; }
  void exit(int code) override;

  std::vector<std::pair<std::string, pv::Json>> other_channels() const;
  std::vector<int> exit_codes() const;

  std::shared_ptr<RecordingSink> events = std::make_shared<RecordingSink>();
  std::atomic<int> minimized{0};

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, pv::Json>> other_;
  std::vector<int> exits_;
};

}  // namespace pvtest
