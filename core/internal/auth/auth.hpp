#pragma once
// Security primitives of the account system: Argon2id password hashes in
// their self-describing text form, the per-client sliding-window rate limiter
// of the endpoints that strangers can call, and a constant-time comparison for
// keys and tokens.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "timeutil/timeutil.hpp"

namespace velora::http {
class Request;
}

namespace velora::auth {

// ---- passwords ----

// An encoded hash that cannot be read: wrong shape ("auth: invalid encoded
// hash"), unreadable parameters, bad base64, or parameters that cannot be
// used. Callers treat it like a wrong password.
struct InvalidHash : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Parameters of new hashes.
inline constexpr std::uint32_t kArgonMemoryKiB = 64 * 1024;
inline constexpr std::uint32_t kArgonPasses = 1;
inline constexpr std::uint8_t kArgonLanes = 4;
inline constexpr std::size_t kArgonSaltBytes = 16;
inline constexpr std::size_t kArgonKeyBytes = 32;

// A new Argon2id hash of the password with a fresh random salt, as
// "$argon2id$v=19$m=65536,t=1,p=4$<salt>$<key>" (97 characters). Throws
// std::runtime_error when the random source (or the derivation) fails.
std::string HashPassword(std::string_view password);

// Whether the password matches the encoded hash. The Argon2id parameters, the
// salt and the key length are taken from the encoded text, so hashes made with
// other parameters verify too. A wrong password gives false; an encoded text
// that cannot be read (the empty hash of an account without a password
// included) throws InvalidHash and never matches.
bool VerifyPassword(std::string_view password, std::string_view encoded);

// The most Argon2id derivations (HashPassword and VerifyPassword) that ran at
// the same time in this process since the last reset, whatever bounded them;
// for tests of the bound.
int hashingPeak();
void resetHashingPeak();

// ---- bounding the memory of password hashing ----

// No hashing slot freed within the gate's wait.
struct HashBusy : std::runtime_error {
  HashBusy() : std::runtime_error("auth: password hashing is busy") {}
};

// A counting limit on the password hashes (and checks) that run at once.
// Each one holds kArgonMemoryKiB while it runs, so the memory they take
// together stays within slots() times that, however many requests come. A
// caller waits up to the gate's wait for a slot, in the order of arrival,
// and is refused with HashBusy after it.
class HashGate {
 public:
  HashGate(int slots, std::chrono::milliseconds wait);
  HashGate(const HashGate&) = delete;
  HashGate& operator=(const HashGate&) = delete;

  // The server's gate: one slot per core, at least 2 and at most 8 (at most
  // 512 MiB of hashing memory), and a wait of 2 s.
  static std::shared_ptr<HashGate> standard();

  // A slot held until the object goes; throws HashBusy when none frees
  // within the wait.
  class Slot {
   public:
    explicit Slot(HashGate& g);
    ~Slot();
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

   private:
    HashGate& g_;
  };

  // Runs f holding a slot.
  template <class F>
  auto run(F&& f) {
    Slot s(*this);
    return f();
  }

  int slots() const { return slots_; }
  std::chrono::milliseconds wait() const { return wait_; }
  // Slots held now, and callers waiting for one.
  int inUse() const;
  int waiting() const;

