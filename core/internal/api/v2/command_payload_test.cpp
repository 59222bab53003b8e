/*
 * Compares whole encoded texts, so a change in key order, escaping or the optional member shows.
 */
#include "api/v2/command_payload.hpp"

#include <gtest/gtest.h>

namespace velora::api::v2 {
namespace {

TEST(CommandPayload, KeysInAlphabeticalOrderWithTheDisplayOnlyWhenGiven) {
  const auto at = timeutil::parseRFC3339("2026-03-04T05:06:07Z");
  ASSERT_TRUE(at);
  // The expected time is written by the same rfc3339() the payload uses, so its exact format isn't
  // fixed here.
  const std::string expires = at->rfc3339();
  EXPECT_EQ(commandPayload("job_1", "restart_app", "stuck \"screen\"", *at),
            R"({"action":"restart_app","expiresAt":")" + expires +
                R"(","jobId":"job_1","reason":"stuck \"screen\""})");
  EXPECT_EQ(commandPayload("job_1", "restart_app", "", *at, "disp_9"),
            R"({"action":"restart_app","displayId":"disp_9","expiresAt":")" + expires +
                R"(","jobId":"job_1","reason":""})");
}

}  // namespace
}  // namespace velora::api::v2
