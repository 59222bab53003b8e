#pragma once
// Answers kept per key. An entry answers for the change counter it was built
// under, for the basis it was built for (the fields of the asking record the
// answer depends on, compared whole), and for the instants from its build up
// to its end. A request that read an older counter never replaces a newer
// entry.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "timeutil/timeutil.hpp"

namespace velora::domain {

template <class Basis, class Answer>
class CountedCache {
 public:
  struct Entry {
    Basis basis;
    std::int64_t counter = 0;
    timeutil::Instant from;                  // the instant it was built for
    std::optional<timeutil::Instant> until;  // where it stops holding; none: no end
    // Shared, so that a hit copies it outside the lock.
    std::shared_ptr<const Answer> answer;
  };

  // The answer kept under key when it holds for the basis, counter and instant.
  std::optional<Answer> find(std::string_view key, const Basis& basis, std::int64_t counter,
                             timeutil::Instant at) const {
    auto found = kept(key, basis, counter, at);
    if (!found) return std::nullopt;
    return *found;
  }
  // As find, without a copy: the kept answer itself, as built.
  std::shared_ptr<const Answer> kept(std::string_view key, const Basis& basis, std::int64_t counter,
                                     timeutil::Instant at) const {
    std::shared_ptr<const Answer> found;
    {
      std::lock_guard lock(mu_);
      auto it = entries_.find(key);
      if (it == entries_.end()) return nullptr;
      const Entry& e = it->second;
      if (e.counter != counter || !(e.basis == basis)) return nullptr;
      if (at < e.from || (e.until && !(at < *e.until))) return nullptr;
      found = e.answer;
    }
    hits.fetch_add(1, std::memory_order_relaxed);
    return found;
  }

  void put(std::string_view key, Entry e) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    if (it != entries_.end()) {
      if (it->second.counter > e.counter) return;
      it->second = std::move(e);
      return;
    }
    if (entries_.size() >= capacity) entries_.clear();
    entries_.emplace(std::string(key), std::move(e));
  }

  // Entries kept at most; beyond it the cache starts over.
  std::size_t capacity = 200000;
  // Answers served from an entry, and requests that built one.
  mutable std::atomic<std::uint64_t> hits{0};
  std::atomic<std::uint64_t> misses{0};

 private:
  mutable std::mutex mu_;
  std::map<std::string, Entry, std::less<>> entries_;
};

}  // namespace velora::domain
