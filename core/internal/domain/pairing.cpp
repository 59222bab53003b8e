/*
 * Joins a screen to a zone slot through one row of the pairing table, which carries the state
 * between calls. StartPairing inserts the row with a short code and a token hash; ClaimPairing
 * finds it by code, binds the display and records the organisation, the display and the hash of
 * the bind's key. PollPairing finds it by token hash and, on the first poll after a claim, tries
 * to swap in a new display key and return it. An empty org_id marks a row as unclaimed, and
 * RemoveExpiredPairings deletes only such rows.
 */
#include "domain/pairing.hpp"

#include <exception>

#include <openssl/err.h>
#include <openssl/rand.h>

#include <fmt/format.h>

#include "domain/displays_service.hpp"
#include "domain/internal.hpp"
#include "domain/pairing_service.hpp"
#include "pg/pg.hpp"
#include "text/text.hpp"

namespace velora::domain {

namespace {

// Must stay at least 1: StartPairing rethrows the last caught error after its loop, and without an
// attempt there would be none.
constexpr int startAttempts = 5;

// Changes only a to z, which is enough because codes are drawn from digits and capitals; a typed
// "ab2c9k" finds AB2C9K.
std::string upperASCII(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

}  // namespace

std::string randomCode() {
  unsigned char b[pairingCodeLength];
  if (RAND_bytes(b, sizeof b) != 1) {
    char msg[256];
    ERR_error_string_n(ERR_get_error(), msg, sizeof msg);
    throw std::runtime_error(fmt::format("domain: random code: {}", msg));
  }
  std::string code;
  code.reserve(sizeof b);
  // For example, byte 200 leaves 14 after division by 31, which picks G.
  for (unsigned char c : b) code += pairingCodeAlphabet[c % pairingCodeAlphabet.size()];
  return code;
}

// StartPairing stores this hash and PollPairing looks rows up by it, so changing it would orphan
// the screens still waiting.
std::string hashToken(std::string_view token) { return hashDisplayKey(token); }

void checkPairingStart(std::string_view name, std::string_view mac) {
  auto characters = [](std::string_view s) {
    std::size_t n = 0;
    // Counts every byte that is not a UTF-8 continuation byte (10xxxxxx), so "é", stored as C3 A9,
    // counts once.
    for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return n;
  };
  if (characters(name) > longestPairingDeviceName)
    throw ValidationError(fmt::format("deviceName can be at most {} characters", longestPairingDeviceName));
  if (characters(mac) > longestPairingMac)
    throw ValidationError(fmt::format("mac can be at most {} characters", longestPairingMac));
}

PairingStart Pairings::StartPairing(std::string_view deviceName) {
  std::string name = text::trimSpace(deviceName);
  checkPairingStart(name, "");
  PairingStart out;
  out.Token = newDisplayKey();
  // Token and expiry are fixed before the loop; a retry changes only the code.
  std::string tokenHash = hashToken(out.Token);
  timeutil::Instant created = now();
  out.ExpiresAt = created + pairingLifetime;
  // Codes are not reused while their rows are kept (claimed ones always), so
  // a taken code, like any other failed insert, is retried with a new one.
  std::exception_ptr last;
  for (int attempt = 0; attempt < startAttempts; ++attempt) {
    std::string code = randomCode();
    try {
      db->exec(
          "INSERT INTO pairing (code, token_hash, device_name, created_at, expires_at) "
          "VALUES ($1, $2, $3, $4, $5)",
          {code, tokenHash, name, created, out.ExpiresAt});
      out.Code = code;
      return out;
    } catch (const std::exception&) {
      last = std::current_exception();
    }
  }
  std::rethrow_exception(last);
}

Display Pairings::ClaimPairing(std::string_view orgID, std::string_view zoneID, std::string_view code, int slotNo) {
  std::string c = upperASCII(text::trimSpace(code));
  // The code's row stays locked from the read to the recorded claim, so two
  // claims of one code cannot both bind; a refused bind leaves it unclaimed.
  pg::Tx tx = db->begin();
  pg::Result r =
      tx.exec("SELECT expires_at, org_id, device_name FROM pairing WHERE code = $1 FOR UPDATE", {c});
  if (r.empty()) throw ValidationError("that code isn't known; check it on the screen");
  // The expiry instant itself still counts as valid, here and in PollPairing.
  if (now() > r[0].get<timeutil::Instant>("expires_at"))
    throw ValidationError("that code has expired; the screen shows a new one after a restart");
  if (!r[0].get<std::string>("org_id").empty()) throw ValidationError("that screen is already paired");
  std::string deviceID = r[0].get<std::string>("device_name");
  if (deviceID.empty()) deviceID = "screen " + c;

  Display d = displays->bindDisplayIn(tx, orgID, zoneID, slotNo, deviceID, "", "");
  // Keeps the hash of the key the bind just issued, so that PollPairing can tell whether the
  // display has been given another key since.
  tx.exec("UPDATE pairing SET org_id = $2, display_id = $3, key_pending = $4 WHERE code = $1",
          {c, orgID, d.ID, hashDisplayKey(d.DeviceKey)});
  tx.commit();
  // Runs after the commit, so a refused or failed claim never announces a change.
  displays->ManifestsChangedHere(orgID);
  // The screen collects a key of its own on its next poll.
  d.DeviceKey.clear();
  return d;
}

std::size_t Pairings::RemoveExpiredPairings() {
  const timeutil::Instant before = now() - kUnclaimedPairingKept;
  pg::Tx tx = db->begin();
  // Both tables are cleared in one transaction, so a failure in the second delete also undoes the
  // first.
  std::int64_t removed =
      tx.exec("DELETE FROM pairing WHERE org_id = '' AND expires_at < $1", {before}).rowsAffected();
  removed += tx.exec("DELETE FROM halvo_pairing WHERE org_id = '' AND expires_at < $1", {before}).rowsAffected();
  tx.commit();
  return static_cast<std::size_t>(removed);
}

PairingPoll Pairings::PollPairing(std::string_view token) {
  pg::Result r = db->exec(
      "SELECT code, expires_at, org_id, display_id, key_pending, collected FROM pairing WHERE token_hash = $1",
      {hashToken(token)});
  if (r.empty()) throw Unauthorized();
  std::string code = r[0].get<std::string>("code");
  timeutil::Instant expires = r[0].get<timeutil::Instant>("expires_at");
  std::string orgID = r[0].get<std::string>("org_id");
  PairingPoll out;
  if (orgID.empty()) {
    out.Status = now() > expires ? "expired" : "waiting";
    return out;
  }

  out.Status = "paired";
  out.DisplayID = r[0].get<std::string>("display_id");
  std::string pending = r[0].get<std::string>("key_pending");
  bool collected = r[0].get<bool>("collected");
  pg::Result k = db->exec("SELECT is_kiosk FROM display WHERE id = $1 AND org_id = $2", {out.DisplayID, orgID});
  if (k.empty()) throw NotFound("display");
  out.IsKiosk = k[0].get<bool>("is_kiosk");
  if (collected) return out;

  pg::Tx tx = db->begin();
  // The NOT collected condition decides between simultaneous polls, since the flag read earlier
  // may be stale: the first update takes the row and the others match nothing.
  pg::Result mark =
      tx.exec("UPDATE pairing SET collected = true, key_pending = '' WHERE code = $1 AND NOT collected", {code});
  if (mark.rowsAffected() == 0) return out;  // another poll collected first
  std::string key;
  if (!pending.empty()) {
    // Only while the display still carries the claim's key: a bind, unbind
    // or rotation since then wins over the screen's pairing.
    std::string fresh = newDisplayKey();
    pg::Result upd = tx.exec("UPDATE display SET key_hash = $3 WHERE id = $1 AND org_id = $2 AND key_hash = $4",
                             {out.DisplayID, orgID, hashDisplayKey(fresh), pending});
    // If the hash no longer matched, the key stays empty, yet the row is still marked collected
    // and later polls bring no key either.
    if (upd.rowsAffected() == 1) key = fresh;
  }
  tx.commit();
  if (!key.empty()) displays->ManifestsChangedHere(orgID);
  out.Key = key;
  return out;
}

}  // namespace velora::domain
