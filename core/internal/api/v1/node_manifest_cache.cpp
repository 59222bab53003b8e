#include "api/v1/node_manifest_cache.hpp"

#include <chrono>
#include <exception>
#include <utility>

#include "api/answers.hpp"
#include "api/held_texts.hpp"
#include "auth/auth.hpp"
#include "text/text.hpp"

namespace velora::api {

namespace {

timeutil::Instant nextWholeMinute(timeutil::Instant t) {
  return timeutil::Instant(std::chrono::floor<std::chrono::minutes>(t.tp) + std::chrono::minutes(1));
}

}  // namespace

std::shared_ptr<NodeManifestCache> newNodeManifestCache() { return std::make_shared<NodeManifestCache>(); }

v1rules::Manifest v1::ManifestBuilder::cached(const model::Node& n, std::optional<std::int64_t> counter) const {
  NodeManifestCache& cache = *cache_;
  const timeutil::Instant at = now_();
  // The counter was read before the build, so that a write the build may
  // have missed moves it past the entry's.
  if (counter) {
    if (auto hit = cache.find(n.ID, basisOf(n), *counter, at)) {
      hit->GeneratedAt = at;
      return std::move(*hit);
    }
  }
  cache.misses.fetch_add(1, std::memory_order_relaxed);

  v1rules::BuiltManifest built = build(n.TenantID, n.ZoneID, n.ID);
  if (built.gaps.failure) std::rethrow_exception(built.gaps.failure);
  v1rules::Manifest& m = built.manifest;
  const timeutil::Instant done = now_();
  const timeutil::Instant until = nextWholeMinute(at);
  // Schedules were judged at instants between at and done: the answer holds
  // to the minute's end only when they all lie in one minute.
  // Nor is an answer kept that a failed read or a missing tile left short.
  if (!counter || built.gaps.any() || done < at || !(done < until)) return std::move(m);

  NodeManifestCache::Entry e;
  e.basis = basisOf(n);
  e.counter = *counter;
  e.from = at;
  e.until = until;
  e.answer = std::make_shared<const v1rules::Manifest>(m);
  cache.put(n.ID, std::move(e));
  return m;
}

namespace v1 {

namespace {

// Stands for "generatedAt" while an answer is encoded; the one place it
// shows in the text is where each answer's instant goes.
constexpr std::string_view kTimeMark = "\x01velora-generated-at\x01";

}  // namespace

// A screen's manifest answer as text, with the place of its instant found
// once.
class NodeAnswerText {
 public:
  NodeAnswerText(const model::Node& n, v1rules::Manifest m) {
    if (!n.Config.empty()) m.Config = n.Config;
    try {
      json::Value j(m);
      j["generatedAt"] = std::string(kTimeMark);
      text_ = SplicedText(json::encode(j), kTimeMark);
      if (text_.held()) return;
    } catch (const std::exception&) {
    }
    // The mark shows elsewhere too: each answer is encoded whole.
    whole_ = std::make_unique<v1rules::Manifest>(std::move(m));
  }

  // The answer generated at the instant, as writeJSON writes it.
  void write(http::ResponseWriter& w, timeutil::Instant at) const {
    if (whole_) {
      v1rules::Manifest m = *whole_;
      m.GeneratedAt = at;
      return writeJSON(w, 200, json::Value(m));
    }
    text_.write(w, json::encode(json::Value(at)));
  }

 private:
  SplicedText text_;
  std::unique_ptr<v1rules::Manifest> whole_;
};

class HeldNodeAnswers {
 public:
  std::shared_ptr<const NodeAnswerText> textFor(const std::string& id,
                                                const std::shared_ptr<const store::CountedScreen>& row,
                                                const std::shared_ptr<const v1rules::Manifest>& manifest) {
    return texts_.textFor(id, row, manifest, [&] { return std::make_shared<const NodeAnswerText>(row->node, *manifest); });
  }

 private:
  HeldTexts<store::CountedScreen, v1rules::Manifest, NodeAnswerText> texts_;
};

std::shared_ptr<HeldNodeAnswers> newHeldNodeAnswers() { return std::make_shared<HeldNodeAnswers>(); }

http::Handler heldNodeManifest(HeldNodeAnswers& answers, const store::Store& st, const NodeManifestCache& cache,
                               timeutil::Instant now, const http::Request& r) {
  // The credentials as the screen-key guard reads them; whatever it would
  // refuse is left to it.
  std::string id = r.pathValue("id");
  if (id.empty()) return {};
  std::string key = r.header("X-Node-Key");
  if (key.empty()) key = r.queryValue("nodeKey");
  std::string tenant = r.header("X-Tenant-Id");
  if (tenant.empty()) tenant = r.queryValue("tenantId");
  if (key.empty() || !text::validUTF8(tenant) || !text::validUTF8(id)) return {};
  auto row = st.HeldNodeCounted(tenant, id);
  if (!row || !row->node.Enabled || !auth::secretMatches(row->node.Key, key)) return {};
  auto manifest = cache.kept(row->node.ID, basisOf(row->node), row->counter, now);
  if (!manifest) return {};
  return [text = answers.textFor(row->node.ID, row, manifest), now](http::ResponseWriter& w, http::Request&) {
    text->write(w, now);
  };
}

}  // namespace v1

}  // namespace velora::api
