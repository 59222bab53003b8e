#pragma once
// What the route table's frame answers by itself.
#include <string_view>

#include "http/http.hpp"

namespace velora::api {

// 404 {"error": "not an HALVO relay"}.
void notARelay(http::ResponseWriter& w, http::Request& r);

// Whether the frame's checks pass the request as it is: its path parameter
// `param` and its query hold no U+0000 and the parameter is UTF-8. Else the
// frame refuses the request or changes the parameter before any handler.
bool frameLeavesAsIs(const http::Request& r, std::string_view param);

}  // namespace velora::api
