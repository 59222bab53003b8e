// Relay-box pairing, key checks, check-ins, zones and revocation against a
// real database.
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "domain/domain_test_support.hpp"
#include "domain/errors.hpp"
#include "domain/relay_boxes_service.hpp"
#include "json/json.hpp"

namespace velora::domain {
namespace {


using namespace std::chrono_literals;

// Computes the digest directly with OpenSSL, so the tests can check stored token and key hashes
// without calling any hashing code of the service. The result is lower-case hex, two digits for
// each byte: 32 bytes of SHA-256 give 64 characters.
std::string sha256Hex(const std::string& s) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), md, &n, EVP_sha256(), nullptr);
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    // The high four bits come first: a byte 0xa7 gives digits[10], 'a', then digits[7], '7'.
    out += digits[md[i] >> 4];
    out += digits[md[i] & 15];
  }
  return out;
}

std::string lowerCase(std::string s) {
  // The cast to unsigned char matters: std::tolower has undefined behaviour for a negative char
  // value.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Gives each test two organisations, org_a with two zones and org_b with one. That is enough to
// move a box between zones of one organisation and to try zones and boxes across organisations.
class RelayBoxTest : public testsupport::DomainTest {
 protected:
  void SetUp() override {
    DomainTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that method, so it has to be
    // checked here before the database is used.
    if (IsSkipped() || HasFatalFailure()) return;
    makeOrg("org_a");
    makeOrg("org_b");
    makeZone("org_a", "zone_a1");
    makeZone("org_a", "zone_a2");
    makeZone("org_b", "zone_b1");
  }

  // Each organisation has a single site, named after it. The second zone of org_a meets the
  // existing site_org_a row, which ON CONFLICT DO NOTHING lets pass; the zone insert has no such
  // clause, so a repeated zone id is an error.
  void makeZone(const std::string& org, const std::string& zone) {
    pool->exec("INSERT INTO site (id, org_id, name) VALUES ($1, $2, 'site') ON CONFLICT DO NOTHING",
               {"site_" + org, org});
    pool->exec(
        "INSERT INTO zone (id, org_id, site_id, name, canvas) VALUES ($1, $2, $3, $1, "
        "'{\"columns\":1,\"rows\":1,\"slots\":[{\"no\":1,\"col\":0,\"row\":0,\"colSpan\":1,\"rowSpan\":1}]}')",
        {zone, org, "site_" + org});
  }

  // Runs f and returns the message of its ValidationError, or an empty string when nothing is
  // thrown, so a missing refusal shows up as a text mismatch. Other exception types pass through
  // and fail the test.
  std::string refusal(const std::function<void()>& f) {
    try {
      f();
      return "";
    } catch (const ValidationError& e) {
      return e.Msg;
    }
  }

  // Holds the plain key, which the database cannot give back because it stores only the hash.
  struct Paired {
    std::string id, key;
  };
  // A box paired with org_a's first zone, its key collected.
  Paired pairBox(const std::string& org = "org_a", const std::string& zone = "zone_a1") {
    // The order is fixed: the claim needs the code from the start, and only the first poll after
    // the claim carries the key. A poll before the claim would return an empty id and key.
    HalvoPairingStart s = svc.relayBoxes()->StartHalvoPairing("box", "");
    svc.relayBoxes()->ClaimHalvoDevice(org, zone, s.Code);
    HalvoPairingPoll p = svc.relayBoxes()->PollHalvoPairing(s.Token);
    return {p.DeviceID, p.Key};
  }
};

TEST_F(RelayBoxTest, PairingFromCodeToCollectedKey) {
  HalvoPairingStart s = svc.relayBoxes()->StartHalvoPairing("  lobby box \n", " AA:BB:CC:00:11:22 ");
  // The code alphabet leaves out 0, 1, I, L and O. The token's 48 hex digits stand for 24 bytes.
  EXPECT_TRUE(std::regex_match(s.Code, std::regex("[23456789ABCDEFGHJKMNPQRSTUVWXYZ]{6}"))) << s.Code;
  EXPECT_TRUE(std::regex_match(s.Token, std::regex("[0-9a-f]{48}"))) << s.Token;
  EXPECT_EQ(s.ExpiresAt, clock + 15min);

  // Only the token's hash is kept; name and MAC are trimmed.
  pg::Result row = pool->exec("SELECT token_hash, device_name, mac, created_at, expires_at FROM halvo_pairing "
                              "WHERE code = $1",
                              {s.Code});
  ASSERT_EQ(row.rows(), 1);
  EXPECT_EQ(row[0].get<std::string>(0), sha256Hex(s.Token));
  EXPECT_EQ(row[0].get<std::string>(1), "lobby box");
  EXPECT_EQ(row[0].get<std::string>(2), "AA:BB:CC:00:11:22");
  EXPECT_EQ(row[0].get<timeutil::Instant>(3), clock);
  EXPECT_EQ(row[0].get<timeutil::Instant>(4), s.ExpiresAt);

  // Polling before the claim reports the state only and must not use up the one-time key, which
  // the later poll still receives.
  HalvoPairingPoll waiting = svc.relayBoxes()->PollHalvoPairing(s.Token);
  EXPECT_EQ(waiting.Status, "waiting");
  EXPECT_EQ(waiting.DeviceID, "");
  EXPECT_EQ(waiting.Key, "");

  // Moves time on so that PairedAt and CreatedAt below can match only the moment of the claim, not
  // that of the start.
  clock = clock + 1min;
  // Lower case with spaces around it still finds the code.
  HalvoDevice d = svc.relayBoxes()->ClaimHalvoDevice("org_a", "zone_a1", "  " + lowerCase(s.Code) + " ");
  EXPECT_TRUE(std::regex_match(d.ID, std::regex("halvo_[0-9a-f]{16}"))) << d.ID;
  EXPECT_EQ(d.OrgID, "org_a");
  EXPECT_EQ(d.Mac, "AA:BB:CC:00:11:22");
  EXPECT_EQ(d.Kind, "pairing-code");
  EXPECT_EQ(d.Status, "active");
  EXPECT_EQ(d.PairedAt, clock);
  EXPECT_EQ(d.CreatedAt, clock);
  EXPECT_EQ(d.ZoneIDs, std::vector<std::string>{"zone_a1"});
  // Reads the box again, so the zone is known to be stored and not merely present in the claim's
  // answer.
  EXPECT_EQ(svc.relayBoxes()->getHalvoDeviceByID(d.ID).ZoneIDs, std::vector<std::string>{"zone_a1"});
  // Claiming creates the box with an empty key hash. The hash is filled in by the poll that hands
  // out the key.
  EXPECT_EQ(pool->exec("SELECT key_hash FROM halvo_device WHERE id = $1", {d.ID})[0].get<std::string>(0), "");

  HalvoPairingPoll first = svc.relayBoxes()->PollHalvoPairing(s.Token);
  EXPECT_EQ(first.Status, "paired");
  EXPECT_EQ(first.DeviceID, d.ID);
  EXPECT_TRUE(std::regex_match(first.Key, std::regex("[0-9a-f]{48}"))) << first.Key;
  EXPECT_EQ(pool->exec("SELECT key_hash FROM halvo_device WHERE id = $1", {d.ID})[0].get<std::string>(0),
            sha256Hex(first.Key));

  // Long after the code's expiry the box is still paired, but gets no key again.
  clock = clock + 24h;
  HalvoPairingPoll second = svc.relayBoxes()->PollHalvoPairing(s.Token);
  EXPECT_EQ(second.Status, "paired");
  EXPECT_EQ(second.DeviceID, d.ID);
  EXPECT_EQ(second.Key, "");

  HalvoDevice byKey = svc.relayBoxes()->HalvoDeviceForKey(d.ID, first.Key);
  EXPECT_EQ(byKey.OrgID, "org_a");
  EXPECT_EQ(byKey.ZoneIDs, std::vector<std::string>{"zone_a1"});
}

// Makes inserts fail through a trigger that counts attempts with a sequence. A sequence is used
// because nextval is not undone when the failed insert rolls back, whereas a counter kept in a
// table would be.
TEST_F(RelayBoxTest, StartTriesFiveCodes) {
  // Every insert fails until the sequence passes the threshold.
  pool->execScript(R"(
    CREATE SEQUENCE attempts;
    CREATE TABLE threshold (n INTEGER);
    INSERT INTO threshold VALUES (5);
    CREATE FUNCTION refuse_pairing() RETURNS trigger AS $$
    DECLARE a BIGINT := nextval('attempts');
    BEGIN
      IF a < (SELECT n FROM threshold) THEN RAISE EXCEPTION 'refused attempt %', a; END IF;
      RETURN NEW;
    END $$ LANGUAGE plpgsql;
    CREATE TRIGGER refuse_pairing BEFORE INSERT ON halvo_pairing FOR EACH ROW EXECUTE FUNCTION refuse_pairing();
  )");
  // With the threshold at 5, attempts 1 to 4 are refused and attempt 5 is stored, so the returned
  // code must be the one from the fifth insert.
  HalvoPairingStart s = svc.relayBoxes()->StartHalvoPairing("", "");
  EXPECT_EQ(pool->exec("SELECT count(*) FROM halvo_pairing WHERE code = $1", {s.Code})[0].get<std::int64_t>(0), 1);

  // The sequence stands at 5, so the next call makes attempts 6 to 10, all below 1000, and must
  // then give up with the database error of the last one.
  pool->exec("UPDATE threshold SET n = 1000");
  try {
    svc.relayBoxes()->StartHalvoPairing("", "");
    ADD_FAILURE() << "no error after five failed inserts";
  } catch (const pg::Error& e) {
    EXPECT_NE(std::string(e.what()).find("refused attempt 10"), std::string::npos) << e.what();
  }
  // Confirms that there was no eleventh attempt.
  EXPECT_EQ(pool->exec("SELECT last_value FROM attempts")[0].get<std::int64_t>(0), 10);
}

TEST_F(RelayBoxTest, ClaimRefusals) {
  // ZZZZZZ has the form of a real code, so the refusal is for an unknown code and not for its
  // shape.
  EXPECT_EQ(refusal([&] { svc.relayBoxes()->ClaimHalvoDevice("org_a", "zone_a1", "ZZZZZZ"); }),
            "that code isn't known; check it on the HALVO box");

  // At exactly the expiry the claim succeeds; a moment later it is refused.
  HalvoPairingStart onTime = svc.relayBoxes()->StartHalvoPairing("", "");
  // Both pairings start at the same clock reading and so expire together; one is claimed at the
  // limit and the other just after it.
  HalvoPairingStart late = svc.relayBoxes()->StartHalvoPairing("", "");
  timeutil::Instant start = clock;
  clock = start + 15min;
  EXPECT_NO_THROW(svc.relayBoxes()->ClaimHalvoDevice("org_a", "zone_a1", onTime.Code));
  clock = start + 15min + 1us;
  EXPECT_EQ(refusal([&] { svc.relayBoxes()->ClaimHalvoDevice("org_a", "zone_a1", late.Code); }),
            "that code has expired; the HALVO box shows a new one after a restart");
  EXPECT_EQ(svc.relayBoxes()->PollHalvoPairing(late.Token).Status, "expired");
  // A claimed code is answered "paired" whatever its age.
  EXPECT_EQ(svc.relayBoxes()->PollHalvoPairing(onTime.Token).Status, "paired");
  clock = start;

  HalvoPairingStart s = svc.relayBoxes()->StartHalvoPairing("", "");
  // Another organisation's zone is not found and leaves nothing behind.
  EXPECT_THROW(svc.relayBoxes()->ClaimHalvoDevice("org_a", "zone_b1", s.Code), NotFound);
  // The empty org_id shows that the pairing is still unclaimed after the failed attempt. The
  // single box counted next is the one claimed with onTime.
  EXPECT_EQ(pool->exec("SELECT org_id FROM halvo_pairing WHERE code = $1", {s.Code})[0].get<std::string>(0), "");
  EXPECT_EQ(pool->exec("SELECT count(*) FROM halvo_device")[0].get<std::int64_t>(0), 1);

  // The same code still works after the refused zone, since a failed claim does not use it up.
  svc.relayBoxes()->ClaimHalvoDevice("org_a", "zone_a2", s.Code);
  EXPECT_EQ(refusal([&] { svc.relayBoxes()->ClaimHalvoDevice("org_b", "zone_b1", s.Code); }),
            "that HALVO box is already paired");
  EXPECT_EQ(pool->exec("SELECT count(*) FROM halvo_device")[0].get<std::int64_t>(0), 2);

  // A well-formed but unknown token and an empty one are refused alike.
  EXPECT_THROW(svc.relayBoxes()->PollHalvoPairing("0123456789abcdef0123456789abcdef0123456789abcdef"), Unauthorized);
  EXPECT_THROW(svc.relayBoxes()->PollHalvoPairing(""), Unauthorized);
}

TEST_F(RelayBoxTest, KeyChecks) {
  // Claimed but not collected: no key works yet, not even an empty one.
  HalvoPairingStart s = svc.relayBoxes()->StartHalvoPairing("", "");
  HalvoDevice uncollected = svc.relayBoxes()->ClaimHalvoDevice("org_a", "zone_a1", s.Code);
  // The stored hash is still empty at this point, so an empty key must not count as a match for
  // it.
  EXPECT_THROW(svc.relayBoxes()->HalvoDeviceForKey(uncollected.ID, ""), Unauthorized);
  EXPECT_THROW(svc.relayBoxes()->HalvoDeviceForKey(uncollected.ID, std::string(48, '0')), Unauthorized);

  Paired box = pairBox();
  std::string wrongDigit = box.key;
  // Picks a digit that is sure to differ: a final '0' becomes '1', and any other becomes '0'.
  wrongDigit.back() = wrongDigit.back() == '0' ? '1' : '0';
  std::string upper = box.key;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* name;
    std::string id, key;
  };
  // Each case departs from the valid pair in one respect. The last one shows that the value stored
  // in the database does not itself work as a key.
  for (const Case& c : std::vector<Case>{{"unknown box", "halvo_0000000000000000", box.key},
                                         {"empty key", box.id, ""},
                                         {"one wrong digit", box.id, wrongDigit},
                                         {"shorter key", box.id, box.key.substr(0, 47)},
                                         {"key hash instead of key", box.id, sha256Hex(box.key)}}) {
    EXPECT_THROW(svc.relayBoxes()->HalvoDeviceForKey(c.id, c.key), Unauthorized) << c.name;
  }
  // A key made up of decimal digits alone is unchanged by upper-casing and would rightly be
  // accepted, so the check is left out then.
  if (upper != box.key) {
    EXPECT_THROW(svc.relayBoxes()->HalvoDeviceForKey(box.id, upper), Unauthorized);
  }

  // The unchanged key still works after all the refusals, which ties the refusal that follows to
  // the revocation.
  EXPECT_EQ(svc.relayBoxes()->HalvoDeviceForKey(box.id, box.key).ID, box.id);
  svc.relayBoxes()->RevokeHalvoDevice("org_a", box.id);
  EXPECT_THROW(svc.relayBoxes()->HalvoDeviceForKey(box.id, box.key), Unauthorized);
}

