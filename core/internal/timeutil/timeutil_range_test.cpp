// The RFC 3339 writer writes four-digit years only: an instant outside
// 0001..9999 is refused instead of being written with a wrong year.
#include <gtest/gtest.h>

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "timeutil/timeutil.hpp"

namespace velora::timeutil {
namespace {

// The first and the last writable instant come before the refused ones, so a limit drawn too tight
// fails here as well as one drawn too wide.
TEST(RFC3339Writer, RefusesYearsItCannotWrite) {
  EXPECT_EQ(Instant().rfc3339(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(parseRFC3339("9999-12-31T23:59:59.999999Z")->rfc3339(), "9999-12-31T23:59:59.999999Z");
  // One microsecond more than this is 10000-01-01T00:00:00Z, the first instant too late; the same
  // step back from the zero value falls in year 0.
  const Instant last = *parseRFC3339("9999-12-31T23:59:59.999999Z");
  struct Case {
    const char* what;
    Instant t;
  } cases[] = {
      {"year 10000", last + std::chrono::microseconds(1)},
      {"year 32768 (wraps in year_month_day)", Instant::fromUnixSeconds(971'890'963'200LL)},
      {"2x10^12 s after 1970", Instant::fromUnixSeconds(2'000'000'000'000LL)},
      {"year 0", Instant() - std::chrono::microseconds(1)},
      {"far before", Instant::fromUnixSeconds(-1'000'000'000'000LL)},
  };
  for (const auto& c : cases) {
    EXPECT_THROW(c.t.rfc3339(), std::out_of_range) << c.what;
    EXPECT_THROW(c.t.rfc3339Seconds(), std::out_of_range) << c.what;
    nlohmann::ordered_json j;
    // The JSON writer has to let the exception through rather than store some text for the
    // instant.
    EXPECT_THROW(to_json(j, c.t), std::out_of_range) << c.what;
  }
}

}  // namespace
}  // namespace velora::timeutil