 private:
  struct Waiter {
    bool granted = false;
  };
  const int slots_;
  const std::chrono::milliseconds wait_;
  mutable std::mutex mu_;
  std::condition_variable handedOn_;
  int used_ = 0;
  std::list<Waiter*> queue_;  // oldest first; a freed slot goes to the front
};

// ---- secrets ----

// Constant-time equality of a stored secret (key, token or its hash) and an
// offered one. An empty stored or offered secret never matches; texts of
// different lengths do not match (their length is not secret).
bool secretMatches(std::string_view stored, std::string_view offered);

// ---- rate limits ----

// The client address a limiter counts: the host part of a remote address
// "ip:port" or "[v6]:port" (no port, no brackets); a remote address that does
// not split into host and port is taken whole.
std::string clientAddress(std::string_view remoteAddr);

struct RateLimits {
  int limit;                          // attempts allowed within one window
  std::chrono::microseconds window;  // length of the sliding window
};

inline constexpr RateLimits kRegistrationLimits{5, std::chrono::hours(1)};
inline constexpr RateLimits kLoginLimits{10, std::chrono::minutes(10)};
inline constexpr RateLimits kForgotPasswordLimits{5, std::chrono::hours(1)};
inline constexpr RateLimits kPairingClaimLimits{10, std::chrono::minutes(10)};
// Pairing starts of displays and relay boxes together: a site that installs
// its screens at once behind one address starts a few tens in ten minutes.
inline constexpr RateLimits kPairingStartLimits{30, std::chrono::minutes(10)};

// Attempt counts kept outside the process, shared by every process that
// serves the same users (the PostgreSQL store's table: pg_attempts.hpp).
class SharedAttempts {
 public:
  virtual ~SharedAttempts() = default;
  // Records an attempt of addr at `now` for the limiter `name` unless `limit`
  // recorded attempts lie after cutoff; whether it was recorded. Throws when
  // the counts cannot be reached.
  virtual bool take(std::string_view name, std::string_view addr, timeutil::Instant now, timeutil::Instant cutoff,
                    int limit) = 0;
  // Drops the limiter's addresses with no attempt after cutoff.
  virtual void sweep(std::string_view name, timeutil::Instant cutoff) = 0;
};

// A sliding window of allowed attempts per client address. Only allowed
// attempts are recorded, so a refused attempt does not extend the wait.
// Forwarding headers are not consulted.
//
// Memory: each address keeps at most `limit` instants, and at most once per
// window the whole map is swept of addresses whose newest attempt has left the
// window (such an address would be allowed afresh anyway), so the map holds
// only addresses seen within about the last two windows.
//
// With shared counts the attempts are counted there under the limiter's name
// instead, so that several processes allow `limit` attempts together; the
// sweep of those counts runs at most once per window in each process.
class RateLimiter {
 public:
  using Clock = std::function<timeutil::Instant()>;

  // An empty clock means the system clock.
  RateLimiter(int limit, std::chrono::microseconds window, Clock clock = {});
  explicit RateLimiter(RateLimits limits, Clock clock = {}) : RateLimiter(limits.limit, limits.window, std::move(clock)) {}
  RateLimiter(RateLimits limits, Clock clock, std::shared_ptr<SharedAttempts> shared, std::string name);
  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  // The four limiters of the server.
  static RateLimiter registration(Clock clock = {}) { return RateLimiter(kRegistrationLimits, std::move(clock)); }
  static RateLimiter login(Clock clock = {}) { return RateLimiter(kLoginLimits, std::move(clock)); }
  static RateLimiter forgotPassword(Clock clock = {}) { return RateLimiter(kForgotPasswordLimits, std::move(clock)); }
  static RateLimiter pairingClaim(Clock clock = {}) { return RateLimiter(kPairingClaimLimits, std::move(clock)); }

  // Whether the request's client (http::Request::clientAddress: behind a
  // trusted proxy, the address it forwards for) may make one more attempt now; an allowed
  // attempt is recorded. With shared counts that cannot be reached (their
  // statement fails, or the database does not answer within its time-outs)
  // it throws what the counts threw, after at most one statement's wait:
  // the attempt is neither allowed nor counted, and the caller answers as
  // for a store that cannot answer.
  bool Allow(const http::Request& r);
  // The same for a remote address as the connection reports it.
  bool allowRemote(std::string_view remoteAddr);

  int limit() const { return limit_; }
  std::chrono::microseconds window() const { return window_; }
  // Number of addresses currently held (for tests of the sweep).
  std::size_t trackedAddresses() const;

 private:
  void sweepLocked(timeutil::Instant now, timeutil::Instant cutoff);

  bool allowShared(std::string_view addr);

  const int limit_;
  const std::chrono::microseconds window_;
  const Clock clock_;
  const std::shared_ptr<SharedAttempts> shared_;
  const std::string name_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::vector<timeutil::Instant>> attempts_;  // oldest first
  timeutil::Instant nextSweep_;
};

}  // namespace velora::auth
