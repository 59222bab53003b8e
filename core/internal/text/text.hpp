#pragma once
// Text helpers shared by the packages: quoting as log lines write %q,
// UTF-8 checks and cuts, and the case folding of e-mail addresses.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace velora::text {

// A double-quoted text with escapes (\n, \t, \", \\, \xNN for control and
// invalid bytes, \uNNNN / \UNNNNNNNN for other unprintable characters).
std::string quote(std::string_view s);

bool validUTF8(std::string_view s);
// The items that a database text can hold (valid UTF-8 without U+0000), in
// order: an identifier that is not among them names no record, and one such
// item must not fail a statement that looks up the others.
std::vector<std::string> storableOnly(const std::vector<std::string>& items);
// Each byte that does not begin a valid UTF-8 sequence becomes U+FFFD.
std::string toValidUTF8(std::string_view s);
// The longest prefix of at most maxBytes bytes that ends on a character
// boundary.
std::string cutUTF8(std::string_view s, std::size_t maxBytes);
// Leading and trailing white space removed (ASCII space, \t, \n, \v, \f, \r
// and the Unicode spaces).
std::string trimSpace(std::string_view s);
// Every character mapped to its simple lower-case form (Unicode-aware).
std::string toLower(std::string_view s);
// An e-mail address as accounts compare it: trimmed and lower-cased.
std::string normalizeEmail(std::string_view s);

}  // namespace velora::text
