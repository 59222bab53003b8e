#pragma once
// The answer of the rows only a relay box serves, on a server without one.
#include "http/http.hpp"

namespace velora::api {

// 404 {"error": "not an HALVO relay"}.
void notARelay(http::ResponseWriter& w, http::Request& r);

}  // namespace velora::api
