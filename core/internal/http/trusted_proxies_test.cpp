// The trusted proxies setting and the client address it gives a request
// from one of them.
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

#include "http/http.hpp"
#include "http/test_server.hpp"
#include "testing/http_client.hpp"

namespace velora::http {
namespace {

TEST(TrustedProxies, EntriesThatDoNotReadAreNamed) {
  struct Case {
    const char* list;
    const char* error;
  } cases[] = {
      {"10.0.0.0/8, proxy.example", "\"proxy.example\" is not an IPv4 or IPv6 address or network"},
      {"10.0.0.300", "\"10.0.0.300\" is not an IPv4 or IPv6 address or network"},
      {"10.0.0.0/33", "\"10.0.0.0/33\" is not a network: its prefix length is longer than the address"},
      {"fd00::/129", "\"fd00::/129\" is not a network: its prefix length is longer than the address"},
      {"10.0.0.0/", "\"10.0.0.0/\" is not an address or a network (address/prefix length)"},
      {"10.0.0.0/-1", "\"10.0.0.0/-1\" is not an address or a network (address/prefix length)"},
      {"::ffff:10.0.0.0/64", "\"::ffff:10.0.0.0/64\" is not a network: an IPv4-mapped prefix must be at least 96 bits long"},
      {"[::1]", "\"[::1]\" is not an IPv4 or IPv6 address or network"},
  };
  for (const auto& c : cases) {
    try {
      TrustedProxies::parse(c.list);
      ADD_FAILURE() << c.list << ": no error";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), c.error) << c.list;
    }
  }
  EXPECT_TRUE(TrustedProxies::parse("").empty());
  EXPECT_TRUE(TrustedProxies::parse(" , ").empty());
}

