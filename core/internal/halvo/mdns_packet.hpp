#pragma once
// The mDNS responder's packets as plain functions: reading a query for the
// box's host name, and building the answer with the addresses to announce.
// No sockets here: bytes in, a result or bytes out.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velora::halvo::mdns {

inline constexpr std::uint16_t kPort = 5353;
inline constexpr std::uint16_t kTypeA = 1, kTypeAAAA = 28, kTypeAny = 255;
inline constexpr std::uint32_t kTTL = 120;       // host records, as responders use
inline constexpr std::uint32_t kLegacyTTL = 10;  // answers to one-shot resolvers

// Reads the (possibly compressed) name at off into out, in lowercase with
// the labels joined by dots. On success off is just past the name where it
// began (after the first pointer when it jumps). False for a name that runs
// past the packet, a label with the reserved top bits, more than 16 jumps
// (a pointer loop) or a name longer than 255 characters.
bool readName(std::span<const std::uint8_t> packet, std::size_t& off, std::string& out);

// What a query asks about the host name.
struct Query {
  std::uint16_t id = 0;
  bool wantA = false;     // an A or ANY question
  bool wantAAAA = false;  // an AAAA or ANY question
  bool unicast = false;   // one of those questions asks for a unicast answer
};

// Reads a datagram as a standard query about name (lowercase, no trailing
// dot). Questions are read in order up to the first malformed one; those
// about another name, or of a class other than IN or ANY, ask nothing.
// Nothing when the datagram is shorter than a header, is a response or
// another opcode, or asks for neither A nor AAAA records of the name.
std::optional<Query> parseQuery(std::span<const std::uint8_t> packet, std::string_view name);

// The addresses an answer announces, in network byte order.
struct HostAddresses {
  std::vector<std::array<std::uint8_t, 4>> v4;
  std::vector<std::array<std::uint8_t, 16>> v6;
};

// The answer to q for name with one record per address of each family the
// query wants. legacy: for a resolver that asked from another port than
// 5353, a plain DNS answer (its ID, the answered questions echoed, a short
// TTL); otherwise an mDNS answer (ID 0, no questions, the cache-flush bit:
// the name is the box's alone). Empty when there is no address to announce.
std::string buildAnswer(const Query& q, std::string_view name, bool legacy, const HostAddresses& addrs);

}  // namespace velora::halvo::mdns