TEST_F(RelayBoxTest, ConcurrentPollsHandOutOneKey) {
  // One round may happen to run the polls one after another; repeating it gives the race more
  // chances to appear.
  for (int round = 0; round < 5; ++round) {
    HalvoPairingStart s = svc.relayBoxes()->StartHalvoPairing("", "");
    svc.relayBoxes()->ClaimHalvoDevice("org_a", "zone_a1", s.Code);
    std::vector<HalvoPairingPoll> answers(4);
    std::vector<std::thread> threads;
    // Each thread writes only to its own element through a copied pointer. The vector is sized
    // beforehand and never grows, so those pointers stay valid.
    for (auto& a : answers) threads.emplace_back([&, p = &a] { *p = svc.relayBoxes()->PollHalvoPairing(s.Token); });
    for (auto& t : threads) t.join();
    int keys = 0;
    std::string key;
    for (const auto& a : answers) {
      EXPECT_EQ(a.Status, "paired");
      if (!a.Key.empty()) {
        ++keys;
        key = a.Key;
      }
    }
    ASSERT_EQ(keys, 1);
    // The key handed out must also be the one whose hash was stored. If two polls had each written
    // a hash, the key that was returned could have been overwritten.
    EXPECT_NO_THROW(svc.relayBoxes()->HalvoDeviceForKey(answers[0].DeviceID, key));
  }
}

