// Display pairing: codes, claims, polls and the one-time key hand-over.
#include <atomic>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "domain/displays_service.hpp"
#include "domain/domain_test_support.hpp"
#include "domain/errors.hpp"
#include "domain/pairing_service.hpp"
#include "domain/service.hpp"
#include "json/json.hpp"

namespace velora::domain {
namespace {

// The pattern repeats the alphabet by hand, so a change to pairingCodeAlphabet must be made here
// as well.
TEST(PairingCodes, SixCharactersOfTheAlphabet) {
  const std::regex form("[23456789ABCDEFGHJKMNPQRSTUVWXYZ]{6}");
  std::set<char> seen;
  for (int i = 0; i < 500; ++i) {
    std::string c = randomCode();
    ASSERT_TRUE(std::regex_match(c, form)) << c;
    seen.insert(c.begin(), c.end());
  }
  // 3000 draws reach every one of the 31 characters.
  EXPECT_EQ(seen.size(), 31u);
  // The well-known SHA-256 test value for "abc": it pins the hash as unsalted lowercase hex, the
  // form in which tokens are stored.
  EXPECT_EQ(hashToken("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// Gives each test two organisations and one zone, which belongs to org_a. Time comes from the
// fixture's clock, which the tests move by hand to reach expiry without waiting.
class PairingTest : public testsupport::DomainTest {
 protected:
  void SetUp() override {
    DomainTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    org = makeOrg("org_a");
    other = makeOrg("org_b");
    zone = makeZone(org, "zone_a");
  }

  std::string makeZone(const std::string& orgID, const std::string& id) {
    // The site ID is derived from the organisation, so a second zone of the same organisation
    // reuses the site instead of failing on a duplicate.
    pool->exec("INSERT INTO site (id, org_id, name) VALUES ($1, $2, 'site') ON CONFLICT DO NOTHING",
               {"site_" + orgID, orgID});
    // The 2 by 2 grid gives slots 1 to 4, the range quoted by the bind refusal tested below.
    pool->exec("INSERT INTO zone (id, org_id, site_id, name, canvas) VALUES ($1, $2, $3, 'zone', $4)",
               {id, orgID, "site_" + orgID, pg::Json{json::encode(json::Value(GridCanvas(2, 2)))}});
    return id;
  }

  // Claims on the fixture's zone whatever the organisation, and returns the refusal text. An empty
  // result means the claim succeeded and has bound a display; NotFound is not caught.
  std::string refusal(const std::string& orgID, const std::string& code, int slot) {
    try {
      svc.pairings()->ClaimPairing(orgID, zone, code, slot);
      return "";
    } catch (const ValidationError& e) {
      return e.Msg;
    }
  }

  // Only Unauthorized counts as a key that does not work; other errors reach the test.
  bool keyWorks(const std::string& displayID, const std::string& key) {
    try {
      return svc.displays()->DisplayForKey(displayID, key).ID == displayID;
    } catch (const Unauthorized&) {
      return false;
    }
  }

  std::string org, other, zone;
};

TEST_F(PairingTest, StartStoresOnlyTheTokenHash) {
  PairingStart p = svc.pairings()->StartPairing("  Lobby screen \n");
  EXPECT_TRUE(std::regex_match(p.Code, std::regex("[2-9A-HJKMNP-Z]{6}"))) << p.Code;
  EXPECT_TRUE(std::regex_match(p.Token, std::regex("[0-9a-f]{48}"))) << p.Token;
  // The clock stands still between calls, so the expiry can be compared exactly: 900 seconds after
  // the start.
  EXPECT_EQ(p.ExpiresAt, clock + std::chrono::minutes(15));
  auto row = pool->exec(
      "SELECT token_hash, device_name, created_at, expires_at, org_id, display_id, key_pending, collected "
      "FROM pairing WHERE code = $1",
      {p.Code})[0];
  EXPECT_EQ(row.get<std::string>(0), hashToken(p.Token));
  EXPECT_EQ(row.get<std::string>(1), "Lobby screen");
  EXPECT_EQ(row.get<timeutil::Instant>(2), clock);
  EXPECT_EQ(row.get<timeutil::Instant>(3), p.ExpiresAt);
  // Empty strings, not NULL, mark the unclaimed row; the claim, poll and removal code tests org_id
  // for being empty.
  EXPECT_EQ(row.get<std::string>(4), "");
  EXPECT_EQ(row.get<std::string>(5), "");
  EXPECT_EQ(row.get<std::string>(6), "");
  EXPECT_FALSE(row.get<bool>(7));
  // A screen without a name may start too, and gets a token of its own.
  EXPECT_NE(svc.pairings()->StartPairing("").Token, p.Token);
}

TEST_F(PairingTest, StartFailsWithTheLastDatabaseError) {
  // A constraint that no row can meet makes each insert fail, so all the attempts are used up. The
  // error must arrive as pg::Error with its SQL state intact, not wrapped in another type.
  pool->exec("ALTER TABLE pairing ADD CONSTRAINT no_codes CHECK (false)");
  try {
    svc.pairings()->StartPairing("x");
    ADD_FAILURE() << "started without a stored code";
  } catch (const pg::Error& e) {
    EXPECT_EQ(e.sqlstate(), pg::CheckViolation);
  }
}

TEST_F(PairingTest, PollsBeforeTheClaimWaitThenExpire) {
  PairingStart p = svc.pairings()->StartPairing("tv");
  PairingPoll w = svc.pairings()->PollPairing(p.Token);
  EXPECT_EQ(w.Status, "waiting");
  EXPECT_EQ(w.DisplayID, "");
  EXPECT_EQ(w.Key, "");
  // Exactly at the expiry the code is still waiting, and one second later it has expired, because
  // the comparison is strictly greater.
  clock = clock + std::chrono::minutes(15);
  EXPECT_EQ(svc.pairings()->PollPairing(p.Token).Status, "waiting");
  clock = clock + std::chrono::seconds(1);
  EXPECT_EQ(svc.pairings()->PollPairing(p.Token).Status, "expired");
  EXPECT_EQ(refusal(org, p.Code, 1), "that code has expired; the screen shows a new one after a restart");
  // A well-formed token that was never stored and an empty one are both refused, rather than
  // answered as expired.
  EXPECT_THROW(svc.pairings()->PollPairing(newDisplayKey()), Unauthorized);
  EXPECT_THROW(svc.pairings()->PollPairing(""), Unauthorized);
}

TEST_F(PairingTest, ClaimThenCollectTheKeyOnce) {
  PairingStart p = svc.pairings()->StartPairing("Foyer");
  // Padded and in lower case, as someone might type it, to exercise the trimming and upper-casing
  // of the claim.
  std::string typed = "  " + p.Code + " ";
  for (char& c : typed) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  clock = clock + std::chrono::minutes(15);  // the last moment a claim is taken
  Display d = svc.pairings()->ClaimPairing(org, zone, typed, 3);
  EXPECT_EQ(d.SlotNo, 3);
  EXPECT_EQ(d.Status, "bound");
  EXPECT_EQ(d.DeviceID, "Foyer");
  EXPECT_EQ(d.Orientation, "landscape");
  EXPECT_EQ(d.Resolution, "");
  // The claimer is not given the key; only the screen's poll hands one out.
  EXPECT_EQ(d.DeviceKey, "");
  auto row = pool->exec("SELECT org_id, display_id, key_pending FROM pairing WHERE code = $1", {p.Code})[0];
  EXPECT_EQ(row.get<std::string>(0), org);
  EXPECT_EQ(row.get<std::string>(1), d.ID);
  std::string pending = row.get<std::string>(2);
  // This equality is what the first poll relies on before it replaces the key.
  EXPECT_EQ(pending,
            pool->exec("SELECT key_hash FROM display WHERE id = $1", {d.ID})[0].get<std::string>(0));

  EXPECT_EQ(refusal(org, p.Code, 4), "that screen is already paired");
  // The claimed row is refused before the zone is looked at, so org_b gets this message and not
  // NotFound for a zone it does not own.
  EXPECT_EQ(refusal(other, p.Code, 1), "that screen is already paired");

  // Long after the code's lifetime a claimed code still answers "paired".
  clock = clock + std::chrono::hours(2);
  PairingPoll first = svc.pairings()->PollPairing(p.Token);
  EXPECT_EQ(first.Status, "paired");
  EXPECT_EQ(first.DisplayID, d.ID);
  EXPECT_FALSE(first.IsKiosk);
  ASSERT_TRUE(std::regex_match(first.Key, std::regex("[0-9a-f]{48}"))) << first.Key;
  EXPECT_TRUE(keyWorks(d.ID, first.Key));
  row = pool->exec("SELECT key_pending, collected FROM pairing WHERE code = $1", {p.Code})[0];
  EXPECT_EQ(row.get<std::string>(0), "");
  EXPECT_TRUE(row.get<bool>(1));

  // The kiosk flag is read from the display on every paired poll, so a change made after the
  // collection still reaches the screen.
  pool->exec("UPDATE display SET is_kiosk = true WHERE id = $1", {d.ID});
  PairingPoll later = svc.pairings()->PollPairing(p.Token);
  EXPECT_EQ(later.Status, "paired");
  EXPECT_EQ(later.DisplayID, d.ID);
  EXPECT_EQ(later.Key, "");
  EXPECT_TRUE(later.IsKiosk);
  // The repeated poll must not have replaced the key already handed out.
  EXPECT_TRUE(keyWorks(d.ID, first.Key));
}

TEST_F(PairingTest, ClaimRefusals) {
  EXPECT_EQ(refusal(org, "ZZZZZZ", 1), "that code isn't known; check it on the screen");
  EXPECT_EQ(refusal(org, "", 1), "that code isn't known; check it on the screen");

  PairingStart p = svc.pairings()->StartPairing("");
  // A bind refusal passes through and leaves the code claimable.
  EXPECT_EQ(refusal(org, p.Code, 9), "slot 9 is not on this zone's canvas (slots 1 to 4)");
  // The zone belongs to org_a, so org_b's claim fails inside the bind. With no display row left
  // and the poll still waiting, both refusals are shown to have rolled back.
  EXPECT_THROW(svc.pairings()->ClaimPairing(other, zone, p.Code, 1), NotFound);
  EXPECT_EQ(pool->exec("SELECT count(*) FROM display")[0].get<int>(0), 0);
  EXPECT_EQ(svc.pairings()->PollPairing(p.Token).Status, "waiting");

  Display d = svc.pairings()->ClaimPairing(org, zone, p.Code, 4);
  // A screen that gave no name is called after its code.
  EXPECT_EQ(d.DeviceID, "screen " + p.Code);
  EXPECT_EQ(d.SlotNo, 4);
}

TEST_F(PairingTest, AdministratorBindBeforeCollectionWins) {
  PairingStart p = svc.pairings()->StartPairing("tv");
  Display claimed = svc.pairings()->ClaimPairing(org, zone, p.Code, 1);
  // Binding the same slot keeps the display's ID but issues a new key, so the stored hash no
  // longer equals the one the claim recorded.
  Display admin = svc.displays()->BindDisplay(org, zone, 1, "other-device", "", "");
  EXPECT_EQ(admin.ID, claimed.ID);

  PairingPoll poll = svc.pairings()->PollPairing(p.Token);
  EXPECT_EQ(poll.Status, "paired");
  EXPECT_EQ(poll.DisplayID, claimed.ID);
  EXPECT_EQ(poll.Key, "");
  EXPECT_TRUE(keyWorks(admin.ID, admin.DeviceKey));
  // The first poll used up the collection although it brought no key, so polling again does not
  // help.
  EXPECT_EQ(svc.pairings()->PollPairing(p.Token).Key, "");

  // Unbinding before the first poll leaves the slot without a key.
  PairingStart q = svc.pairings()->StartPairing("tv2");
  Display second = svc.pairings()->ClaimPairing(org, zone, q.Code, 2);
  // An empty device ID unbinds the slot and empties its key hash, which the poll must not fill
  // again.
  svc.displays()->BindDisplay(org, zone, 2, "", "", "");
  EXPECT_EQ(svc.pairings()->PollPairing(q.Token).Key, "");
  EXPECT_EQ(pool->exec("SELECT key_hash FROM display WHERE id = $1", {second.ID})[0].get<std::string>(0), "");
}

TEST_F(PairingTest, SimultaneousPollsHandOutOneKey) {
  PairingStart p = svc.pairings()->StartPairing("tv");
  Display d = svc.pairings()->ClaimPairing(org, zone, p.Code, 1);
  std::atomic<int> keys{0}, failures{0};
  std::string key;
  std::mutex mu;
  std::vector<std::thread> polls;
  for (int i = 0; i < 6; ++i)
    polls.emplace_back([&] {
      try {
        PairingPoll r = svc.pairings()->PollPairing(p.Token);
        if (!r.Key.empty()) {
          ++keys;
          // The counter is atomic but the string is not, so the lock keeps the test sound even if
          // several polls wrongly received keys.
          std::lock_guard lock(mu);
          key = r.Key;
        }
      } catch (...) {
        // An exception leaving a thread would end the whole process, so it is counted and checked
        // after the joins.
        ++failures;
      }
    });
  for (auto& t : polls) t.join();
  EXPECT_EQ(failures.load(), 0);
  ASSERT_EQ(keys.load(), 1);
  EXPECT_TRUE(keyWorks(d.ID, key));
}

TEST_F(PairingTest, SimultaneousClaimsOfOneCodeBindOnce) {
  PairingStart p = svc.pairings()->StartPairing("tv");
  std::string zoneB = makeZone(other, "zone_b");
  std::atomic<int> won{0}, refused{0};
  std::vector<std::thread> claims;
  for (int i = 0; i < 6; ++i)
    claims.emplace_back([&, i] {
      try {
        // Even threads claim slots 1 to 3 in org_a's zone and odd ones slots 1 to 3 in org_b's. No
        // two want the same slot, so only the lock on the code's row can limit the result to one
        // bind.
        if (i % 2 == 0)
          svc.pairings()->ClaimPairing(org, zone, p.Code, 1 + i / 2);
        else
          svc.pairings()->ClaimPairing(other, zoneB, p.Code, 1 + i / 2);
        ++won;
      } catch (const ValidationError& e) {
        // Refusals with another text are not counted, so the total of five also proves the reason.
        if (e.Msg == "that screen is already paired") ++refused;
      }
    });
  for (auto& t : claims) t.join();
  EXPECT_EQ(won.load(), 1);
  EXPECT_EQ(refused.load(), 5);
  EXPECT_EQ(pool->exec("SELECT count(*) FROM display")[0].get<int>(0), 1);
  PairingPoll poll = svc.pairings()->PollPairing(p.Token);
  EXPECT_FALSE(poll.Key.empty());
  EXPECT_TRUE(keyWorks(poll.DisplayID, poll.Key));
}

}  // namespace
}  // namespace velora::domain
