// The mDNS responder's packets: mdns::parseQuery and mdns::readName on
// arbitrary datagrams, and the answer to every query that asks something.
// Names stay within 255 characters and inside the datagram; an answer holds
// exactly the records and questions it counts, each readable back, and is
// never itself taken for a query.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "check.hpp"
#include "halvo/mdns_packet.hpp"

namespace {

using namespace velora::halvo;

const std::string kName = "velora-box.local";

std::uint16_t get16(std::span<const std::uint8_t> p, std::size_t at) {
  return static_cast<std::uint16_t>((p[at] << 8) | p[at + 1]);
}

// Walks an answer built for q: the header's counts, the echoed questions
// (plain resolvers only) and one record per address of a wanted family.
void checkAnswer(const mdns::Query& q, bool legacy, const mdns::HostAddresses& addrs) {
  const std::string text = mdns::buildAnswer(q, kName, legacy, addrs);
  const std::size_t records = (q.wantA ? addrs.v4.size() : 0) + (q.wantAAAA ? addrs.v6.size() : 0);
  if (records == 0) {
    FUZZ_CHECK(text.empty());
    return;
  }
  const std::span<const std::uint8_t> p(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  FUZZ_CHECK(p.size() >= 12);
  FUZZ_CHECK(get16(p, 0) == (legacy ? q.id : 0));
  FUZZ_CHECK(get16(p, 2) == 0x8400);
  const std::size_t questions = legacy ? (q.wantA ? 1 : 0) + (q.wantAAAA ? 1 : 0) : 0;
  FUZZ_CHECK(get16(p, 4) == questions);
  FUZZ_CHECK(get16(p, 6) == records);
  FUZZ_CHECK(!mdns::parseQuery(p, kName));
  std::size_t off = 12;
  std::string name;
  for (std::size_t i = 0; i < questions; ++i) {
    FUZZ_CHECK(mdns::readName(p, off, name) && name == kName && off + 4 <= p.size());
    off += 4;
  }
  for (std::size_t i = 0; i < records; ++i) {
    FUZZ_CHECK(mdns::readName(p, off, name) && name == kName && off + 10 <= p.size());
    const std::uint16_t type = get16(p, off);
    const std::uint16_t size = get16(p, off + 8);
    FUZZ_CHECK(type == (i < (q.wantA ? addrs.v4.size() : 0) ? mdns::kTypeA : mdns::kTypeAAAA));
    FUZZ_CHECK(size == (type == mdns::kTypeA ? 4 : 16));
    FUZZ_CHECK(get16(p, off + 2) == (legacy ? 1 : 0x8001));
    off += 10 + size;
  }
  FUZZ_CHECK(off == p.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> packet(data, size);

  // A name read anywhere in the datagram stays inside it and within bounds.
  std::string name;
  for (std::size_t at = 12; at < size && at < 64; ++at) {
    std::size_t off = at;
    if (!mdns::readName(packet, off, name)) continue;
    FUZZ_CHECK(name.size() <= 255);
    FUZZ_CHECK(off > at && off <= size);
  }

  const auto q = mdns::parseQuery(packet, kName);
  if (!q) return 0;
  FUZZ_CHECK(q->wantA || q->wantAAAA);
  FUZZ_CHECK(size >= 12 && q->id == ((data[0] << 8) | data[1]));
  const mdns::HostAddresses addrs{{{10, 77, 0, 1}, {192, 168, 1, 2}},
                                  {{0xfd, 0x77, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}};
  for (bool legacy : {false, true}) {
    checkAnswer(*q, legacy, addrs);
    checkAnswer(*q, legacy, mdns::HostAddresses{addrs.v4, {}});
    checkAnswer(*q, legacy, mdns::HostAddresses{});
  }
  return 0;
}
