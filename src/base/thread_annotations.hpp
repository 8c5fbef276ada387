// Lock annotations for clang's -Wthread-safety, and the mutex types that carry them.
//
// libstdc++'s std::mutex and std::lock_guard carry no annotations, so shared state is guarded
// by `pv::Mutex` and locked with `pv::MutexLock`; clang then checks that every access to a
// member marked PV_GUARDED_BY(mu) happens with mu held. Under gcc the macros expand to nothing.
//
// Waiting: `pv::CondVar::wait(lock)` takes the MutexLock that holds the mutex. Write the wait
// as a loop over the condition (`while (!ready_) cv_.wait(lock);`), not with a predicate
// lambda: the analysis does not know that a lambda runs with the lock held.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define PV_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define PV_THREAD_ANNOTATION(x)
#endif

#define PV_CAPABILITY(x) PV_THREAD_ANNOTATION(capability(x))
#define PV_SCOPED_CAPABILITY PV_THREAD_ANNOTATION(scoped_lockable)
#define PV_GUARDED_BY(x) PV_THREAD_ANNOTATION(guarded_by(x))
#define PV_PT_GUARDED_BY(x) PV_THREAD_ANNOTATION(pt_guarded_by(x))
#define PV_ACQUIRED_BEFORE(...) PV_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define PV_ACQUIRED_AFTER(...) PV_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define PV_REQUIRES(...) PV_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define PV_ACQUIRE(...) PV_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define PV_RELEASE(...) PV_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define PV_TRY_ACQUIRE(...) PV_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define PV_EXCLUDES(...) PV_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define PV_ASSERT_CAPABILITY(x) PV_THREAD_ANNOTATION(assert_capability(x))
#define PV_RETURN_CAPABILITY(x) PV_THREAD_ANNOTATION(lock_returned(x))
#define PV_NO_THREAD_SAFETY_ANALYSIS PV_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace pv {

// A std::mutex the analysis knows about. constexpr-constructible, so a namespace-scope
// `constinit Mutex` needs no function-local static to dodge the initialisation order.
class PV_CAPABILITY("mutex") Mutex {
 public:
  constexpr Mutex() noexcept = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() PV_ACQUIRE() { m_.lock(); }
  void unlock() PV_RELEASE() { m_.unlock(); }
  bool try_lock() PV_TRY_ACQUIRE(true) { return m_.try_lock(); }

 private:
  friend class CondVar;
  std::mutex m_;
};

// Holds a Mutex for its scope; `unlock()` and `lock()` let a scope let go for a while (a call
// that must not run under the lock) and take it back.
class PV_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& m) PV_ACQUIRE(m) : m_(m) { m_.lock(); }
  ~MutexLock() PV_RELEASE() {
    if (held_) m_.unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void unlock() PV_RELEASE() {
    m_.unlock();
    held_ = false;
  }
  void lock() PV_ACQUIRE() {
    m_.lock();
    held_ = true;
  }

 private:
  friend class CondVar;
  Mutex& m_;
  bool held_ = true;
};

// A condition variable waited on through a MutexLock. The mutex is let go while waiting and
// held again when a wait returns, as with std::condition_variable.
class CondVar {
 public:
  void notify_one() noexcept { cv_.notify_one(); }
  void notify_all() noexcept { cv_.notify_all(); }

  void wait(MutexLock& lock) PV_NO_THREAD_SAFETY_ANALYSIS {
    std::unique_lock<std::mutex> u(lock.m_.m_, std::adopt_lock);
    cv_.wait(u);
    u.release();
  }
  // false when the time ran out.
  template <class Clock, class Duration>
  bool wait_until(MutexLock& lock,
                  std::chrono::time_point<Clock, Duration> t) PV_NO_THREAD_SAFETY_ANALYSIS {
    std::unique_lock<std::mutex> u(lock.m_.m_, std::adopt_lock);
    const bool woke = cv_.wait_until(u, t) == std::cv_status::no_timeout;
    u.release();
    return woke;
  }

 private:
  std::condition_variable cv_;
};

}  // namespace pv
