#include "feed/feed.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "json/json.hpp"
#include "logging/logging.hpp"
#include "pg/pg.hpp"
#include "text/random.hpp"

namespace velora::feed {

namespace {

using Clock = std::chrono::steady_clock;

// NOTIFY takes payloads shorter than 8000 bytes; a payload that would not
// fit this budget goes through feed_payload instead.
constexpr std::size_t kPayloadBudget = 7800;
// Most events taken into one send.
constexpr std::size_t kBatch = 4096;
// How long a stored payload is kept for the listeners to read it.
constexpr std::string_view kPayloadKeep = "10 minutes";

std::string dumpJSON(const json::Value& v) { return v.dump(-1, ' ', false, json::Value::error_handler_t::replace); }

std::chrono::milliseconds doubled(std::chrono::milliseconds d, std::chrono::milliseconds most) {
  return std::min(d * 2, most);
}

}  // namespace

Feed::Feed(std::shared_ptr<pg::Pool> db, std::shared_ptr<hub::Hub> hub, Options opts)
    : db_(std::move(db)), hub_(hub), opts_(opts), id_(text::newID("proc")) {
  listenerName_ = std::string(kListenerName) + std::to_string(::getpid());
}

Feed::~Feed() = default;

void Feed::open() {
  {
    std::lock_guard lk(outMu_);
    linked_ = true;
  }
  if (auto h = hub_.lock()) {
    h->setLink(shared_from_this());
    // Keys subscribed before the link are recorded as well (read before
    // taking keysMu_: the hub calls keyChanged under its own lock).
    auto keys = h->keys();
    std::lock_guard lk(keysMu_);
    for (auto& k : keys) dirty_.insert(std::move(k));
  }
  keysCv_.notify_all();
}

void Feed::close() {
  if (auto h = hub_.lock()) h->setLink(nullptr);
  std::lock_guard lk(outMu_);
  linked_ = false;
  out_.clear();
}

// ---- sending --------------------------------------------------------------

void Feed::published(const std::string& key, const std::string& name, const std::string& data) {
  {
    std::lock_guard lk(outMu_);
    if (!linked_) return;
    if (out_.size() >= opts_.mostQueued) {
      out_.pop_front();
      ++dropped_;
    }
    out_.push_back(Outgoing{key, name, data});
  }
  outCv_.notify_one();
}

void Feed::send(std::stop_token stop) {
  std::vector<Outgoing> batch;
  auto backoff = opts_.retryFirst;
  bool failing = false;
  for (;;) {
    std::uint64_t dropped = 0;
    {
      std::unique_lock lk(outMu_);
      if (batch.empty()) {
        // What is queued when the stop comes is still sent (once).
        if (!outCv_.wait(lk, stop, [&] { return !out_.empty(); })) return;
        const std::size_t n = std::min(out_.size(), kBatch);
        batch.assign(std::make_move_iterator(out_.begin()), std::make_move_iterator(out_.begin() + n));
        out_.erase(out_.begin(), out_.begin() + n);
      }
      dropped = std::exchange(dropped_, 0);
    }
    if (dropped > 0) logging::info("change feed: {} events dropped while the database was out of reach", dropped);
    try {
      sendBatch(batch);
      {
        std::lock_guard lk(outMu_);
        sent_ += batch.size();
      }
      batch.clear();
      if (failing) logging::info("change feed: sending again");
      failing = false;
      backoff = opts_.retryFirst;
    } catch (const std::exception& e) {
      if (!failing) logging::info("change feed: cannot send: {}", e.what());
      failing = true;
      if (stop.stop_requested()) return;
      std::unique_lock lk(outMu_);
      outCv_.wait_for(lk, stop, backoff, [] { return false; });
      if (stop.stop_requested()) return;
      backoff = doubled(backoff, opts_.retryMost);
    }
  }
}

// Events in a row with the same name and data share one payload, as long as
// their keys fit; each payload carries a number of its own, since NOTIFY
// folds identical payloads of one transaction into one.
void Feed::sendBatch(const std::vector<Outgoing>& batch) {
  std::vector<std::string> payloads;
  std::vector<std::pair<std::size_t, std::string>> stored;  // payload index, body kept in feed_payload

  std::size_t i = 0;
  while (i < batch.size()) {
    json::Value env = json::Value::object();
    env["o"] = id_;
    env["s"] = ++seq_;
    env["e"] = batch[i].name;
    env["d"] = batch[i].data;
    env["k"] = json::Value::array();
    const std::size_t base = dumpJSON(env).size();
    std::size_t size = base;
    std::size_t j = i;
    for (; j < batch.size(); ++j) {
      if (j > i && (batch[j].name != batch[i].name || batch[j].data != batch[i].data)) break;
      const std::size_t add = dumpJSON(json::Value(batch[j].key)).size() + (j > i ? 1 : 0);
      if (j > i && size + add > kPayloadBudget) break;
      size += add;
      env["k"].push_back(batch[j].key);
    }
    if (size > kPayloadBudget) {
      // One event too large for NOTIFY: its body is stored, the
      // notification names the row.
      stored.emplace_back(payloads.size(), dumpJSON(env));
      payloads.emplace_back();
    } else {
      payloads.push_back(dumpJSON(env));
    }
    i = j;
  }

  const std::string notify = "SELECT pg_notify($1, p) FROM unnest($2::text[]) AS p";
  if (stored.empty()) {
    db_->exec(notify, {kChannel, pg::textArray(payloads)});
    return;
  }
  pg::Tx tx = db_->begin();
  tx.exec(fmt::format("DELETE FROM feed_payload WHERE created_at < now() - interval '{}'", kPayloadKeep));
  for (const auto& [at, body] : stored) {
    auto r = tx.exec("INSERT INTO feed_payload (body) VALUES ($1) RETURNING id", {body});
    json::Value ref = json::Value::object();
    ref["o"] = id_;
    ref["s"] = ++seq_;
    ref["r"] = r[0].get<std::int64_t>("id");
    payloads[at] = dumpJSON(ref);
  }
  tx.exec(notify, {kChannel, pg::textArray(payloads)});
  tx.commit();
}

// ---- listening ------------------------------------------------------------

void Feed::deliver(const std::string& payload) {
  try {
    json::Value env = json::Value::parse(payload, nullptr, false);
    if (!env.is_object()) return;
    if (env.value("o", "") == id_) return;  // published here already
    if (env.contains("r")) {
      auto r = db_->exec("SELECT body FROM feed_payload WHERE id = $1", {env["r"].get<std::int64_t>()});
      if (r.empty()) return;
      env = json::Value::parse(r[0].get<std::string>("body"), nullptr, false);
      if (!env.is_object()) return;
    }
    auto h = hub_.lock();
    if (!h) return;
    const std::string name = env.value("e", "");
    const std::string data = env.value("d", "");
    for (const auto& k : env.value("k", json::Value::array())) {
      if (k.is_string()) h->Deliver(k.get<std::string>(), name, data);
    }
  } catch (const std::exception& e) {
    logging::info("change feed: payload skipped: {}", e.what());
  }
}

void Feed::listen(std::stop_token stop) {
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    logging::info("change feed: eventfd: {}", std::strerror(errno));
    return;
  }
  std::stop_callback onStop(stop, [wake] {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake, &one, sizeof one);
  });
  auto pause = [&](std::chrono::milliseconds d) {
    pollfd p{wake, POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(d.count()));
  };

  std::vector<std::pair<std::string, Watch>> watches;
  {
    std::lock_guard lk(watchMu_);
    watches = watches_;
  }
  std::set<std::string> channels{std::string(kChannel)};
  for (const auto& w : watches) channels.insert(w.first);
  // Events and watched notifications in the order they came.
  auto take = [&](pg::Conn& conn) {
    for (const auto& note : conn.takeNotifications()) {
      if (note.channel == kChannel) {
        deliver(note.payload);
        continue;
      }
      for (const auto& [channel, w] : watches)
        if (channel == note.channel && w.heard) w.heard(note.payload);
    }
  };

  auto backoff = opts_.retryFirst;
  // Whether events from elsewhere may have gone unheard: after any failed
  // attempt or lost connection.
  bool missed = false;
  bool reported = false;
  while (!stop.stop_requested()) {
    std::unique_ptr<pg::Conn> conn;
    try {
      conn = db_->connect();
      conn->exec("SELECT set_config('application_name', $1, false)", {listenerName_});
      for (const auto& c : channels) conn->exec(fmt::format("LISTEN {}", c));
    } catch (const std::exception& e) {
      if (!reported) logging::info("change feed: cannot listen: {}", e.what());
      reported = true;
      missed = true;
      pause(backoff);
      backoff = doubled(backoff, opts_.retryMost);
      continue;
    }
    backoff = opts_.retryFirst;
    if (reported) logging::info("change feed: listening again; every stream reloads");
    reported = false;
    // The watchers start afresh before the streams reload, so that what the
    // reload makes a client ask is answered from the database.
    for (const auto& w : watches)
      if (w.second.listening) w.second.listening();
    if (missed) {
      if (auto h = hub_.lock()) h->Rejoin();
    }
    {
      std::lock_guard lk(stateMu_);
      ++listens_;
      listenerPID_ = conn->backendPID();
    }
    missed = true;

    bool first = true;
    while (!stop.stop_requested()) {
      // What came in while LISTEN ran is in the connection's buffer already,
      // with nothing left to read on the socket.
      if (!first) {
        pollfd fds[2] = {{conn->socket(), POLLIN, 0}, {wake, POLLIN, 0}};
        const int n = ::poll(fds, 2, 1000);
        if (stop.stop_requested()) break;
        if (n <= 0 || (fds[0].revents == 0)) continue;
      }
      first = false;
      try {
        take(*conn);
      } catch (const std::exception& e) {
        logging::info("change feed: listening connection lost: {}", e.what());
        reported = true;
        for (const auto& w : watches)
          if (w.second.lost) w.second.lost();
        std::lock_guard lk(stateMu_);
        listenerPID_ = 0;
        break;
      }
    }
  }
  for (const auto& w : watches)
    if (w.second.lost) w.second.lost();
  ::close(wake);
}

