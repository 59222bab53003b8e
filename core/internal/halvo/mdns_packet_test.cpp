// The mDNS responder's query reader and answer builder on real and
// malformed datagrams.
#include "halvo/mdns_packet.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace velora::halvo::mdns {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes hex(std::string_view h) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < h.size();) {
    if (h[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}
std::string hexOf(const std::string& b) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    if (!out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

const std::string kName = "box.local";
const std::string kWire = "03626f78 056c6f63616c 00";  // box.local
// A query header: ID 0x1234, flags, question count.
std::string header(std::string_view flags, std::string_view qd) {
  return "1234 " + std::string(flags) + " " + std::string(qd) + " 0000 0000 0000 ";
}
std::string query(std::string_view questions, std::string_view qd = "0001") { return header("0000", qd) + std::string(questions); }

struct QueryCase {
  const char* what;
  std::string packet;
  std::optional<Query> want;
};

TEST(MdnsQuery, ReadsWhatRealAndMalformedQueriesAsk) {
  const Query a{0x1234, true, false, false}, aaaa{0x1234, false, true, false}, both{0x1234, true, true, false};
  const std::vector<QueryCase> cases = {
      {"A", query(kWire + " 0001 0001"), a},
      {"AAAA", query(kWire + " 001c 0001"), aaaa},
      {"ANY type", query(kWire + " 00ff 0001"), both},
      {"class ANY", query(kWire + " 0001 00ff"), a},
      {"unicast-response bit", query(kWire + " 001c 8001"), Query{0x1234, false, true, true}},
      {"name in another case", query("03426f58 054c4f43414c 00 0001 0001"), a},
      {"A and AAAA questions, the second compressed", query(kWire + " 0001 0001 c00c 001c 0001", "0002"), both},
      {"other name first, then ours", query("056f74686572 c01c 0001 0001 " + kWire + " 001c 0001", "0002"), aaaa},
      {"other name", query("056f74686572 056c6f63616c 00 0001 0001"), std::nullopt},
      {"our name as a prefix", query("03626f78 056c6f63616c 0178 00 0001 0001"), std::nullopt},
      {"other class", query(kWire + " 0001 0003"), std::nullopt},
      {"other type", query(kWire + " 0010 0001"), std::nullopt},
      {"no questions", query("", "0000"), std::nullopt},
      {"a response", header("8400", "0001") + kWire + " 0001 0001", std::nullopt},
      {"another opcode", header("1000", "0001") + kWire + " 0001 0001", std::nullopt},
      {"shorter than a header", "1234 0000 0001 0000 0000 00", std::nullopt},
      {"more questions counted than sent", query(kWire + " 0001 0001", "0005"), a},
      {"type and class cut off", query(kWire + " 0001 00"), std::nullopt},
      {"label past the end", query("03626f78 0a6c6f63"), std::nullopt},
      {"pointer to itself", query("c00c 0001 0001"), std::nullopt},
      {"two pointers in a loop", query("c00e c00c 0001 0001"), std::nullopt},
      {"pointer past the end", query("c0ff 0001 0001"), std::nullopt},
      {"pointer cut in half", query("c0"), std::nullopt},
      // A label with the reserved top bits is malformed, so the question
      // after it is not read either.
      {"reserved label bits 01", query("41" + std::string(130, '6') + " 00 0001 0001 " + kWire + " 0001 0001", "0002"),
       std::nullopt},
      {"reserved label bits 10", query("81" + std::string(258, '6') + " 00 0001 0001 " + kWire + " 0001 0001", "0002"),
       std::nullopt},
      // Reading stops at the first malformed question; what came before stands.
      {"good question, then a loop", query(kWire + " 0001 0001 c01b 001c 0001", "0002"), a},
  };
  for (const auto& c : cases) {
    const Bytes p = hex(c.packet);
    const auto got = parseQuery(p, kName);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.what;
    if (!got) continue;
    EXPECT_EQ(got->id, c.want->id) << c.what;
    EXPECT_EQ(got->wantA, c.want->wantA) << c.what;
    EXPECT_EQ(got->wantAAAA, c.want->wantAAAA) << c.what;
    EXPECT_EQ(got->unicast, c.want->unicast) << c.what;
  }
}

TEST(MdnsName, CompressionLeavesTheOffsetAfterTheFirstPointerAndLongNamesFail) {
  // "box.local" at 0, then "www" and a pointer to it at 11.
  const Bytes p = hex(kWire + " 03777777 c000");
  std::string name;
  std::size_t off = 0;
  ASSERT_TRUE(readName(p, off, name));
  EXPECT_EQ(name, "box.local");
  EXPECT_EQ(off, 11u);
  ASSERT_TRUE(readName(p, off, name));
  EXPECT_EQ(name, "www.box.local");
  EXPECT_EQ(off, p.size());

  // Four labels of 63 make 255 characters, the most a name may have.
  std::string label = "3f" + std::string(126, '6');  // 63 times 'f'
  Bytes longest = hex(label + label + label + label + "00");
  off = 0;
  ASSERT_TRUE(readName(longest, off, name));
  EXPECT_EQ(name.size(), 255u);
  Bytes tooLong = hex(label + label + label + label + "0178 00");
  off = 0;
  EXPECT_FALSE(readName(tooLong, off, name));
  // The same length reached through pointers fails the same way.
  Bytes viaPointers = hex(label + label + "00 " + label + label + "0178 c000");
  off = 129;
  EXPECT_FALSE(readName(viaPointers, off, name));

  // A chain of 16 pointers is read; a 17th is taken for a loop.
  Bytes chain = hex(kWire);
  for (int i = 0; i < 17; ++i) {
    const std::size_t prev = i == 0 ? 0 : chain.size() - 2;
    chain.push_back(static_cast<std::uint8_t>(0xC0 | (prev >> 8)));
    chain.push_back(static_cast<std::uint8_t>(prev & 0xFF));
  }
  off = chain.size() - 4;  // 16 jumps from here
  ASSERT_TRUE(readName(chain, off, name));
  EXPECT_EQ(name, "box.local");
  off = chain.size() - 2;  // 17
  EXPECT_FALSE(readName(chain, off, name));
}

TEST(MdnsAnswer, MdnsAndPlainResolverAnswersByteForByte) {
  const HostAddresses addrs{{{10, 77, 0, 1}, {192, 168, 1, 2}},
                            {{0xfd, 0x77, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}};
  const std::string a1 = "0a4d0001", a2 = "c0a80102", v6 = "fd770000000000000000000000000001";

  // mDNS: ID 0, no questions, the cache-flush class and the long TTL.
  const Bytes mdns = hex("0000 8400 0000 0002 0000 0000 " + kWire + " 0001 8001 00000078 0004 " + a1 + " " + kWire +
                         " 0001 8001 00000078 0004 " + a2);
  EXPECT_EQ(hexOf(buildAnswer(Query{0x1234, true, false, false}, kName, false, addrs)),
            hexOf(std::string(mdns.begin(), mdns.end())));

  // A plain resolver: its ID and the questions answered, class IN, TTL 10.
  const Bytes legacy = hex("beef 8400 0002 0003 0000 0000 " + kWire + " 0001 0001 " + kWire + " 001c 0001 " + kWire +
                           " 0001 0001 0000000a 0004 " + a1 + " " + kWire + " 0001 0001 0000000a 0004 " + a2 + " " +
                           kWire + " 001c 0001 0000000a 0010 " + v6);
  EXPECT_EQ(hexOf(buildAnswer(Query{0xbeef, true, true, false}, kName, true, addrs)),
            hexOf(std::string(legacy.begin(), legacy.end())));

  // Only the wanted family is announced; none of it, no answer.
  const std::string only6 = buildAnswer(Query{1, false, true, true}, kName, false, addrs);
  EXPECT_EQ(only6.size(), 12u + kName.size() + 2 + 10 + 16);
  EXPECT_EQ(buildAnswer(Query{1, false, true, false}, kName, true, HostAddresses{addrs.v4, {}}), "");
  EXPECT_EQ(buildAnswer(Query{1, true, false, false}, kName, false, HostAddresses{}), "");
  // An answer is no query: a responder never answers another's answer.
  const std::string answer = buildAnswer(Query{1, true, true, false}, kName, false, addrs);
  EXPECT_FALSE(parseQuery(Bytes(answer.begin(), answer.end()), kName));
}

}  // namespace
}  // namespace velora::halvo::mdns
