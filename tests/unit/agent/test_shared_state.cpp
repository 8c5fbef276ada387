/*
 * Checks the agent's shared state. Copies of a PV made by create() share one stop flag, one busy
 * flag and one pending-confirmation table. resolve_confirm answers a waiting confirmation and
 * erases it from that table under the table's mutex. session_new builds ids from the clock, and
 * run_blocking runs jobs on other threads and reports either their value or the text of what they
 * threw.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/blocking_pool.hpp"
#include "shared_state/app_state.hpp"
#include "support/testkit.hpp"

namespace {

using namespace std::chrono_literals;

TEST(SharedState, CopiesShareFlagsAndConfirmations) {
  pv::PV a = pv::PV::create();
  // b = a is a plain copy, yet setting b's stop flag shows through a, so the flags are held by
  // pointer; only a fresh create() yields separate ones.
  pv::PV b = a;
  b.stop_flag->store(true);
  EXPECT_TRUE(a.stop_flag->load());
  EXPECT_FALSE(a.busy_flag->load());
  EXPECT_EQ(a.pending_confirms.get(), b.pending_confirms.get());
  EXPECT_NE(pv::PV::create().stop_flag.get(), a.stop_flag.get());
}

TEST(ResolveConfirm, AnswersOnceAndForgetsTheEntry) {
  pv::PV pv = pv::PV::create();
  pv::ConfirmSender sender;
  auto answer = sender.get_future();
  {
    // The lock is scoped so it is released before resolve_confirm is called on the same table.
    pv::MutexLock lock(pv.pending_confirms->mutex);
    pv.pending_confirms->map.emplace("call_1", std::move(sender));
  }

  pv::resolve_confirm(pv, "call_9", true);  // an unknown id does nothing
  // A zero wait that times out proves the unknown id left call_1 unanswered.
  EXPECT_EQ(answer.wait_for(0ms), std::future_status::timeout);
  pv::resolve_confirm(pv, "call_1", false);
  ASSERT_EQ(answer.wait_for(0ms), std::future_status::ready);
  EXPECT_FALSE(answer.get());
  {
    pv::MutexLock lock(pv.pending_confirms->mutex);
    EXPECT_TRUE(pv.pending_confirms->map.empty());
  }
  pv::resolve_confirm(pv, "call_1", true);  // answered already: nothing left to answer

  // A waiter that has gone: the answer is dropped without harm.
  {
    pv::ConfirmSender s2;
    { auto gone = s2.get_future(); }
    pv::MutexLock lock(pv.pending_confirms->mutex);
    pv.pending_confirms->map.emplace("call_2", std::move(s2));
  }
  pv::resolve_confirm(pv, "call_2", true);
  pv::MutexLock lock(pv.pending_confirms->mutex);
  // Even with no receiver, the entry must still be erased from the table.
  EXPECT_TRUE(pv.pending_confirms->map.empty());
}

TEST(ResolveConfirm, FromAnotherThreadWakesTheWaiter) {
  pv::PV pv = pv::PV::create();
  pv::ConfirmSender sender;
  auto answer = sender.get_future();
  {
    pv::MutexLock lock(pv.pending_confirms->mutex);
    pv.pending_confirms->map.emplace("c", std::move(sender));
  }
  // The lambda copies pv; the copy still reaches the same confirmation table, which is what lets
  // the other thread find c.
  std::thread t([pv] {
    // The delay means the answer usually arrives while the main thread is already blocked in
    // wait_for.
    std::this_thread::sleep_for(20ms);
    pv::resolve_confirm(pv, "c", true);
  });
  ASSERT_EQ(answer.wait_for(pvtest::scaled(20s)), std::future_status::ready);
  EXPECT_TRUE(answer.get());
  t.join();
}

TEST(SessionNew, MillisecondsOfTheClock) {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  using std::chrono::system_clock;
  // The id's number must fall between two clock readings taken around session_new, e.g. before
  // 1000, id s1002, after 1003.
  const auto before = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  const std::string id = pv::session_new();
  const auto after = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  ASSERT_GE(id.size(), 2u);
  EXPECT_EQ(id[0], 's');
  const long long ms = std::stoll(id.substr(1));
  EXPECT_GE(ms, before);
  EXPECT_LE(ms, after);
  // Everything after the leading s must be digits, which rules out a sign or trailing text that
  // stoll would accept or stop at.
  EXPECT_EQ(id.find_first_not_of("0123456789", 1), std::string::npos);
}

TEST(BlockingPool, ValuesAndCrashes) {
  auto ok = pv::run_blocking([] { return std::string("做完了"); });
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "做完了");

  // A thrown std::runtime_error becomes an error result carrying its message text unchanged.
  auto crashed = pv::run_blocking([]() -> std::string { throw std::runtime_error("磁盘炸了"); });
  ASSERT_FALSE(crashed);
  EXPECT_EQ(crashed.error(), "磁盘炸了");

  // A thrown value that is no exception object still yields an error with some non-empty text.
  auto odd = pv::run_blocking([]() -> int { throw 42; });
  ASSERT_FALSE(odd);
  EXPECT_FALSE(odd.error().empty());

  // The job runs on another thread than the caller's.
  auto id = pv::run_blocking([] { return std::this_thread::get_id(); });
  ASSERT_TRUE(id);
  EXPECT_NE(*id, std::this_thread::get_id());
}

TEST(BlockingPool, LongJobsDoNotHoldOthers) {
  // One job blocks until released; others posted once it runs still run.
  std::promise<void> release;
  // Shared so the copy captured by the blocker thread and the copy inside the job can both wait on
  // it.
  std::shared_future<void> gate = release.get_future().share();
  std::promise<void> blocking;
  std::thread blocker([gate, &blocking] {
    (void)pv::run_blocking([gate, &blocking] {
      blocking.set_value();
      gate.wait();
      return 1;
    });
  });
  // Waiting here makes the other jobs post only once the long job is running and holding a pool
  // thread.
  blocking.get_future().wait();
  std::vector<std::thread> others;
  std::atomic<int> done{0};
  for (int i = 0; i < 8; ++i)
    others.emplace_back([&done, i] {
      auto r = pv::run_blocking([i] { return i * 2; });
      if (r && *r == i * 2) ++done;
    });
  // If the eight short jobs had to wait behind the held one, these joins would never return; the
  // gate is released only afterwards.
  for (auto& t : others) t.join();
  EXPECT_EQ(done.load(), 8);
  release.set_value();
  blocker.join();
}

}  // namespace
