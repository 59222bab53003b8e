#pragma once
// The answers of the version-2 routes without PostgreSQL.
#include <string_view>

#include "http/http.hpp"

namespace velora::api::v2 {

// The console routes' longer text and the device-facing, relay-facing and
// operator routes' shorter one.
inline constexpr std::string_view kDomainNeedsPostgres =
    "this needs VELORA_DATABASE_URL (Postgres); the file store doesn't hold the domain model";
inline constexpr std::string_view kDeviceNeedsPostgres = "this needs VELORA_DATABASE_URL (Postgres)";

// 503 with kDeviceNeedsPostgres.
void writeDeviceUnavailable(http::ResponseWriter& w);

}  // namespace velora::api::v2
