// The answers of the version-2 routes without PostgreSQL.
#include "api/answers.hpp"
#include "api/v2/unavailable.hpp"

namespace velora::api::v2 {

void writeDeviceUnavailable(http::ResponseWriter& w) { refuse(w, RefusalKind::Unavailable, kDeviceNeedsPostgres); }

}  // namespace velora::api::v2
