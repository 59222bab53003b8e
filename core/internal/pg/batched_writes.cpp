#include "pg/batched_writes.hpp"

#include <climits>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace velora::pg::detail {

// The word's own futex, so that a sleeper does not spin first (as a wait on
// the atomic itself may) and a wake-up needs nothing but the address.
static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));

void sleepWhile(const std::atomic<std::uint32_t>& word, std::uint32_t seen) {
  // An early return (a signal, a changed word, a stray wake-up) is the
  // caller's to check.
  syscall(SYS_futex, reinterpret_cast<const std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
}

void wakeSleepers(const std::atomic<std::uint32_t>* word) {
  syscall(SYS_futex, reinterpret_cast<const std::uint32_t*>(word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

}  // namespace velora::pg::detail