TEST(TrustedProxies, AddressesAndNetworksOfBothFamilies) {
  auto t = TrustedProxies::parse(" 10.1.2.3/8,192.168.7.7 ,, fd00:1::/32, ::1, ::ffff:172.16.0.0/112,");
  struct Case {
    const char* address;
    bool trusted;
  } cases[] = {
      {"10.0.0.1", true},        {"10.255.255.255", true},  // host bits of the setting dropped
      {"11.0.0.1", false},       {"192.168.7.7", true},     {"192.168.7.8", false},
      {"fd00:1:ffff::9", true},  {"fd00:2::1", false},      {"::1", true},
      {"::2", false},            {"172.16.5.5", true},      {"172.17.0.1", false},
      {"::ffff:10.0.0.9", true},  // an IPv4 peer written as IPv6
      {"0.0.0.1", false},        {"not an address", false}, {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(t.contains(c.address), c.trusted) << c.address;
  EXPECT_FALSE(TrustedProxies().contains("127.0.0.1"));
}

TEST(TrustedProxies, TheClientIsTheNearestUntrustedEntry) {
  auto t = TrustedProxies::parse("127.0.0.1, 10.0.0.0/8, fd00::/8");
  const std::string peer = "127.0.0.1";
  struct Case {
    std::vector<std::string> fields;  // X-Forwarded-For fields, in order
    const char* client;
  } cases[] = {
      {{}, "127.0.0.1"},                                  // no header: the peer itself
      {{""}, "127.0.0.1"},
      {{"203.0.113.9"}, "203.0.113.9"},
      // What the client wrote itself stands to the left: not believed.
      {{"198.51.100.1, 203.0.113.9"}, "203.0.113.9"},
      {{"198.51.100.1, 203.0.113.9, 10.0.0.5"}, "203.0.113.9"},  // through a second proxy of ours
      {{"198.51.100.1, 203.0.113.9", "10.0.0.5"}, "203.0.113.9"},  // the fields are one list
      // Every entry trusted: the farthest of them.
      {{"10.0.0.7, 10.0.0.5"}, "10.0.0.7"},
      // An entry that does not read: the trusted hop that passed it on.
      {{"203.0.113.9, unknown, 10.0.0.5"}, "10.0.0.5"},
      {{"unknown"}, "127.0.0.1"},
      {{"203.0.113.9, 10.0.0.300"}, "127.0.0.1"},
      // Blanks and empty entries say nothing; ports and brackets are taken off,
      // IPv6 written canonically, IPv4 written as IPv6 read as IPv4.
      {{"  203.0.113.9 ,\t, "}, "203.0.113.9"},
      {{"203.0.113.9:5123"}, "203.0.113.9"},
      {{"[2001:DB8:0::1]:443"}, "2001:db8::1"},
      {{"2001:db8::1, fd00::2"}, "2001:db8::1"},
      {{"::ffff:203.0.113.9"}, "203.0.113.9"},
      {{"203.0.113.9:"}, "127.0.0.1"},
      {{"[2001:db8::1"}, "127.0.0.1"},
  };
  for (const auto& c : cases) EXPECT_EQ(t.clientOf(peer, c.fields), c.client) << ::testing::PrintToString(c.fields);
}

// What a handler sees of a request from the loopback peer, with and without
// that peer trusted.
TEST(TrustedProxies, TheServerGivesEachRequestItsClient) {
  auto echo = [](ResponseWriter& w, Request& r) {
    w.write(r.clientAddress() + (r.proxiesJudged() ? " judged" : "") + " from " +
            r.remoteAddr().substr(0, r.remoteAddr().rfind(':')));
  };
  Headers forwarded;
  forwarded.set("X-Forwarded-For", "198.51.100.1, 203.0.113.9");
  struct Case {
    const char* trusted;
    const char* want;
  } cases[] = {
      {"", "127.0.0.1 from 127.0.0.1"},
      {"10.0.0.0/8", "127.0.0.1 judged from 127.0.0.1"},
      {"127.0.0.0/8", "203.0.113.9 judged from 127.0.0.1"},
  };
  for (const auto& c : cases) {
    testsupport::LoopbackServer srv(echo, 2, [&](ServerOptions& o) { o.trustedProxies = TrustedProxies::parse(c.trusted); });
    testing::HttpClient client(srv.url());
    EXPECT_EQ(client.get("/", forwarded).body, c.want) << c.trusted;
  }
}

// A line the server logs about a request names the client it judged and,
// when a trusted proxy forwarded it, the proxy's end of the connection; a
// forwarded address from a peer that is not trusted is not named.
TEST(TrustedProxies, ALogLineNamesTheJudgedClientAndTheProxy) {
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
  sink->set_pattern("%v");
  auto& sinks = spdlog::default_logger()->sinks();
  sinks.push_back(sink);
  auto failing = [](ResponseWriter&, Request&) -> void { throw std::runtime_error("no answer today"); };
  Headers forwarded;
  forwarded.set("X-Forwarded-For", "198.51.100.1, 203.0.113.9");
  struct Case {
    const char* trusted;
    const char* named;  // what the line says after "serving "
  } cases[] = {
      {"", "serving 127.0.0.1:"},
      {"10.0.0.0/8", "serving 127.0.0.1:"},
      {"127.0.0.0/8", "serving 203.0.113.9 (via 127.0.0.1:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.trusted);
    {
      testsupport::LoopbackServer srv(failing, 2, [&](ServerOptions& o) { o.trustedProxies = TrustedProxies::parse(c.trusted); });
      testing::HttpClient client(srv.url());
      EXPECT_EQ(client.get("/", forwarded).status, 500);
    }
    auto lines = sink->last_formatted();
    auto line = std::find_if(lines.begin(), lines.end(),
                             [](const std::string& l) { return l.find("http: uncaught exception serving ") != std::string::npos; });
    ASSERT_NE(line, lines.end()) << ::testing::PrintToString(lines);
    EXPECT_NE(line->find(c.named), std::string::npos) << *line;
    EXPECT_NE(line->find("no answer today"), std::string::npos) << *line;
    if (std::string(c.trusted) != "127.0.0.0/8") {
      EXPECT_EQ(line->find("203.0.113.9"), std::string::npos) << *line;
    }
    // The next case reads only its own lines.
    sinks.back() = sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
    sink->set_pattern("%v");
  }
  sinks.pop_back();
}

}  // namespace
}  // namespace velora::http