void Feed::watch(std::string channel, Watch w) {
  // Written into LISTEN as it stands: a plain lower-case name only.
  const bool plain = !channel.empty() && std::all_of(channel.begin(), channel.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
  if (!plain) throw std::invalid_argument("change feed: channel name " + channel);
  std::lock_guard lk(watchMu_);
  watches_.emplace_back(std::move(channel), std::move(w));
}

// ---- presence -------------------------------------------------------------

void Feed::keyChanged(const std::string& key) {
  {
    std::lock_guard lk(keysMu_);
    dirty_.insert(key);
  }
  keysCv_.notify_all();
}

std::vector<bool> Feed::heldElsewhere(const std::vector<std::string>& keys) {
  std::vector<bool> out(keys.size(), false);
  if (keys.empty()) return out;
  try {
    auto r = db_->exec(
        "SELECT DISTINCT c.stream_key FROM stream_connection c JOIN core_process p ON p.id = c.process_id "
        "WHERE c.stream_key = ANY($1::text[]) AND c.process_id <> $2 "
        "AND p.alive_at > now() - $3::float8 * interval '1 millisecond'",
        {pg::textArray(keys), id_, static_cast<std::int64_t>(opts_.aliveFor.count())});
    std::set<std::string, std::less<>> held;
    for (const auto& row : r) held.insert(row.get<std::string>("stream_key"));
    for (std::size_t i = 0; i < keys.size(); ++i) out[i] = held.contains(keys[i]);
  } catch (const std::exception& e) {
    logging::info("change feed: presence not read: {}", e.what());
  }
  return out;
}

// Renews the process's row; true when it had to be made (first start, or
// removed by another process that took this one for gone), so that the
// stream keys are written again.
bool Feed::registerProcess() {
  auto r = db_->exec(
      "INSERT INTO core_process (id) VALUES ($1) ON CONFLICT (id) DO UPDATE SET alive_at = now() "
      "RETURNING (xmax = 0) AS fresh",
      {id_});
  // Processes silent for ten times the liveness window are gone for good.
  db_->exec("DELETE FROM core_process WHERE alive_at < now() - $1::float8 * interval '1 millisecond'",
            {static_cast<std::int64_t>(opts_.aliveFor.count() * 10)});
  return r[0].get<bool>("fresh");
}

void Feed::flushKeys(std::vector<std::string> keys) {
  auto h = hub_.lock();
  if (!h || keys.empty()) return;
  std::vector<std::string> held, gone;
  for (auto& k : keys) (h->holds(k) ? held : gone).push_back(std::move(k));
  if (!held.empty()) {
    db_->exec(
        "INSERT INTO stream_connection (stream_key, process_id) SELECT k, $2 FROM unnest($1::text[]) AS k "
        "ON CONFLICT DO NOTHING",
        {pg::textArray(held), id_});
  }
  if (!gone.empty()) {
    db_->exec("DELETE FROM stream_connection WHERE process_id = $2 AND stream_key = ANY($1::text[])",
              {pg::textArray(gone), id_});
  }
}

void Feed::keepPresence(std::stop_token stop) {
  std::stop_callback onStop(stop, [this] {
    std::lock_guard lk(keysMu_);
    keysCv_.notify_all();
  });
  auto nextRenew = Clock::now();
  auto retryAt = Clock::now();
  auto backoff = opts_.retryFirst;
  bool registered = false;
  bool failing = false;
  for (;;) {
    std::vector<std::string> keys;
    {
      std::unique_lock lk(keysMu_);
      for (;;) {
        if (stop.stop_requested()) break;
        const auto now = Clock::now();
        if (now >= nextRenew) break;
        if (registered && !dirty_.empty() && now >= retryAt) break;
        auto deadline = nextRenew;
        if (registered && !dirty_.empty()) deadline = std::min(deadline, retryAt);
        keysCv_.wait_until(lk, deadline);
      }
      if (stop.stop_requested()) break;
      keys.assign(dirty_.begin(), dirty_.end());
      dirty_.clear();
    }
    try {
      if (!registered || Clock::now() >= nextRenew) {
        const bool fresh = registerProcess();
        if (fresh || !registered) {
          if (auto h = hub_.lock()) {
            auto all = h->keys();
            keys.insert(keys.end(), all.begin(), all.end());
          }
        }
        registered = true;
        nextRenew = Clock::now() + opts_.aliveEvery;
      }
      std::sort(keys.begin(), keys.end());
      keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
      flushKeys(keys);
      if (failing) logging::info("change feed: stream presence recorded again");
      failing = false;
      backoff = opts_.retryFirst;
    } catch (const std::exception& e) {
      if (!failing) logging::info("change feed: stream presence not recorded: {}", e.what());
      failing = true;
      {
        std::lock_guard lk(keysMu_);
        dirty_.insert(keys.begin(), keys.end());
      }
      // Registered again first: the row may be what went missing.
      registered = false;
      nextRenew = retryAt = Clock::now() + backoff;
      backoff = doubled(backoff, opts_.retryMost);
    }
  }
  // Leaving: the process's stream rows go with its own, on a connection of
  // its own with short limits, so that a database that does not answer
  // holds the stop briefly.
  try {
    auto conn = db_->connect(pg::Timeouts{.connect = opts_.leaveWithin,
                                          .statement = opts_.leaveWithin,
                                          .grace = std::chrono::milliseconds(100)});
    conn->exec("DELETE FROM core_process WHERE id = $1", {id_});
  } catch (const std::exception& e) {
    logging::info("change feed: process record left behind: {}", e.what());
  }
}

std::uint64_t Feed::listenCount() const {
  std::lock_guard lk(stateMu_);
  return listens_;
}

int Feed::listenerBackendPID() const {
  std::lock_guard lk(stateMu_);
  return listenerPID_;
}

std::uint64_t Feed::sentCount() const {
  std::lock_guard lk(outMu_);
  return sent_;
}

}  // namespace velora::feed
