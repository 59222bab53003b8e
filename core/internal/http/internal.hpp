#pragma once
// Helpers shared by this package's sources; not part of its interface.
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "http/http.hpp"

namespace velora::http::detail {

// Percent-decodes s into out; '+' becomes a blank when plusAsSpace. False for
// a malformed escape.
bool unescape(std::string_view s, std::string& out, bool plusAsSpace);

bool iequals(std::string_view a, std::string_view b);
std::string lower(std::string_view s);
std::string_view trim(std::string_view s);

// "Mon, 02 Jan 2006 15:04:05 GMT".
std::string httpDate(std::time_t t);
// Reads the three HTTP date forms (IMF-fixdate, RFC 850, asctime).
std::optional<std::time_t> parseHttpDate(std::string_view s);

// "&lt;" and friends, for the bodies of redirects.
std::string htmlEscape(std::string_view s);

// A redirect answer as browsers expect it: "Location" and, for GET, a small
// HTML body naming the link.
void redirect(ResponseWriter& w, const Request& r, std::string_view location, int status);

// The reason phrase of a status code ("" when unknown).
std::string_view statusText(int status);

}  // namespace velora::http::detail