TEST_F(RelayBoxTest, ConcurrentClaimsPairOnce) {
  HalvoPairingStart s = svc.relayBoxes()->StartHalvoPairing("", "");
  std::vector<std::string> outcomes(4);
  std::vector<std::thread> threads;
  for (auto& o : outcomes)
    threads.emplace_back([&, p = &o] {
      // Three of the four claims are expected to throw, and an exception leaving a thread's
      // function would end the whole process, so the message is kept as that thread's outcome.
      try {
        svc.relayBoxes()->ClaimHalvoDevice("org_a", "zone_a1", s.Code);
        *p = "ok";
      } catch (const ValidationError& e) {
        *p = e.Msg;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), "ok"), 1);
  EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), "that HALVO box is already paired"), 3);
  // The losing claims must leave no box behind, which their messages alone would not show.
  EXPECT_EQ(pool->exec("SELECT count(*) FROM halvo_device")[0].get<std::int64_t>(0), 1);
}

TEST_F(RelayBoxTest, CheckinsAndJSONForm) {
  Paired box = pairBox();
  HalvoDevice fresh = svc.relayBoxes()->getHalvoDeviceByID(box.id);
  EXPECT_FALSE(fresh.LastSeenAt);
  EXPECT_FALSE(fresh.OfflineReady);
  // Goes through to_json. Zero numbers, empty strings and a missing check-in are left out, while
  // offlineReady is written even when false.
  json::Value j = fresh;
  EXPECT_FALSE(j.contains("lastSeenAt"));
  EXPECT_FALSE(j.contains("cacheBytes"));
  EXPECT_FALSE(j.contains("cacheFileCount"));
  EXPECT_FALSE(j.contains("mac"));
  EXPECT_FALSE(j.contains("mdnsName"));
  EXPECT_FALSE(j.contains("manifestCacheTtlSec"));
  EXPECT_EQ(j["offlineReady"], false);
  EXPECT_EQ(j["kind"], "pairing-code");
  EXPECT_EQ(j["zoneIds"], json::Value::array({"zone_a1"}));

  // The byte counts exceed 4,294,967,295, so they would not survive any 32-bit step on the way to
  // the database and back.
  svc.relayBoxes()->RecordHalvoCheckin(box.id, 5'000'000'000, 12, true);
  clock = clock + 1min;
  // A check-in replaces the previous figures rather than adding to them, and can turn OfflineReady
  // back to false.
  svc.relayBoxes()->RecordHalvoCheckin(box.id, 7'000'000'000, 14, false);
  HalvoDevice seen = svc.relayBoxes()->getHalvoDeviceByID(box.id);
  ASSERT_TRUE(seen.LastSeenAt);
  EXPECT_EQ(*seen.LastSeenAt, clock);
  EXPECT_EQ(seen.CacheBytes, 7'000'000'000);
  EXPECT_EQ(seen.CacheFileCount, 14);
  EXPECT_FALSE(seen.OfflineReady);
  svc.relayBoxes()->RecordHalvoCheckin(box.id, 1, 1, true);
  EXPECT_TRUE(svc.relayBoxes()->getHalvoDeviceByID(box.id).OfflineReady);
  // Three check-ins share one status row, so the table does not grow with each report.
  EXPECT_EQ(pool->exec("SELECT count(*) FROM halvo_device_status")[0].get<std::int64_t>(0), 1);

  // Set by SQL because RelayBoxes has no method that changes these two fields.
  pool->exec("UPDATE halvo_device SET mdns_name = 'lobby', manifest_cache_ttl_sec = 30 WHERE id = $1", {box.id});
  svc.relayBoxes()->UnassignHalvoDeviceZone("org_a", box.id, "zone_a1");
  json::Value k = svc.relayBoxes()->getHalvoDeviceByID(box.id);
  EXPECT_TRUE(k["zoneIds"].is_null());
  EXPECT_EQ(k["mdnsName"], "lobby");
  EXPECT_EQ(k["manifestCacheTtlSec"], 30);
  EXPECT_EQ(k["lastSeenAt"], clock.rfc3339());
  EXPECT_EQ(k["cacheBytes"], 1);

  // Reads the JSON back: the null zoneIds must become an empty list, and the time text the same
  // instant.
  HalvoDevice back = k.get<HalvoDevice>();
  EXPECT_EQ(back.ID, box.id);
  EXPECT_EQ(back.LastSeenAt, clock);
  EXPECT_TRUE(back.ZoneIDs.empty());
}

TEST_F(RelayBoxTest, ZonesListAndRevocation) {
  EXPECT_TRUE(svc.relayBoxes()->ListHalvoDevices("org_a").empty());
  Paired first = pairBox();
  // The one-second steps give the boxes distinct pairing times, so the oldest-first order of the
  // list is definite.
  clock = clock + 1s;
  Paired second = pairBox();
  clock = clock + 1s;
  Paired other = pairBox("org_b", "zone_b1");

  HalvoDevice d = svc.relayBoxes()->AssignHalvoDeviceZone("org_a", first.id, "zone_a2");
  std::vector<std::string> both{"zone_a1", "zone_a2"};
  EXPECT_EQ(d.ZoneIDs, both);
  // Assigning a zone the box already serves succeeds and adds no second entry.
  EXPECT_EQ(svc.relayBoxes()->AssignHalvoDeviceZone("org_a", first.id, "zone_a2").ZoneIDs, both);
  // A zone of another organisation and one that does not exist get the same answer.
  EXPECT_THROW(svc.relayBoxes()->AssignHalvoDeviceZone("org_a", first.id, "zone_b1"), NotFound);
  EXPECT_THROW(svc.relayBoxes()->AssignHalvoDeviceZone("org_a", first.id, "zone_missing"), NotFound);
  // Removing a zone the box does not serve is no error and leaves its zones as they were.
  EXPECT_EQ(svc.relayBoxes()->UnassignHalvoDeviceZone("org_a", second.id, "zone_a2").ZoneIDs,
            std::vector<std::string>{"zone_a1"});
  EXPECT_EQ(svc.relayBoxes()->UnassignHalvoDeviceZone("org_a", first.id, "zone_a1").ZoneIDs,
            std::vector<std::string>{"zone_a2"});

  // Another organisation's box is not found for every change.
  EXPECT_THROW(svc.relayBoxes()->AssignHalvoDeviceZone("org_a", other.id, "zone_a1"), NotFound);
  EXPECT_THROW(svc.relayBoxes()->UnassignHalvoDeviceZone("org_a", other.id, "zone_b1"), NotFound);
  EXPECT_THROW(svc.relayBoxes()->RevokeHalvoDevice("org_a", other.id), NotFound);
  EXPECT_THROW(svc.relayBoxes()->RevokeHalvoDevice("org_a", "halvo_missing"), NotFound);
  // The refused changes must have had no effect: the box of org_b is still active and in its zone.
  EXPECT_EQ(svc.relayBoxes()->getHalvoDeviceByID(other.id).Status, "active");
  EXPECT_EQ(svc.relayBoxes()->getHalvoDeviceByID(other.id).ZoneIDs, std::vector<std::string>{"zone_b1"});

  // Revoking twice succeeds; the box keeps its zones and stays listed.
  svc.relayBoxes()->RecordHalvoCheckin(second.id, 10, 1, true);
  svc.relayBoxes()->RevokeHalvoDevice("org_a", second.id);
  svc.relayBoxes()->RevokeHalvoDevice("org_a", second.id);
  std::vector<HalvoDevice> list = svc.relayBoxes()->ListHalvoDevices("org_a");
  // Two of the three boxes are listed, since the third belongs to org_b. The assertion is fatal
  // because the lines below index into the list.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].ID, first.id);
  EXPECT_EQ(list[0].Status, "active");
  EXPECT_EQ(list[1].ID, second.id);
  EXPECT_EQ(list[1].Status, "revoked");
  EXPECT_EQ(list[1].ZoneIDs, std::vector<std::string>{"zone_a1"});
  // The figures from the check-in before the revocation are still reported.
  EXPECT_EQ(list[1].CacheBytes, 10);
  // Zones can still be changed on a revoked box.
  EXPECT_EQ(svc.relayBoxes()->AssignHalvoDeviceZone("org_a", second.id, "zone_a2").ZoneIDs, both);
  EXPECT_THROW(svc.relayBoxes()->getHalvoDeviceByID("halvo_missing"), NotFound);
}

}  // namespace
}  // namespace velora::domain
