#include "api/build_gate.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velora::api {
namespace {

using namespace std::chrono_literals;

template <class F>
bool eventually(F&& f) {
  for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
    if (f()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return f();
}

// One address's reads lined up, another's read behind them: a freed slot
// goes to the other address first, then the first address's reads follow
// in the order they came; the gate never holds more than its slots.
TEST(BuildGate, AFreedSlotGoesToTheAddressHoldingFewestThenInArrivalOrder) {
  for (int slots : {1, 2}) {
    BuildGate gate(slots, 10s);
    std::vector<std::optional<BuildGate::Slot>> held(slots);
    for (auto& h : held) h.emplace(gate, "10.0.0.1");
    std::mutex mu;
    std::vector<std::string> order;
    std::vector<std::thread> waiters;
    auto wait = [&](std::string address, std::string name) {
      waiters.emplace_back([&, address, name] {
        BuildGate::Slot s(gate, address);
        ASSERT_TRUE(s.held());
        std::lock_guard lk(mu);
        order.push_back(name);
        EXPECT_LE(gate.inUse(), slots);
      });
      ASSERT_TRUE(eventually([&] { return gate.waiting() == static_cast<int>(waiters.size()); }));
    };
    wait("10.0.0.1", "a1");
    wait("10.0.0.1", "a2");
    wait("10.0.0.2", "b");
    // One slot freed: each waiter in turn takes it from the one before, so
    // their order is the gate's alone while the other slots stay held.
    held[0].reset();
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lk(mu);
      return order.size() == 3;
    }));
    for (auto& h : held) h.reset();
    for (auto& t : waiters) t.join();
    EXPECT_EQ(order.front(), "b") << slots << " slots";
    EXPECT_EQ(std::vector<std::string>(order.begin() + 1, order.end()), (std::vector<std::string>{"a1", "a2"}));
    EXPECT_EQ(gate.inUse(), 0);
    EXPECT_EQ(gate.waiting(), 0);
  }
}

TEST(BuildGate, AReadPastTheWaitGetsNoSlotAndLeavesTheLine) {
  BuildGate gate(1, 30ms);
  BuildGate::Slot first(gate, "10.0.0.1");
  ASSERT_TRUE(first.held());
  {
    BuildGate::Slot late(gate, "10.0.0.2");
    EXPECT_FALSE(late.held());
  }
  EXPECT_EQ(gate.waiting(), 0);
  EXPECT_EQ(gate.inUse(), 1);
}

}  // namespace
}  // namespace velora::api
