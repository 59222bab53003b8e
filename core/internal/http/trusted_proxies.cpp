#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "http/http.hpp"

namespace velora::http {

namespace {

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A bare IPv4 or IPv6 address; an IPv4 address written as IPv6
// ("::ffff:10.0.0.1") reads as the IPv4 one, as the server names its peers.
std::optional<TrustedProxies::Address> readAddress(std::string_view s) {
  if (s.empty() || s.size() > INET6_ADDRSTRLEN) return std::nullopt;
  std::string text(s);
  TrustedProxies::Address a;
  if (::inet_pton(AF_INET, text.c_str(), a.bytes.data()) == 1) {
    a.v6 = false;
    return a;
  }
  if (::inet_pton(AF_INET6, text.c_str(), a.bytes.data()) != 1) return std::nullopt;
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(a.bytes.data(), kMapped, sizeof kMapped) == 0) {
    std::memmove(a.bytes.data(), a.bytes.data() + 12, 4);
    std::memset(a.bytes.data() + 4, 0, 12);
    a.v6 = false;
    return a;
  }
  a.v6 = true;
  return a;
}

// One X-Forwarded-For entry: a bare address, "[v6]" or "[v6]:port", or
// "v4:port" (some proxies add the client's port).
std::optional<TrustedProxies::Address> readForwarded(std::string_view s) {
  s = trimBlanks(s);
  if (!s.empty() && s.front() == '[') {
    std::size_t close = s.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view rest = s.substr(close + 1);
    if (!rest.empty() && (rest.front() != ':' || rest.size() == 1)) return std::nullopt;
    return readAddress(s.substr(1, close - 1));
  }
  if (std::size_t colon = s.find(':'); colon != std::string_view::npos && s.find(':', colon + 1) == std::string_view::npos) {
    auto a = readAddress(s.substr(0, colon));
    if (!a || a->v6 || colon + 1 == s.size()) return std::nullopt;
    return a;
  }
  return readAddress(s);
}

std::string addressText(const TrustedProxies::Address& a) {
  char out[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(a.v6 ? AF_INET6 : AF_INET, a.bytes.data(), out, sizeof out);
  return out;
}

}  // namespace

TrustedProxies TrustedProxies::parse(std::string_view list) {
  TrustedProxies t;
  while (!list.empty()) {
    std::size_t comma = list.find(',');
    std::string_view entry = trimBlanks(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (entry.empty()) continue;  // "a,,b" or a trailing comma
    auto bad = [&](std::string_view why) {
      std::string text = "\"";
      text.append(entry).append("\" is not ").append(why);
      return std::invalid_argument(text);
    };
    std::string_view host = entry;
    int bits = -1;
    if (std::size_t slash = entry.find('/'); slash != std::string_view::npos) {
      host = entry.substr(0, slash);
      std::string_view len = entry.substr(slash + 1);
      if (len.empty() || len.size() > 3) throw bad("an address or a network (address/prefix length)");
      bits = 0;
      for (char c : len) {
        if (c < '0' || c > '9') throw bad("an address or a network (address/prefix length)");
        bits = bits * 10 + (c - '0');
      }
    }
    // The address as written decides the family of the prefix length; a
    // mapped IPv4 network ("::ffff:10.0.0.0/104") is the IPv4 one.
    bool writtenV6 = host.find(':') != std::string_view::npos;
    auto a = readAddress(host);
    if (!a) throw bad("an IPv4 or IPv6 address or network");
    int most = writtenV6 ? 128 : 32;
    if (bits < 0) bits = most;
    if (bits > most) throw bad("a network: its prefix length is longer than the address");
    if (writtenV6 && !a->v6) {
      if (bits < 96) throw bad("a network: an IPv4-mapped prefix must be at least 96 bits long");
      bits -= 96;
    }
    Net n{*a, bits};
    // The host bits of "10.1.2.3/8" are dropped: it names 10.0.0.0/8.
    for (int i = 0; i < 16; ++i) {
      int keep = std::max(0, std::min(8, bits - i * 8));
      n.base.bytes[static_cast<std::size_t>(i)] &= static_cast<unsigned char>(0xff00 >> keep);
    }
    t.nets_.push_back(n);
  }
  return t;
}

bool TrustedProxies::Net::holds(const Address& a) const {
  if (a.v6 != base.v6) return false;
  for (int i = 0; i < 16 && i * 8 < bits; ++i) {
    int keep = std::min(8, bits - i * 8);
    auto mask = static_cast<unsigned char>(0xff00 >> keep);
    if ((a.bytes[static_cast<std::size_t>(i)] & mask) != base.bytes[static_cast<std::size_t>(i)]) return false;
  }
  return true;
}

bool TrustedProxies::trusts(const Address& a) const {
  for (const Net& n : nets_)
    if (n.holds(a)) return true;
  return false;
}

bool TrustedProxies::contains(std::string_view address) const {
  if (nets_.empty()) return false;
  auto a = readAddress(address);
  return a && trusts(*a);
}

// The entries are walked from the nearest hop (the rightmost entry, added
// by the trusted peer itself) outward, over every X-Forwarded-For field in
// order, and the first address that is not trusted is the client: what lies
// to its left was written by the client or by hops nobody vouches for. When
// the walk ends without one, the client is the last address it reached,
// the farthest one a trusted hop vouched for: the peer when the header is
// missing or its nearest entry does not read as an address; the leftmost
// entry when every entry is trusted; the trusted hop next to an entry that
// does not read (such as "unknown"), since nothing beyond it can be
// believed.
std::string TrustedProxies::clientOf(const std::string& peer, const std::vector<std::string>& forwardedFor) const {
  std::vector<std::string_view> entries;
  for (const std::string& field : forwardedFor) {
    std::string_view rest = field;
    for (;;) {
      std::size_t comma = rest.find(',');
      entries.push_back(rest.substr(0, comma));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  std::string client = peer;
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (trimBlanks(*it).empty()) continue;  // "a, , b": nothing said
    auto a = readForwarded(*it);
    if (!a) break;
    client = addressText(*a);
    if (!trusts(*a)) break;
  }
  return client;
}

}  // namespace velora::http
