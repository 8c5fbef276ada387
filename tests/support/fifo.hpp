#pragma once
// Runs a step that must not wait on a FIFO put in place of one of the program's files. When it
// has not returned within a generous limit (it waits in open or read), the FIFO gets a reader
// and a writer of its own so the step can end, and the run counts as a hang.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>

namespace pvtest {

inline bool returns_without_waiting_on_fifo(const std::string& fifo,
                                            const std::function<void()>& step,
                                            std::chrono::seconds limit = std::chrono::seconds(20)) {
  std::packaged_task<void()> task(step);
  std::future<void> done = task.get_future();
  std::thread runner(std::move(task));
  const bool in_time = done.wait_for(limit) == std::future_status::ready;
  if (!in_time) {
    const int r = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    const int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (w >= 0) ::close(w);  // a waiting reader sees the end
    runner.join();
    if (r >= 0) ::close(r);
  } else {
    runner.join();
  }
  return in_time;
}

}  // namespace pvtest
