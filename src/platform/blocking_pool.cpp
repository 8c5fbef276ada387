#include "platform/blocking_pool.hpp"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace pv {

struct BlockingPool::State {
  std::string name;
  std::size_t max_workers = 0;
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> queue;
  std::size_t workers = 0;
  std::size_t idle = 0;
};

namespace {

void worker_loop(BlockingPool::State* st) {
  pthread_setname_np(pthread_self(), st->name.substr(0, 15).c_str());
  std::unique_lock lock(st->mutex);
  for (;;) {
    ++st->idle;
    const bool got =
        st->wake.wait_for(lock, BlockingPool::IDLE_EXIT, [&] { return !st->queue.empty(); });
    --st->idle;
    if (!got) {
      --st->workers;
      return;
    }
    auto job = std::move(st->queue.front());
    st->queue.pop_front();
    lock.unlock();
    try {
      job();
    } catch (...) {
      // A posted job has nobody to report to; the worker carries on.
    }
    job = nullptr;
    lock.lock();
  }
}

}  // namespace

BlockingPool::BlockingPool(std::string name, std::size_t max_workers) : state_(new State) {
  state_->name = std::move(name);
  state_->max_workers = max_workers;
}

BlockingPool& BlockingPool::shared() {
  static BlockingPool* pool = new BlockingPool("blocking", MAX_WORKERS);
  return *pool;
}

Status BlockingPool::post(std::function<void()> job) {
  std::unique_lock lock(state_->mutex);
  state_->queue.push_back(std::move(job));
  if (state_->idle >= state_->queue.size() || state_->workers >= state_->max_workers) {
    state_->wake.notify_one();
    return {};
  }
  try {
    std::thread(worker_loop, state_).detach();
    ++state_->workers;
  } catch (const std::system_error& e) {
    if (state_->workers == 0) {
      state_->queue.pop_back();
      return fail(e.what());
    }
    state_->wake.notify_one();  // an existing worker will get to it
  }
  return {};
}

std::string exception_text(std::exception_ptr e) {
  try {
    std::rethrow_exception(std::move(e));
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace pv
