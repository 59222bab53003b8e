// The display protocol over the domain service: a display's manifest and
// heartbeat, the console's zone manifest preview and live zone status, and
// the CDN signing of manifest file links.
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/v2/displays.hpp"

#include "api/answers.hpp"
#include "api/held_texts.hpp"
#include "api/v2/answer.hpp"
#include "api/v2/command_payload.hpp"
#include "api/v2/media_links.hpp"
#include "api/v2/unavailable.hpp"
#include "config/config.hpp"
#include "domain/displays_service.hpp"
#include "domain/errors.hpp"
#include "domain/heartbeat_write.hpp"
#include "domain/heartbeats_service.hpp"
#include "domain/manifests_service.hpp"
#include "domain/operator_jobs_service.hpp"
#include "halvo/routes.hpp"
#include "json/json.hpp"

namespace velora::api::v2 {

namespace {

constexpr std::string_view kBadDisplayKey = "unknown or revoked display key";
constexpr std::string_view kSignFailed = "could not sign media links";
constexpr std::string_view kHeartbeatFailed = "could not record the heartbeat";
// A refused display key; a key check the database could not make is no
// refusal of the key (503, the store's outage).
constexpr FailureTexts kDisplayKeyTexts{.unauthorized = kBadDisplayKey};

// The display whose key the request carries in "X-Display-Key", or nothing
// after answering 401 for a refused key, or 503 when the check could not be
// made.
std::optional<domain::Display> displayOfRequest(domain::DisplayKeys& displays, http::ResponseWriter& w,
                                                http::Request& r) {
  return domainCall(w, kDisplayKeyTexts,
                    [&] { return displays.DisplayForKey(r.pathValue("displayId"), r.header("X-Display-Key")); });
}

// Stands for the server time while an answer is encoded; the one place it
// shows in the text is where each answer's time goes.
constexpr std::string_view kTimeMark = "\x01velora-server-time\x01";

json::Value displayManifestJSON(const domain::Display& display, const domain::ZoneManifest& manifest) {
  json::Value out = json::Value::object();
  out["slotNo"] = display.SlotNo;
  json::Value members(manifest);
  for (auto& m : members.items()) out[m.key()] = std::move(m.value());
  if (display.SyncIntervalSec != 0) out["syncIntervalSec"] = display.SyncIntervalSec;
  if (display.HeartbeatSec != 0) out["heartbeatSec"] = display.HeartbeatSec;
  return out;
}

}  // namespace

// A display's manifest answer as text, with the place of its server time
// found once: the worker writes it at once, the answers from memory keep it.
class DisplayAnswerText {
 public:
  DisplayAnswerText(const domain::Display& display, domain::ZoneManifest manifest) {
    manifest.ServerTime = std::string(kTimeMark);
    try {
      text_ = SplicedText(json::encode(displayManifestJSON(display, manifest)), kTimeMark);
      if (text_.held()) return;
    } catch (const std::exception&) {
    }
    // The mark shows elsewhere too: each answer is encoded whole.
    whole_ = std::make_unique<Whole>(Whole{display, std::move(manifest)});
  }

  // The answer with serverTime, as writeJSON writes it.
  void write(http::ResponseWriter& w, const std::string& serverTime) const {
    if (whole_) {
      domain::ZoneManifest m = whole_->manifest;
      m.ServerTime = serverTime;
      return writeJSON(w, 200, displayManifestJSON(whole_->display, m));
    }
    text_.write(w, json::encode(json::Value(serverTime)));
  }

 private:
  struct Whole {
    domain::Display display;
    domain::ZoneManifest manifest;
  };
  SplicedText text_;
  std::unique_ptr<Whole> whole_;
};

// Each display's answer text for the row and manifest memory holds, kept
// while they are the ones held.
class HeldDisplayAnswers {
 public:
  std::shared_ptr<const DisplayAnswerText> textFor(const domain::HeldManifest& h) {
    return texts_.textFor(h.row->keyed.display.ID, h.row, h.manifest, [&] {
      return std::make_shared<const DisplayAnswerText>(h.row->keyed.display, *h.manifest);
    });
  }

