#include "shell/command_runtime.hpp"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace pv {

struct CommandRuntime::State {
  std::string name;
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::pair<std::uint64_t, std::function<void(std::uint64_t)>>> jobs;
  std::size_t workers = 0;
  std::size_t idle = 0;
  std::uint64_t next_job = 1;
};

namespace {

void worker_loop(CommandRuntime::State* s) {
  pthread_setname_np(pthread_self(), s->name.substr(0, 15).c_str());
  std::unique_lock lock(s->mutex);
  for (;;) {
    ++s->idle;
    const bool got =
        s->wake.wait_for(lock, CommandRuntime::IDLE_EXIT, [s] { return !s->jobs.empty(); });
    --s->idle;
    if (!got) {
      --s->workers;
      return;
    }
    auto [number, job] = std::move(s->jobs.front());
    s->jobs.pop_front();
    lock.unlock();
    job(number);
    job = nullptr;  // its captures go before the worker waits again
    lock.lock();
  }
}

}  // namespace

CommandRuntime::CommandRuntime(std::string name) : state_(new State) {
  state_->name = std::move(name);
}

// Never destroyed: detached workers may still be waiting on the state at exit.
CommandRuntime& CommandRuntime::tasks() {
  static CommandRuntime* runtime = new CommandRuntime("cmd-task");
  return *runtime;
}

CommandRuntime& CommandRuntime::pool() {
  static CommandRuntime* runtime = new CommandRuntime("cmd-pool");
  return *runtime;
}

Result<std::uint64_t> CommandRuntime::post(std::function<void(std::uint64_t)> job) {
  State* s = state_;
  std::lock_guard lock(s->mutex);
  const std::uint64_t number = s->next_job++;
  s->jobs.emplace_back(number, std::move(job));
  // Idle workers that are already woken for queued jobs do not count as free.
  if (s->idle < s->jobs.size() && s->workers < MAX_WORKERS) {
    try {
      std::thread(worker_loop, s).detach();
      ++s->workers;
    } catch (const std::system_error& e) {
      if (s->workers == 0) {
        s->jobs.pop_back();
        return fail(e.what());
      }
    }
  }
  s->wake.notify_one();
  return number;
}

}  // namespace pv
