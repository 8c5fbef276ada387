#include "platform/process.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/os_error.hpp"
#include "base/utf8.hpp"
#include "platform/spawn.hpp"

namespace pv {
namespace {

using Clock = std::chrono::steady_clock;

struct DrainResult {
  std::string bytes;
  bool at_end = false;  // the pipe reached its end (or failed): nothing more will come
};

// Takes what the pipe holds right now, without waiting for more.
void read_buffered(int fd, std::string& out) {
  int avail = 0;
  if (::ioctl(fd, FIONREAD, &avail) != 0 || avail <= 0) return;
  const std::size_t old = out.size();
  out.resize(old + static_cast<std::size_t>(avail));
  ssize_t got;
  do {
    got = ::read(fd, out.data() + old, static_cast<std::size_t>(avail));
  } while (got < 0 && errno == EINTR);
  out.resize(old + static_cast<std::size_t>(got > 0 ? got : 0));
}

// The body of one reader thread: reads the pipe to its end into a growing buffer. A read error
// ends the reading and keeps what was read. Once stop_fd turns readable only the bytes already
// in the pipe are taken, so a process that keeps the pipe open cannot hold the caller.
DrainResult drain_pipe_thread(int fd, int stop_fd) {
  constexpr std::size_t CHUNK = 65536;
  DrainResult r;
  pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      r.at_end = true;
      return r;
    }
    if (fds[0].revents != 0) {
      const std::size_t old = r.bytes.size();
      r.bytes.resize(old + CHUNK);
      const ssize_t got = ::read(fd, r.bytes.data() + old, CHUNK);
      r.bytes.resize(old + static_cast<std::size_t>(got > 0 ? got : 0));
      if (got > 0 || (got < 0 && errno == EINTR)) continue;
      r.at_end = true;
      return r;
    }
    if (fds[1].revents != 0) {
      read_buffered(fd, r.bytes);
      return r;
    }
  }
}

// The two reader threads of one run.
class Readers {
 public:
  Readers() = default;
  Readers(const Readers&) = delete;
  Readers& operator=(const Readers&) = delete;

  ~Readers() {
    stop();
    for (std::thread& t : threads_)
      if (t.joinable()) t.join();
    if (stop_fd_ >= 0) ::close(stop_fd_);
  }

  Status prepare() {
    stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
    if (stop_fd_ < 0) return fail(last_error_text());
    return {};
  }

  Status start(int out_fd, int err_fd) {
    const int fds[2] = {out_fd, err_fd};
    for (int i = 0; i < 2; ++i) {
      try {
        threads_[i] = std::thread([this, i, fd = fds[i]] {
          DrainResult r;
          try {
            r = drain_pipe_thread(fd, stop_fd_);
          } catch (...) {
            r = DrainResult{};  // a reader that failed counts as having read nothing
          }
          std::lock_guard<std::mutex> lock(m_);
          results_[i] = std::move(r);
          ++done_;
          cv_.notify_all();
        });
      } catch (const std::exception& e) {
        return fail(e.what());
      }
    }
    return {};
  }

  // Waits until both readers reach their pipes' ends, at most `bound`; then tells the rest to
  // take what is buffered and stop, and joins both.
  void finish(std::chrono::milliseconds bound) {
    {
      std::unique_lock<std::mutex> lock(m_);
      cv_.wait_for(lock, bound, [this] { return done_ == 2; });
    }
    stop();
    for (std::thread& t : threads_)
      if (t.joinable()) t.join();
  }

  DrainResult& result(int i) { return results_[i]; }

 private:
  void stop() {
    if (stop_fd_ < 0) return;
    const std::uint64_t one = 1;
    ssize_t n;
    do {
      n = ::write(stop_fd_, &one, sizeof one);
    } while (n < 0 && errno == EINTR);
  }

  int stop_fd_ = -1;
  std::thread threads_[2];
  DrainResult results_[2];
  std::mutex m_;
  std::condition_variable cv_;
  int done_ = 0;
};

Clock::time_point deadline_after(std::chrono::nanoseconds limit) {
  const Clock::time_point now = Clock::now();
  if (limit > Clock::time_point::max() - now) return Clock::time_point::max();
  return now + std::chrono::duration_cast<Clock::duration>(limit);
}

void end_tree(ChildProcess& child) {
  kill_process_group(child, SIGKILL);
  (void)wait_child(child);
}

// A pipe that reached its end is closed; one still held open by a process that outlived the
// run is drained in the background, so a later write there does not kill that process.
void settle_pipe(int& fd, bool at_end) {
  if (fd < 0) return;
  if (at_end)
    ::close(fd);
  else
    discard_pipe_in_background(fd);
  fd = -1;
}

}  // namespace

Result<ProcessOutcome> run_with_timeout(const ProcessCommand& cmd,
                                        std::chrono::nanoseconds limit) {
  return run_with_timeout(cmd, limit, RunOptions{});
}

Result<ProcessOutcome> run_with_timeout(const ProcessCommand& cmd,
                                        std::chrono::nanoseconds limit,
                                        const RunOptions& options) {
  Readers readers;
  if (Status s = readers.prepare(); !s) return std::move(s).take_error();

  SpawnOptions spawn_options;
  spawn_options.new_session = options.new_session;
  Result<ChildProcess> spawned = spawn_child(cmd, spawn_options);
  if (!spawned) return std::move(spawned).take_error();
  ChildProcess& child = *spawned;

  if (Status s = readers.start(child.stdout_fd, child.stderr_fd); !s) {
    end_tree(child);
    readers.finish(std::chrono::milliseconds(0));
    return std::move(s).take_error();
  }
  const Clock::time_point deadline = deadline_after(limit);

  ProcessOutcome outcome;
  std::optional<Error> query_error;
  bool left_running = false;
  for (;;) {
    // The child's state comes before the clock: an exit during the last pause counts as an exit.
    Result<std::optional<int>> state = try_wait(child);
    if (!state) {
      // Nothing may be left behind: end the tree and collect the readers before failing.
      query_error = std::move(state).take_error();
      end_tree(child);
      break;
    }
    if (state->has_value()) {
      outcome.exit_code = **state;
      break;
    }
    if (Clock::now() >= deadline) {
      if (options.leave_running_at_limit) {
        left_running = true;
      } else {
        end_tree(child);
        outcome.timed_out = true;
      }
      break;
    }
    // Wakes at the child's exit; otherwise checks again after one poll interval.
    wait_exit_event(child, POLL_INTERVAL_MS);
  }

  readers.finish(std::chrono::milliseconds(left_running ? 0 : OUTPUT_LINGER_MS));
  settle_pipe(child.stdout_fd, readers.result(0).at_end);
  settle_pipe(child.stderr_fd, readers.result(1).at_end);
  if (left_running) release_to_reaper(std::move(child));
  if (query_error) return std::move(*query_error);

  outcome.stdout_text = utf8_lossy(readers.result(0).bytes);
  outcome.stderr_text = utf8_lossy(readers.result(1).bytes);
  return outcome;
}

}  // namespace pv
