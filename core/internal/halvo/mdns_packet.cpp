/*
 * Turns DNS datagrams into a short account of what they ask, and that account into reply bytes.
 * parseQuery walks the questions with one offset: readName moves it past the name, then four bytes
 * go for type and class. The Query it fills decides in buildAnswer which address families are
 * written. The put helpers append big-endian values to one string, so the order of their calls is
 * the wire layout. No state is kept between calls.
 */
#include "halvo/mdns_packet.hpp"

#include <cctype>

namespace velora::halvo::mdns {

namespace {

std::uint16_t get16(std::span<const std::uint8_t> p, std::size_t at) {
  return static_cast<std::uint16_t>((p[at] << 8) | p[at + 1]);
}

void put16(std::string& b, std::uint16_t v) {
  b += static_cast<char>(v >> 8);
  b += static_cast<char>(v & 0xFF);
}
void put32(std::string& b, std::uint32_t v) {
  put16(b, static_cast<std::uint16_t>(v >> 16));
  put16(b, static_cast<std::uint16_t>(v & 0xFFFF));
}
// "box.local" becomes 3 "box" 5 "local" 0. Labels must have 1 to 63 characters, because a larger
// length byte reads as a pointer or a reserved form.
void putName(std::string& b, std::string_view name) {
  std::size_t start = 0;
  while (start < name.size()) {
    auto dot = name.find('.', start);
    std::size_t end = dot == std::string_view::npos ? name.size() : dot;
    b += static_cast<char>(end - start);
    b.append(name, start, end - start);
    start = end + 1;
  }
  b += '\0';
}
void putQuestion(std::string& b, std::string_view name, std::uint16_t type) {
  putName(b, name);
  put16(b, type);
  put16(b, 1);
}
void putRecord(std::string& b, std::string_view name, std::uint16_t type, std::uint16_t cls, std::uint32_t ttl,
               const std::uint8_t* data, std::uint16_t size) {
  putName(b, name);
  put16(b, type);
  put16(b, cls);
  put32(b, ttl);
  put16(b, size);
  b.append(reinterpret_cast<const char*>(data), size);
}

}  // namespace

bool readName(std::span<const std::uint8_t> p, std::size_t& off, std::string& out) {
  const std::size_t n = p.size();
  out.clear();
  std::size_t pos = off;
  bool jumped = false;
  int hops = 0;
  while (true) {
    if (pos >= n) return false;
    std::uint8_t len = p[pos];
    if ((len & 0xC0) == 0xC0) {
      if (pos + 1 >= n || ++hops > 16) return false;
      // The low 14 bits count from the start of the packet: c0 0c gives 12, the first byte after
      // the header.
      std::size_t target = (static_cast<std::size_t>(len & 0x3F) << 8) | p[pos + 1];
      if (!jumped) off = pos + 2;
      jumped = true;
      pos = target;
      continue;
    }
    if (len & 0xC0) return false;
    if (len == 0) {
      if (!jumped) off = pos + 1;
      return true;
    }
    // With three labels of 63 read, out holds 191 characters; a fourth gives 191 + 63 + 1 = 255
    // and still passes.
    if (pos + 1 + len > n || out.size() + len + 1 > 255) return false;
    if (!out.empty()) out += '.';
    for (std::size_t i = 0; i < len; ++i) out += static_cast<char>(std::tolower(p[pos + 1 + i]));
    pos += 1 + len;
  }
}

std::optional<Query> parseQuery(std::span<const std::uint8_t> p, std::string_view name) {
  const std::size_t len = p.size();
  if (len < 12) return std::nullopt;
  Query q;
  q.id = get16(p, 0);
  const std::uint16_t flags = get16(p, 2);
  if ((flags & 0x8000) || ((flags >> 11) & 0xF) != 0) return std::nullopt;  // a response, or no standard query
  const int qd = get16(p, 4);
  std::size_t off = 12;
  std::string qname;
  for (int i = 0; i < qd; ++i) {
    // After a malformed name the start of the next question is unknown, so reading ends, but what
    // earlier questions asked stands.
    if (!readName(p, off, qname) || off + 4 > len) break;
    const std::uint16_t type = get16(p, off);
    const std::uint16_t cls = get16(p, off + 2);
    off += 4;
    // The top bit of the class is the unicast-response flag and is masked off before comparing:
    // 0x8001 still counts as class 1.
    if (qname != name || ((cls & 0x7FFF) != 1 && (cls & 0x7FFF) != kTypeAny)) continue;
    if (type == kTypeA || type == kTypeAny) q.wantA = true;
    if (type == kTypeAAAA || type == kTypeAny) q.wantAAAA = true;
    if (cls & 0x8000) q.unicast = true;
  }
  if (!q.wantA && !q.wantAAAA) return std::nullopt;
  return q;
}

std::string buildAnswer(const Query& q, std::string_view name, bool legacy, const HostAddresses& addrs) {
  const std::size_t count = (q.wantA ? addrs.v4.size() : 0) + (q.wantAAAA ? addrs.v6.size() : 0);
  // Counted before any byte is written, so a wanted family without addresses adds no record and no
  // header goes out alone.
  if (count == 0) return {};
  std::string out;
  put16(out, legacy ? q.id : 0);
  put16(out, 0x8400);  // response, authoritative
  // The questions are echoed for a plain resolver: only the ones this
  // answer is for.
  put16(out, legacy ? static_cast<std::uint16_t>((q.wantA ? 1 : 0) + (q.wantAAAA ? 1 : 0)) : 0);
  put16(out, static_cast<std::uint16_t>(count));
  put16(out, 0);
  put16(out, 0);
  if (legacy) {
    if (q.wantA) putQuestion(out, name, kTypeA);
    if (q.wantAAAA) putQuestion(out, name, kTypeAAAA);
  }
  const std::uint16_t cls = legacy ? 1 : 0x8001;  // cache-flush: this name is ours alone
  const std::uint32_t ttl = legacy ? kLegacyTTL : kTTL;
  if (q.wantA)
    for (const auto& a : addrs.v4) putRecord(out, name, kTypeA, cls, ttl, a.data(), 4);
  if (q.wantAAAA)
    for (const auto& a : addrs.v6) putRecord(out, name, kTypeAAAA, cls, ttl, a.data(), 16);
  return out;
}

}  // namespace velora::halvo::mdns
