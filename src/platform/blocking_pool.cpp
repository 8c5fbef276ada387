/*
 * Runs posted jobs on detached worker threads that all share one State. post queues a job under
 * the mutex, then either wakes a waiting worker or starts a new one. Each worker takes jobs from
 * the front of the queue and leaves once none arrives within IDLE_EXIT. The idle and workers
 * counts, kept under the same mutex, are what decide whether post starts a thread.
 */
#include "platform/blocking_pool.hpp"

#include <pthread.h>

#include <chrono>
#include <deque>
#include <system_error>
#include <thread>

#include "base/thread_annotations.hpp"

namespace pv {

struct BlockingPool::State {
  std::string name;
  std::size_t max_workers = 0;
  Mutex mutex;
  CondVar wake;
  std::deque<std::function<void()>> queue PV_GUARDED_BY(mutex);
  std::size_t workers PV_GUARDED_BY(mutex) = 0;
  std::size_t idle PV_GUARDED_BY(mutex) = 0;
};

namespace {

void worker_loop(BlockingPool::State* st) {
  pthread_setname_np(pthread_self(), st->name.substr(0, 15).c_str());
  MutexLock lock(st->mutex);
  for (;;) {
    ++st->idle;
    const auto deadline = std::chrono::steady_clock::now() + BlockingPool::IDLE_EXIT;
    while (st->queue.empty())
      if (!st->wake.wait_until(lock, deadline)) break;
    // The queue is looked at again after the wait, because a job may have been queued just as the
    // deadline passed.
    const bool got = !st->queue.empty();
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
    // The job's captures are destroyed here, before the lock is taken again, so their destructors
    // never run under the mutex.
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
  MutexLock lock(state_->mutex);
  state_->queue.push_back(std::move(job));
  // With one idle worker and one queued job, waking that worker is enough; with two queued jobs
  // and one idle worker, a thread is started unless the cap is reached.
  if (state_->idle >= state_->queue.size() || state_->workers >= state_->max_workers) {
    state_->wake.notify_one();
    return {};
  }
  try {
    std::thread(worker_loop, state_).detach();
    ++state_->workers;
  } catch (const std::system_error& e) {
    // With no worker at all, nobody would ever run the job, so it is taken back out of the queue.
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
