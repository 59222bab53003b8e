#pragma once
// A request's client address, as a version-1 screen's record keeps it.
#include <string>

#include "http/http.hpp"

namespace velora::api {

// The first entry of "X-Forwarded-For" (the text before its first comma),
// trimmed of white space; when that header is absent or empty, the host part
// of the connection's remote address ("[::1]:80" gives "::1"), or the whole
// remote address when it has no port to split off. With trusted proxies
// set, the address the server judged (http::Request::clientAddress).
std::string clientIP(const http::Request& r);

}  // namespace velora::api
