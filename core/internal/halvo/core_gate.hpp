#pragma once
// The gate in front of calls to CORE made for a display and key the box does
// not hold as good (no pre-cached entry for that key, no live answer): CORE's
// refusals are remembered for a short time and replayed, and such calls are
// limited per display, per client address and for the whole box, and in how
// many wait for CORE at once. A flood of wrong keys, unknown displays or
// random display IDs costs CORE a few calls a second, whatever its rate.
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "halvo/common.hpp"
#include "halvo/refusal.hpp"

namespace velora::http {
class Request;
class ResponseWriter;
}  // namespace velora::http

namespace velora::halvo {

class CoreGate {
 public:
  explicit CoreGate(const Settings& settings);

  struct Admission {
    enum Kind { Call, Remembered, Limited, Busy } kind = Call;
    // Remembered: CORE's refusal as it gave it.
    int status = 0;
    std::string body;
    // Limited: what was exceeded, and when to try again.
    std::string why;
    int retryAfterSec = 0;
    // Call: held while the call runs (counts the calls waiting for CORE),
    // and the client address it was counted for.
    std::shared_ptr<void> slot;
    std::string client;
    bool call() const { return kind == Call; }
  };

  // Whether a call to CORE for this route, display and key, on behalf of the
  // request's client, may be made now.
  Admission admit(std::string_view route, const std::string& displayID, const std::string& key,
                  const http::Request& r);
  // admit, answering the request when no call is made: a remembered
  // refusal as CORE gave it (JSON, false); a Limited or Busy admission
  // raises refusalOf's Refusal. True when the call may be made (into out).
  bool pass(http::ResponseWriter& w, Admission& out, std::string_view route, const std::string& displayID,
            const std::string& key, const http::Request& r);
  // CORE's answer to an admitted call: 401, 403 and 404 are remembered; a
  // success gives back what the call took (the display and key are good).
  void noteAnswer(const Admission& a, std::string_view route, const std::string& displayID, const std::string& key,
                  int status, std::string_view body);
  // The local refusal of a Limited or Busy admission: too many (429, with
  // Retry-After) / CORE unreachable (502).
  static Refusal refusalOf(const Admission& a);

  // Calls admitted and not yet returned (tests).
  std::size_t inFlight() const;
  // Calls admitted since the box started (tests).
  std::size_t admitted() const;

 private:
  struct Bucket {
    double tokens = 0;
    Clock::time_point last;
  };
  struct CoreRefusal {
    int status = 0;
    std::string body;
    Clock::time_point until;
  };
  // The tokens of a bucket now (a missing bucket is full).
  double level(const Bucket* b, double rate, double burst, Clock::time_point now) const;
  // Seconds until the bucket holds one token.
  static int waitFor(double tokens, double rate);
  void take(std::map<std::string, Bucket>& m, const std::string& k, double rate, double burst, Clock::time_point now);
  void giveBack(std::map<std::string, Bucket>& m, const std::string& k, double burst);
  void pruneBuckets(std::map<std::string, Bucket>& m, double rate, double burst, Clock::time_point now);
  static std::string refusalKey(std::string_view route, const std::string& displayID, const std::string& key);

  const Settings& settings_;
  mutable std::mutex mu_;
  std::map<std::string, CoreRefusal> refusals_;
  std::deque<std::pair<Clock::time_point, std::string>> refusalOrder_;  // by expiry
  std::map<std::string, Bucket> perDisplay_, perClient_;
  Bucket box_;
  bool boxTouched_ = false;
  std::size_t inFlight_ = 0;
  std::size_t admitted_ = 0;
};

}  // namespace velora::halvo
