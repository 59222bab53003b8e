/*
 * Walks UTF-8 text one character at a time with ICU. The helpers share decode, whose zero length
 * marks an invalid byte, and each caller decides what that means: quote escapes the byte,
 * toValidUTF8 replaces it, toLower copies it, validUTF8 fails and trimSpace stops there. Callers
 * that go on past such a byte advance by one themselves, since a zero length would otherwise loop
 * for ever.
 */
#include "text/text.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace velora::text {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Decodes one character at s[i]; returns its length, or 0 (and cp < 0) for
// an invalid byte.
size_t decode(std::string_view s, size_t i, int32_t& cp) {
  int32_t off = static_cast<int32_t>(i);
  int32_t len = static_cast<int32_t>(s.size());
  UChar32 c;
  // U8_NEXT moves off past what it read and sets c negative for a malformed sequence, so off - i
  // is the character's length.
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), off, len, c);
  if (c < 0) {
    cp = -1;
    return 0;
  }
  cp = c;
  return static_cast<size_t>(off) - i;
}

void appendUTF8(std::string& out, int32_t cp) {
  char buf[4];
  int32_t n = 0;
  UBool err = false;
  U8_APPEND(reinterpret_cast<uint8_t*>(buf), n, 4, cp, err);
  if (!err) out.append(buf, static_cast<size_t>(n));
}

bool printable(int32_t cp) {
  // The plain space is itself a space separator, so it has to be let through before the switch
  // turns that category down.
  if (cp == ' ') return true;
  switch (u_charType(cp)) {
    case U_SPACE_SEPARATOR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
      return false;
    default:
      return true;
  }
}

bool isSpace(int32_t cp) {
  switch (cp) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case 0x85: case 0xA0:
      return true;
  }
  // Up to 0xFF the list above decides alone; beyond it ICU's White_Space property does.
  return cp > 0xFF && u_isUWhiteSpace(cp);
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    int32_t cp;
    size_t n = decode(s, i, cp);
    if (n == 0) {
      auto b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
      i++;
      continue;
    }
    i += n;
    if (cp == '"' || cp == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(cp));
      continue;
    }
    if (cp < 0x80 && cp >= 0x20 && cp != 0x7F) {
      out.push_back(static_cast<char>(cp));
      continue;
    }
    if (cp >= 0x80 && printable(cp)) {
      appendUTF8(out, cp);
      continue;
    }
    switch (cp) {
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
    }
    char buf[16];
    // A control character without a short form takes two digits: DEL, 0x7F, gives \x7f. Invalid
    // bytes have the same form, so the quoted text does not tell the two apart.
    if (cp < ' ' || cp == 0x7F) {
      out += "\\x";
      out.push_back(kHex[(cp >> 4) & 0xF]);
      out.push_back(kHex[cp & 0xF]);
    } else if (cp < 0x10000) {
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
      out += buf;
    } else {
      std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(cp));
      out += buf;
    }
  }
  out.push_back('"');
  return out;
}

// U+0000 is valid UTF-8, so validUTF8 alone would let it through and it is looked for separately.
std::vector<std::string> storableOnly(const std::vector<std::string>& items) {
  std::vector<std::string> out;
  out.reserve(items.size());
  for (const auto& item : items)
    if (item.find('\0') == std::string::npos && validUTF8(item)) out.push_back(item);
  return out;
}

bool validUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    int32_t cp;
    size_t n = decode(s, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string toValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    int32_t cp;
    size_t n = decode(s, i, cp);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i++;
    } else {
      out.append(s.data() + i, n);
      i += n;
    }
  }
  return out;
}

std::string cutUTF8(std::string_view s, std::size_t maxBytes) {
  if (s.size() <= maxBytes) return std::string(s);
  // The text is longer than maxBytes here, so s[end] exists. It is the first byte left out: with
  // the bytes 68 C3 A9 and a limit of 2, s[2] is the continuation byte A9, end drops to 1 and only
  // the 68 is kept.
  size_t end = maxBytes;
  // step back over continuation bytes so the cut lands on a boundary
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) end--;
  return std::string(s.substr(0, end));
}

std::string trimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    int32_t cp;
    size_t n = decode(s, start, cp);
    if (n == 0 || !isSpace(cp)) break;
    start += n;
  }
  size_t end = s.size();
  while (end > start) {
    // find the start of the last character
    size_t k = end - 1;
    while (k > start && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) k--;
    int32_t cp;
    size_t n = decode(s, k, cp);
    // The character must reach exactly to end. In "a" followed by a space and a stray byte 0x80, k
    // lands on the space, but its length of 1 falls short of end, so nothing is trimmed.
    if (n == 0 || k + n != end || !isSpace(cp)) break;
    end = k;
  }
  return std::string(s.substr(start, end - start));
}

std::string toLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b >= 'A' && b <= 'Z' ? b + 32 : b));
      i++;
      continue;
    }
    int32_t cp;
    size_t n = decode(s, i, cp);
    if (n == 0) {
      out.push_back(s[i]);
      i++;
      continue;
    }
    // The lower-case form can differ in length, as with the Kelvin sign, whose three bytes become
    // the single byte of k, so the text is built anew rather than changed in place.
    appendUTF8(out, u_tolower(cp));
    i += n;
  }
  return out;
}

std::string normalizeEmail(std::string_view s) { return toLower(trimSpace(s)); }

}  // namespace velora::text
