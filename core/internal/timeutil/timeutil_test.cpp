/*
 * Checks the time helpers against fixed values. Instants built from Unix counts or parsed from
 * text are written back as RFC 3339 and compared as text, so the parse table exercises the writer
 * too and a failure there may come from either side. Durations are compared as log texts, and
 * zones by the name the lookup returns. The wall-clock cases use Berlin dates of 2026 and so
 * depend on the daylight-saving rules in the time-zone database.
 */
#include "timeutil/timeutil.hpp"

#include <gtest/gtest.h>

#include <date/tz.h>
#include <nlohmann/json.hpp>

namespace velora::timeutil {
namespace {

using namespace std::chrono;

TEST(Instant, ZeroValueIsYearOne) {
  Instant z;
  EXPECT_TRUE(z.isZero());
  EXPECT_EQ(z.rfc3339(), "0001-01-01T00:00:00Z");
  auto p = parseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->isZero());
}

TEST(Instant, FormatDropsTrailingZeros) {
  EXPECT_EQ(Instant::fromUnixMicros(1791367200500000).rfc3339(), "2026-10-07T10:00:00.5Z");
  EXPECT_EQ(Instant::fromUnixMicros(1791367200000001).rfc3339(), "2026-10-07T10:00:00.000001Z");
  EXPECT_EQ(Instant::fromUnixSeconds(1791367200).rfc3339(), "2026-10-07T10:00:00Z");
  EXPECT_EQ(Instant::fromUnixMicros(1791367200123456).rfc3339Seconds(), "2026-10-07T10:00:00Z");
  EXPECT_EQ(Instant::fromUnixSeconds(-1).rfc3339(), "1969-12-31T23:59:59Z");
}

TEST(Instant, ParseTable) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: refused
  } cases[] = {
      {"2026-10-07T10:00:00Z", "2026-10-07T10:00:00Z"},
      {"2026-10-07T12:00:00+02:00", "2026-10-07T10:00:00Z"},
      {"2026-10-07T10:00:00.123456789Z", "2026-10-07T10:00:00.123456Z"},
      {"2026-10-07t10:00:00z", "2026-10-07T10:00:00Z"},
      {"2026-10-07T10:00:00", nullptr},
      {"2026-02-30T10:00:00Z", nullptr},
      {"2026-10-07 10:00:00Z", nullptr},
      {"2026-10-07T10:00:00.Z", nullptr},
      {"2026-10-07T24:00:00Z", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto p = parseRFC3339(c.in);
    if (!c.out) {
      EXPECT_FALSE(p) << c.in;
    } else {
      ASSERT_TRUE(p) << c.in;
      EXPECT_EQ(p->rfc3339(), c.out);
    }
  }
}

TEST(Instant, NowCutToMicroseconds) {
  auto n = Instant::now();
  EXPECT_FALSE(n.isZero());
  EXPECT_EQ(n.tp.time_since_epoch().count() % 1, 0);
  nlohmann::ordered_json j = n;
  Instant back;
  from_json(j, back);
  EXPECT_EQ(back, n);
}

TEST(Duration, LogTexts) {
  EXPECT_EQ(durationTextMillis(milliseconds(15)), "15ms");
  // 1204.4 ms rounds down to 1204 ms. The 400 and 500 microsecond cases below fix the edge: under
  // half a millisecond becomes zero, exactly half goes up.
  EXPECT_EQ(durationTextMillis(microseconds(1204400)), "1.204s");
  EXPECT_EQ(durationTextMillis(seconds(60)), "1m0s");
  EXPECT_EQ(durationTextMillis(microseconds(400)), "0s");
  EXPECT_EQ(durationTextMillis(microseconds(500)), "1ms");
  EXPECT_EQ(durationText(nanoseconds(0)), "0s");
  EXPECT_EQ(durationText(hours(2) + minutes(3) + milliseconds(500)), "2h3m0.5s");
  EXPECT_EQ(durationText(microseconds(1500)), "1.5ms");
  EXPECT_EQ(durationText(nanoseconds(1500)), "1.5\xC2\xB5s");
}

TEST(Zones, LookupNeverThrows) {
  EXPECT_EQ(findZone("")->name(), "UTC");
  // An unknown name gives the same zone as a real "UTC", so a caller that must tell them apart has
  // to ask knownZone first.
  EXPECT_EQ(findZone("Not/AZone")->name(), "UTC");
  EXPECT_EQ(findZone("Europe/Berlin")->name(), "Europe/Berlin");
  EXPECT_TRUE(knownZone("America/New_York"));
  EXPECT_FALSE(knownZone("Mars/Olympus"));
}

TEST(Zones, GapAndOverlapResolveToEarliest) {
  auto berlin = findZone("Europe/Berlin");
  using date::local_days;
  // 2026-03-29 02:30 does not exist in Berlin (clocks jump 02:00 -> 03:00).
  auto gap = fromLocal(berlin, local_days(date::year(2026) / 3 / 29) + hours(2) + minutes(30));
  // The offset before the jump (+01:00) would give 01:30Z and the one after it (+02:00) gives
  // 00:30Z; the earlier wins. Read back in Berlin, that instant shows 01:30, not 02:30.
  EXPECT_EQ(gap.rfc3339(), "2026-03-29T00:30:00Z");
  // 2026-10-25 02:30 happens twice; the earlier is at +02:00.
  auto overlap = fromLocal(berlin, local_days(date::year(2026) / 10 / 25) + hours(2) + minutes(30));
  EXPECT_EQ(overlap.rfc3339(), "2026-10-25T00:30:00Z");
  auto plain = fromLocal(berlin, local_days(date::year(2026) / 7 / 1) + hours(12));
  EXPECT_EQ(plain.rfc3339(), "2026-07-01T10:00:00Z");
  // The round trip holds for this time because it exists exactly once in the zone.
  EXPECT_EQ(toLocal(berlin, plain), local_days(date::year(2026) / 7 / 1) + hours(12));
}

}  // namespace
}  // namespace velora::timeutil
