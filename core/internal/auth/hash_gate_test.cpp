/*
 * Checks HashGate with real threads: the slot limit holds under load, a caller past its wait is
 * refused, and freed slots pass on in order of arrival. The order test polls waiting() so that one
 * thread is queued before the next starts.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "auth/auth.hpp"

namespace velora::auth {
namespace {

using namespace std::chrono_literals;

// Waits (bounded) for a condition that another thread brings about.
template <class F>
bool eventually(F&& f) {
  for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
    if (f()) return true;
    std::this_thread::sleep_for(1ms);
  }
  // One last check, for a condition that came true during the final sleep.
  return f();
}

TEST(HashGate, NeverMoreThanItsSlotsRunAtOnceAndEveryCallerGetsATurnWithinTheWait) {
  // Twelve callers on three slots need about four rounds of 20 ms, far below the 30 s wait.
  HashGate gate(3, 30s);
  std::atomic<int> now{0}, most{0};
  std::vector<std::future<void>> calls;
  for (int i = 0; i < 12; ++i) {
    calls.push_back(std::async(std::launch::async, [&] {
      gate.run([&] {
        int n = ++now;
        // Raises most to n; a failed exchange reloads seen, so the loop ends once another thread
        // has stored as much.
        for (int seen = most.load(); n > seen && !most.compare_exchange_weak(seen, n);) {
        }
        std::this_thread::sleep_for(20ms);
        --now;
        return 0;
      });
    }));
  }
  for (auto& c : calls) EXPECT_NO_THROW(c.get());
  EXPECT_LE(most.load(), 3);
  EXPECT_GE(most.load(), 1);
  EXPECT_EQ(gate.inUse(), 0);
}

TEST(HashGate, ACallerPastTheWaitIsRefusedAndAFreedSlotGoesToTheOldestWaiter) {
  HashGate gate(1, 10s);
  std::vector<char> order;
  std::mutex orderMu;
  std::optional<HashGate::Slot> held(std::in_place, gate);

  HashGate impatient(1, 30ms);
  HashGate::Slot other(impatient);
  // The refused caller takes itself out of the queue before throwing, so waiting() is 0 while
  // other still holds the one slot.
  EXPECT_THROW(HashGate::Slot{impatient}, HashBusy);
  EXPECT_EQ(impatient.waiting(), 0);
  EXPECT_EQ(impatient.inUse(), 1);

  auto waiter = [&](char name) {
    return std::async(std::launch::async, [&, name] {
      gate.run([&] {
        std::lock_guard lk(orderMu);
        order.push_back(name);
        return 0;
      });
    });
  };
  auto a = waiter('a');
  ASSERT_TRUE(eventually([&] { return gate.waiting() == 1; }));
  auto b = waiter('b');
  ASSERT_TRUE(eventually([&] { return gate.waiting() == 2; }));
  // Hands the slot straight to a, whose release hands it to b; the count in use falls to 0 only
  // after b.
  held.reset();
  a.get();
  b.get();
  EXPECT_EQ(order, (std::vector<char>{'a', 'b'}));
  EXPECT_EQ(gate.inUse(), 0);
}

}  // namespace
}  // namespace velora::auth
