#pragma once
// The owner of the wall-tile generations: which tile sets are being cut, the
// limits of one set, and the tasks that cut them, each run in the process's
// task group so that its stop ends them (a running download or ffmpeg
// included) and joins them.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>

namespace velora::pg {
class Pool;
}

namespace velora::tasks {
class TaskGroup;
}

namespace velora::v1rules {

// When a running generation must stop: the stop of its task group.
struct TileCancel {
  std::stop_token stop;
};

class TileWorks {
 public:
  // The tile sets: the tiles of a gallery slot's span, and those of a whole
  // video wall. Keys of the two kinds never meet.
  enum class Set { Span, Wall };

  // The tasks run in tasks, which must be stopped before this goes (and
  // before whatever the generations use).
  explicit TileWorks(tasks::TaskGroup& tasks) : tasks_(tasks) {}
  TileWorks(const TileWorks&) = delete;
  TileWorks& operator=(const TileWorks&) = delete;

  // Limits of one tile set: the download of its source, and all video crops
  // of the set together.
  std::chrono::milliseconds sourceTimeout = std::chrono::minutes(5);
  std::chrono::milliseconds videoDeadline = std::chrono::seconds(300);
  // The most pixels an image source may have (its header is read before any
  // pixel is decoded); a larger one is skipped.
  std::uint64_t maxImagePixels = 100'000'000;
  // With PostgreSQL: the database on which a generation claims its set and
  // key (an advisory lock held while generate runs), so that of several
  // processes on it only one cuts a set at a time; a generation that finds
  // the claim held ends without calling generate. None: no claim (one
  // process).
  std::shared_ptr<pg::Pool> claims;

  // Runs generate on a task of the group unless a generation of the same set
  // and key runs, and returns at once; the key is held until generate
  // returns. A few tile sets are cut at once in the whole process: the task
  // waits for its turn and, when the stop came meanwhile, ends without
  // calling generate. generate reports its own failures. False (nothing
  // started) when the key is held or the group has stopped; throws (with the
  // key freed) when no task can be started. Under a claim (see claims),
  // generate should look first whether the set is there already.
  bool start(Set set, const std::string& key, std::function<void(const TileCancel&)> generate);

  // A set that cannot be cut (its source is over the pixel budget): start
  // passes it over for skipFor, so that it is not fetched and logged again
  // on every request meanwhile.
  void skip(Set set, const std::string& key);
  static constexpr std::chrono::minutes skipFor{10};

  // Holds a key as a running generation does; false when it is held or
  // skipped.
  bool hold(Set set, const std::string& key);
  void release(Set set, const std::string& key);

  // The keys held now, and the generations started so far.
  std::size_t inFlight() const;
  std::size_t started() const;
  // Generations that ended without generate because another process held
  // the claim.
  std::size_t claimedElsewhere() const;

 private:
  std::set<std::string, std::less<>>& keys(Set set) { return set == Set::Span ? span_ : wall_; }

  tasks::TaskGroup& tasks_;
  mutable std::mutex mu_;
  std::set<std::string, std::less<>> span_, wall_;
  // Skipped sets ("s|" or "w|" and the key) and when they may be tried again.
  std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> skipped_;
  std::size_t started_ = 0;
  std::size_t claimedElsewhere_ = 0;
};

}  // namespace velora::v1rules
