// The client address of a request: the forwarded header's first entry, else
// the host of the connection's remote address; with trusted proxies, the
// address the server judged.
#include "api/client_address.hpp"

#include <gtest/gtest.h>

namespace velora::api {
namespace {

TEST(ClientIP, ForwardedHeaderThenRemoteHost) {
  struct Case {
    const char* forwarded;  // nullptr: no header
    const char* remote;
    const char* want;
  };
  const Case cases[] = {
      // The forwarded list: its first entry, trimmed; the connection is not read.
      {"  10.0.0.5 , 10.0.0.6", "127.0.0.1:5000", "10.0.0.5"},
      {" 10.0.0.7 ", "127.0.0.1:5000", "10.0.0.7"},
      {"10.0.0.8,10.0.0.9,10.0.0.10", "127.0.0.1:5000", "10.0.0.8"},
      {"\t2001:db8::7 , 10.0.0.9", "127.0.0.1:5000", "2001:db8::7"},
      // An empty header counts as none.
      {"", "192.168.1.3:5555", "192.168.1.3"},
      // The remote address: IPv4 with and without a port.
      {nullptr, "192.168.1.2:5555", "192.168.1.2"},
      {nullptr, "192.168.1.2", "192.168.1.2"},
      // IPv6: brackets and port taken off; a bare address stays whole, as
      // does one in brackets without a port.
      {nullptr, "[::1]:8080", "::1"},
      {nullptr, "[2001:db8::1]:443", "2001:db8::1"},
      {nullptr, "::1", "::1"},
      {nullptr, "fe80::1:2", "fe80::1:2"},
      {nullptr, "[::1]", "[::1]"},
      {nullptr, "", ""},
  };
  for (const auto& c : cases) {
    http::Headers h;
    if (c.forwarded) h.set("X-Forwarded-For", c.forwarded);
    http::Request r("GET", "/", h);
    r.setRemoteAddr(c.remote);
    EXPECT_EQ(clientIP(r), c.want) << (c.forwarded ? c.forwarded : "(none)") << " / " << c.remote;
  }
}

// With trusted proxies set the server has judged the header: the address it
// gave is the screen's, whatever the header's first entry says.
TEST(ClientIP, TheJudgedAddressWhenProxiesAreTrusted) {
  http::Headers h;
  h.set("X-Forwarded-For", "10.0.0.5, 203.0.113.9");
  http::Request r("GET", "/", h);
  r.setRemoteAddr("127.0.0.1:5000");
  r.setClientAddress("203.0.113.9", true);
  EXPECT_EQ(clientIP(r), "203.0.113.9");
  r.setClientAddress("127.0.0.1", true);  // from a peer that is not trusted
  EXPECT_EQ(clientIP(r), "127.0.0.1");
}

}  // namespace
}  // namespace velora::api