 private:
  HeldTexts<domain::KeyedDisplayRow, domain::ZoneManifest, DisplayAnswerText> texts_;
};

std::shared_ptr<HeldDisplayAnswers> newHeldDisplayAnswers() { return std::make_shared<HeldDisplayAnswers>(); }

http::Handler heldDisplayManifest(HeldDisplayAnswers& answers, const domain::Manifests& manifests,
                                  const config::Config& cfg, timeutil::Instant now, const http::Request& r) {
  // A relay box's headers are checked against the database, and signing
  // links is work for a worker.
  if (!r.header("X-Halvo-Device-Id").empty() || !r.header("X-Halvo-Key").empty()) return {};
  if (!cfg.CFKeyPairID.empty() || !cfg.CFPrivateKey.empty()) return {};
  auto held = manifests.HeldDisplayManifest(r.pathValue("displayId"), r.header("X-Display-Key"), now);
  if (!held) return {};
  return [text = answers.textFor(*held), time = std::move(held->serverTime)](http::ResponseWriter& w,
                                                                               http::Request&) {
    text->write(w, time);
  };
}

void signFiles(const config::Config& cfg, timeutil::Instant now, std::vector<domain::ManifestFile>& files) {
  // Read on every call, so a bad setting fails the requests that sign.
  const auto signer = cfg.CloudFrontSigner();
  if (!signer) return;
  const auto expiry = now + std::chrono::hours(24);
  for (auto& f : files) f.URL = signer->Sign(f.URL, expiry);
}

std::vector<Route> Displays::routes() {
  return {
      VELORA_ROUTE("GET /api/v2/zones/{zoneId}/manifest", Displays, zoneManifest, Guard::apiKey, kDomainNeedsPostgres),
      // The manifest's key check reads the change counter with the display,
      // so it is made here rather than by the display-key guard.
      VELORA_ROUTE("GET /api/v2/displays/{displayId}/manifest", Displays, displayManifest, Guard::none,
                   kDeviceNeedsPostgres, &halvo::routes::manifest),
      // The heartbeat reads its report before the key checks.
      VELORA_ROUTE("POST /api/v2/displays/{displayId}/heartbeat", Displays, heartbeat, Guard::none,
                   kDeviceNeedsPostgres, &halvo::routes::heartbeat),
      VELORA_ROUTE("GET /api/v2/zones/{zoneId}/status", Displays, zoneStatus, Guard::apiKey, kDomainNeedsPostgres),
  };
}

void Displays::displayManifest(http::ResponseWriter& w, http::Request& r, const Caller&) {
  domain::KeyedDisplay keyed;
  if (!domainCall(w, kDisplayKeyTexts,
                  [&] { keyed = displays_->CheckDisplayKey(r.pathValue("displayId"), r.header("X-Display-Key")); }))
    return;
  const domain::Display* display = &keyed.display;
  if (!guards_.checkRelayZoneAccess(w, r, display->OrgID, display->ZoneID)) return;

  domain::ZoneManifest manifest;
  if (!domainCall(w, [&] { manifest = manifests_->DisplayManifest(keyed, now_()); })) return;
  try {
    signFiles(cfg_, now_(), manifest.Files);
  } catch (const std::exception&) {
    refuse(w, RefusalKind::Failed, kSignFailed);
    return;
  }

  const std::string serverTime = manifest.ServerTime;
  DisplayAnswerText(*display, std::move(manifest)).write(w, serverTime);
}

namespace {

// A heartbeat's report as read before any check: the report, or why it is
// refused (answered only after the key and relay-box checks, as they come
// first).
struct BeatTake {
  std::shared_ptr<const domain::Heartbeat> beat;
  std::string refusal = "invalid JSON body";
  bool tooLarge = false;  // over the bound of a JSON body: 413
};

BeatTake takeBeat(http::Request& r) {
  BeatTake t;
  std::optional<domain::Heartbeat> beat;
  try {
    beat = json::decodeBody<domain::Heartbeat>(r.readBody());
  } catch (const json::NulInText& e) {
    t.refusal = e.what();
  } catch (const json::InvalidBody&) {
  } catch (const http::BodyTooLarge&) {
    t.tooLarge = true;
  } catch (const http::BodyError&) {
  }
  if (beat && (beat->SceneSeq < -2147483648LL || beat->SceneSeq > 2147483647LL)) {
    beat.reset();
    t.refusal = "sceneSeq must be between -2147483648 and 2147483647";
  }
  // Texts beyond what a display stores are refused before anything is.
  if (beat) {
    if (auto why = domain::overlongMember(*beat)) {
      beat.reset();
      t.refusal = std::move(*why);
    }
  }
  if (beat) t.beat = std::make_shared<const domain::Heartbeat>(std::move(*beat));
  return t;
}

// A waiting command rides on every heartbeat until the display
// acknowledges it or the job expires.
void answerHeartbeat(http::ResponseWriter& w, const std::optional<domain::PendingJob>& pending) {
  if (!pending) {
    w.writeHeader(204);
    return;
  }
  json::Value out = json::Value::object();
  const auto& job = pending->job;
  out["command"] = json::parseText(commandPayload(job.ID, job.Action, job.Reason, job.ExpiresAt));
  out["targetState"] = pending->target.State;
  writeJSON(w, 200, out);
}

// Whether the request may take the one-statement road: a readable report,
// and a relay box's two headers both given or both left out.
bool oneStatement(const BeatTake& t, const http::Request& r) {
  return t.beat && r.header("X-Halvo-Device-Id").empty() == r.header("X-Halvo-Key").empty();
}

}  // namespace

void Displays::heartbeat(http::ResponseWriter& w, http::Request& r, const Caller&) {
  const BeatTake t = takeBeat(r);
  // A readable report from a display, or forwarded by a relay box: the key
  // checks, the write and the command lookup are one statement. A failed
  // one is taken again step by step below, which then answers; a refused
  // display key alone is answered at once.
  if (oneStatement(t, r)) {
    const std::string boxID = r.header("X-Halvo-Device-Id"), boxKey = r.header("X-Halvo-Key");
    const domain::ForwardingBox box{boxID, boxKey};
    try {
      const auto receipt = domain::RecordKeyedHeartbeat(
          *heartbeats_, r.pathValue("displayId"), r.header("X-Display-Key"), *t.beat, boxID.empty() ? nullptr : &box);
      if (receipt.KeyMatched) {
        if (!receipt.Recorded) return answerOutcome(w, Outcome::Failed, {.other = kHeartbeatFailed});
        return answerHeartbeat(w, receipt.Pending);
      }
      if (boxID.empty()) return refuse(w, RefusalKind::Unauthorized, kBadDisplayKey);
    } catch (...) {
    }
  }
  heartbeatSteps(w, r, t.beat.get(), t.refusal, t.tooLarge);
}

void Displays::heartbeatSteps(http::ResponseWriter& w, http::Request& r, const domain::Heartbeat* beat,
                              const std::string& refusal, bool tooLarge) {
  auto display = displayOfRequest(*displays_, w, r);
  if (!display) return;
  if (!guards_.checkRelayZoneAccess(w, r, display->OrgID, display->ZoneID)) return;
  const bool viaHalvo = !r.header("X-Halvo-Device-Id").empty() && !r.header("X-Halvo-Key").empty();
  if (beat == nullptr) return tooLarge ? writeBodyTooLarge(w) : refuse(w, RefusalKind::BadInput, refusal);
  if (!domainCall(w, {.other = kHeartbeatFailed}, [&] { heartbeats_->RecordHeartbeat(viaHalvo, *display, *beat); }))
    return;
  // A failed lookup is no command.
  std::optional<domain::PendingJob> pending;
  try {
    pending = jobs_->PendingJobTargetForDisplay(display->ID);
  } catch (...) {
    pending.reset();
  }
  answerHeartbeat(w, pending);
}

std::vector<DeferredRoute> Displays::deferredRoutes() {
  // Without the database there is no shared write to wait on.
  if (!heartbeats_) return {};
  return {
      {"POST /api/v2/displays/{displayId}/heartbeat", "displayId",
       [this](http::ResponseWriter& w, http::Request& r, const std::shared_ptr<http::DeferredAnswer>& d) {
         deferHeartbeat(w, r, d);
       }},
  };
}

// The heartbeat taken on the connection's own thread: the one statement is
// posted, and its answer written on the thread that ran it; what needs more
// (the steps after a failed or unmatched statement, a waiting command to
// read again) goes on to a worker, exactly as the handler above would go on.
void Displays::deferHeartbeat(http::ResponseWriter& w, http::Request& r,
                              const std::shared_ptr<http::DeferredAnswer>& d) {
  if (!decodableInline(r))
    return d->onWorker([this](http::ResponseWriter& w, http::Request& r) { heartbeat(w, r, Caller{}); });
  auto t = std::make_shared<const BeatTake>(takeBeat(r));
  auto steps = [this, t](http::ResponseWriter& w, http::Request& r) { heartbeatSteps(w, r, t->beat.get(), t->refusal, t->tooLarge); };
  if (!oneStatement(*t, r)) return d->onWorker(std::move(steps));
  const std::string boxID = r.header("X-Halvo-Device-Id"), boxKey = r.header("X-Halvo-Key");
  const bool viaBox = !boxID.empty();
  const domain::ForwardingBox box{boxID, boxKey};
  // The writer is the frame's own, kept until the answer ends.
  const bool posted = domain::PostKeyedHeartbeat(
      *heartbeats_, r.pathValue("displayId"), r.header("X-Display-Key"), t->beat, viaBox ? &box : nullptr,
      [this, d, &w, viaBox, steps](domain::PostedHeartbeat p) {
        if (p.error) return d->onWorker(steps);
        if (!p.receipt.KeyMatched) {
          if (viaBox) return d->onWorker(steps);
          refuse(w, RefusalKind::Unauthorized, kBadDisplayKey);
          return d->done();
        }
        if (!p.receipt.Recorded) {
          answerOutcome(w, Outcome::Failed, {.other = kHeartbeatFailed});
          return d->done();
        }
        if (p.pendingStale) {
          auto receipt = std::make_shared<domain::HeartbeatReceipt>(std::move(p.receipt));
          return d->onWorker([this, receipt, steps](http::ResponseWriter& w, http::Request& r) {
            try {
              domain::RefreshPendingCommand(*heartbeats_, *receipt);
            } catch (...) {
              return steps(w, r);  // as a failed statement: taken again step by step
            }
            answerHeartbeat(w, receipt->Pending);
          });
        }
        answerHeartbeat(w, p.receipt.Pending);
        d->done();
      });
  if (posted) return;
  // An empty display key matches nothing.
  if (viaBox) return d->onWorker(std::move(steps));
  refuse(w, RefusalKind::Unauthorized, kBadDisplayKey);
  d->done();
}

void Displays::zoneManifest(http::ResponseWriter& w, http::Request& r, const Caller& c) {
  auto at = now_();
  if (const auto text = r.queryValue("at"); !text.empty()) {
    const auto parsed = timeutil::parseRFC3339(text);
    if (!parsed) {
      refuse(w, RefusalKind::BadInput, "at must be an RFC 3339 time");
      return;
    }
    at = *parsed;
  }
  domain::ZoneManifest manifest;
  if (!domainCall(w, [&] { manifest = manifests_->ZoneManifest(c.OrgID, r.pathValue("zoneId"), at); })) return;
  try {
    signFiles(cfg_, now_(), manifest.Files);
  } catch (const std::exception&) {
    refuse(w, RefusalKind::Failed, kSignFailed);
    return;
  }
  writeJSON(w, 200, manifest);
}

void Displays::zoneStatus(http::ResponseWriter& w, http::Request& r, const Caller& c) {
  domainAnswer(w, 200, [&] {
    json::Value out = json::Value::object();
    out["slots"] = listOrNull(heartbeats_->ZoneStatus(c.OrgID, r.pathValue("zoneId"), now_()));
    return out;
  });
}

}  // namespace velora::api::v2
