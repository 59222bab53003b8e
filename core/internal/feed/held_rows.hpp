#pragma once
// Rows read from the database kept in memory while a watch of the change
// feed tells of every change of their owners (an organisation, a tenant).
//
// A row answers in place of its statement until the feed tells of a change
// of its owner (or of every owner), stops listening, or listens afresh; a
// row read across such a word is not kept. Before the feed first listens
// nothing is kept, so a process without a feed reads on every request.
//
//   const auto mark = rows.mark();      // before the read
//   Row r = readFromDatabase(id);
//   rows.keep(id, ownerOf(r), r, mark); // dropped when a word came since mark
//   ...
//   if (auto held = rows.find(id)) ...  // no statement
//
// The words (listening, lost, changed) come in the order the database
// committed the changes. Finding takes a shared lock that is never held
// across a statement.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace velora::feed {

template <class Row>
class HeldRows {
 public:
  // The feed's words.
  void listening() {
    std::unique_lock lock(mu_);
    startOverLocked();
    listening_ = true;
  }
  void lost() {
    std::unique_lock lock(mu_);
    startOverLocked();
    listening_ = false;
  }
  // A change of the owner's rows; an empty owner: of every owner's.
  void changed(std::string_view owner) {
    std::unique_lock lock(mu_);
    if (owner.empty()) return startOverLocked();
    changedAt_[std::string(owner)] = ++seq_;
  }

  // Taken before the read of a row, handed to keep with what it found.
  std::uint64_t mark() const {
    std::shared_lock lock(mu_);
    return seq_;
  }
  // Keeps the row under id unless a word about its owner came since mark;
  // a row read later than the one kept replaces it.
  void keep(const std::string& id, const std::string& owner, const Row& row, std::uint64_t mark) {
    std::unique_lock lock(mu_);
    if (!holdsLocked(owner, mark)) return;
    auto it = rows_.find(id);
    if (it != rows_.end()) {
      if (it->second.since > mark) return;
      it->second = Kept{std::make_shared<const Row>(row), owner, mark};
      return;
    }
    if (rows_.size() >= capacity) rows_.clear();
    rows_.emplace(id, Kept{std::make_shared<const Row>(row), owner, mark});
  }
  // The row kept under id, when it still holds.
  std::shared_ptr<const Row> find(std::string_view id) const {
    std::shared_lock lock(mu_);
    auto it = rows_.find(id);
    if (it == rows_.end()) return nullptr;
    if (!holdsLocked(it->second.owner, it->second.since)) return nullptr;
    return it->second.row;
  }

  // Rows kept at most; beyond it the rows start over.
  std::size_t capacity = 200000;

 private:
  struct Kept {
    std::shared_ptr<const Row> row;
    std::string owner;
    std::uint64_t since = 0;
  };
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using TextMap = std::unordered_map<std::string, Kept, TextHash, std::equal_to<>>;

  // A row read from mark `since` on holds while the feed listens and no word
  // about its owner (or about all) came after since.
  bool holdsLocked(const std::string& owner, std::uint64_t since) const {
    if (!listening_ || since < reset_) return false;
    auto it = changedAt_.find(owner);
    return it == changedAt_.end() || it->second <= since;
  }
  void startOverLocked() {
    reset_ = ++seq_;
    changedAt_.clear();
    rows_.clear();
  }

  mutable std::shared_mutex mu_;
  bool listening_ = false;
  std::uint64_t seq_ = 0;
  // The word that last dropped everything.
  std::uint64_t reset_ = 0;
  // The last word about each owner since then.
  std::unordered_map<std::string, std::uint64_t> changedAt_;
  TextMap rows_;
};

}  // namespace velora::feed
