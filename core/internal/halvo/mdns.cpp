// The mDNS responder: one thread polls an IPv4 and an IPv6 socket on port
// 5353 and answers A and AAAA questions for the box's name with the
// addresses of the interface each query arrived on.
#include "halvo/mdns.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <span>
#include <stdexcept>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "halvo/mdns_packet.hpp"
#include "logging/logging.hpp"
#include "text/text.hpp"

namespace velora::halvo {

namespace {

using mdns::kPort;
constexpr int kRejoinMs = 5000;  // interfaces that appear later are joined

std::string lowerName(std::string s) {
  // tolower is undefined for negative values, hence unsigned char. Closing dots go next, so
  // Box.Local. becomes box.local; a name of dots alone ends empty and validName refuses it.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  while (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

bool validName(const std::string& n) {
  if (n.empty() || n.size() > 253) return false;
  std::size_t start = 0;
  // The bound is inclusive so that a closing dot is seen as an empty last label: for "a." the
  // second round starts at 2, the length is 0 and the name is refused. For box.local the lengths
  // are 3 and 5.
  while (start <= n.size()) {
    auto dot = n.find('.', start);
    std::size_t len = (dot == std::string::npos ? n.size() : dot) - start;
    if (len == 0 || len > 63) return false;
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return true;
}

// Address and mask at the same index belong together; all are in network byte order.
struct Addresses {
  std::vector<in_addr> v4, mask4;
  std::vector<in6_addr> v6, mask6;
};

// The addresses (with their net masks) of one interface.
Addresses addressesOf(unsigned ifindex) {
  Addresses a;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return a;
  for (auto* i = list; i; i = i->ifa_next) {
    // getifaddrs gives one node per address, so an interface with several addresses matches
    // several times, and a node may have no address at all.
    if (!i->ifa_addr || !i->ifa_name || if_nametoindex(i->ifa_name) != ifindex) continue;
    if (i->ifa_addr->sa_family == AF_INET) {
      a.v4.push_back(reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr);
      in_addr m{};
      if (i->ifa_netmask) m = reinterpret_cast<sockaddr_in*>(i->ifa_netmask)->sin_addr;
      a.mask4.push_back(m);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      a.v6.push_back(reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr);
      in6_addr m{};
      if (i->ifa_netmask) m = reinterpret_cast<sockaddr_in6*>(i->ifa_netmask)->sin6_addr;
      a.mask6.push_back(m);
    }
  }
  ::freeifaddrs(list);
  return a;
}

// The interface's addresses as an answer announces them.
mdns::HostAddresses announced(const Addresses& a) {
  mdns::HostAddresses h;
  for (const auto& v : a.v4) std::memcpy(h.v4.emplace_back().data(), &v, 4);
  for (const auto& v : a.v6) std::memcpy(h.v6.emplace_back().data(), &v, 16);
  return h;
}

// Whether the sender's address lies in a subnet of the interface the query
// arrived on, so that the box cannot be made to send answers elsewhere.
bool onLink(const sockaddr_storage& from, bool v6, const Addresses& a) {
  if (!v6) {
    const auto src = reinterpret_cast<const sockaddr_in*>(&from)->sin_addr.s_addr;
    for (std::size_t i = 0; i < a.v4.size(); ++i)
      if ((src & a.mask4[i].s_addr) == (a.v4[i].s_addr & a.mask4[i].s_addr)) return true;
    return false;
  }
  const auto& src = reinterpret_cast<const sockaddr_in6*>(&from)->sin6_addr;
  // Link-local addresses are not routed, so such a sender is on the link whatever the interface's
  // own addresses are.
  if (IN6_IS_ADDR_LINKLOCAL(&src)) return true;
  for (std::size_t i = 0; i < a.v6.size(); ++i) {
    bool same = true;
    for (int b = 0; b < 16 && same; ++b)
      same = (src.s6_addr[b] & a.mask6[i].s6_addr[b]) == (a.v6[i].s6_addr[b] & a.mask6[i].s6_addr[b]);
    if (same) return true;
  }
  return false;
}

int openSocket(int family, std::string& err) {
  // Non-blocking because handle reads until recvmsg has nothing left; a blocking socket would hold
  // the thread there and closeAll would wait on it.
  int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    err = fmt::format("socket: {}", std::strerror(errno));
    return -1;
  }
  auto fail = [&](const char* what) {
    err = fmt::format("{}: {}", what, std::strerror(errno));
    ::close(fd);
    return -1;
  };
  int one = 1, ttl = 255;
  // Shared with any other responder on the host.
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return fail("SO_REUSEADDR");
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) return fail("SO_REUSEPORT");
  if (family == AF_INET) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(kPort);
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return fail("bind 0.0.0.0:5353");
    // handle learns the interface and the destination address of a query from this; without it, it
    // would drop each IPv4 query.
    if (::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one) != 0) return fail("IP_PKTINFO");
    if (::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0) return fail("IP_MULTICAST_TTL");
  } else {
    // Set before bind, so that this socket takes IPv6 only and IPv4 queries stay with the other
    // one.
    if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0) return fail("IPV6_V6ONLY");
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(kPort);
    sa.sin6_addr = in6addr_any;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return fail("bind [::]:5353");
    if (::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &one, sizeof one) != 0) return fail("IPV6_RECVPKTINFO");
    if (::setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &ttl, sizeof ttl) != 0)
      return fail("IPV6_MULTICAST_HOPS");
  }
  return fd;
}

}  // namespace

// The joined sets need no lock: StartMdns fills them before the thread starts, and after that only
// the thread touches them. closeAll closes the descriptors only after joining the thread.
struct Mdns::Impl {
  std::string name;
  int fd4 = -1, fd6 = -1;
  int wake[2] = {-1, -1};
  std::set<unsigned> joined4, joined6;
  std::thread thread;
  std::once_flag closed;

  void joinGroups();
  void run();
  void handle(int fd, bool v6);
  void closeAll();
};

void Mdns::Impl::joinGroups() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return;
  for (auto* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || !i->ifa_name) continue;
    if (!(i->ifa_flags & IFF_UP) || !(i->ifa_flags & IFF_MULTICAST)) continue;
    const unsigned idx = if_nametoindex(i->ifa_name);
    if (idx == 0) continue;
    // Membership is per interface, so a second address on a joined one is passed over, and a
    // family without a socket is left out.
    if (i->ifa_addr->sa_family == AF_INET && fd4 >= 0 && !joined4.count(idx)) {
      ip_mreqn m{};
      inet_pton(AF_INET, "224.0.0.251", &m.imr_multiaddr);
      m.imr_ifindex = static_cast<int>(idx);
      // EADDRINUSE means that the socket is already a member. After any other error the index
      // stays out of the set and the next round tries again.
      if (::setsockopt(fd4, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) == 0 || errno == EADDRINUSE)
        joined4.insert(idx);
    } else if (i->ifa_addr->sa_family == AF_INET6 && fd6 >= 0 && !joined6.count(idx)) {
      ipv6_mreq m{};
      inet_pton(AF_INET6, "ff02::fb", &m.ipv6mr_multiaddr);
      m.ipv6mr_interface = idx;
      if (::setsockopt(fd6, IPPROTO_IPV6, IPV6_ADD_MEMBERSHIP, &m, sizeof m) == 0 || errno == EADDRINUSE)
        joined6.insert(idx);
    }
  }
  ::freeifaddrs(list);
}

void Mdns::Impl::run() {
  auto lastJoin = std::chrono::steady_clock::now();
  for (;;) {
    // poll passes over negative descriptors, so a family without a socket needs no special case.
    pollfd fds[3] = {{wake[0], POLLIN, 0}, {fd4, POLLIN, 0}, {fd6, POLLIN, 0}};
    int n = ::poll(fds, 3, kRejoinMs);
    if (n < 0 && errno != EINTR) return;
    if (fds[0].revents) return;
    if (fds[1].revents & POLLIN) handle(fd4, false);
    if (fds[2].revents & POLLIN) handle(fd6, true);
    // Time is measured instead of relying on the poll timeout, which would not come about while
    // queries keep arriving.
    if (std::chrono::steady_clock::now() - lastJoin >= std::chrono::milliseconds(kRejoinMs)) {
      joinGroups();
      lastJoin = std::chrono::steady_clock::now();
    }
  }
}

void Mdns::Impl::handle(int fd, bool v6) {
  // At most 64 datagrams in a row, so that a busy network cannot keep run from the wake pipe and
  // the other socket. What is left makes poll return again at once.
  for (int rounds = 0; rounds < 64; ++rounds) {
    std::uint8_t buf[9000];
    sockaddr_storage from{};
    iovec iov{buf, sizeof buf};
    alignas(cmsghdr) char control[256];
    msghdr msg{};
    msg.msg_name = &from;
    // recvmsg writes the real lengths into msg, so it is set up anew in each round; msg_namelen
    // later gives the length of the reply address.
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t got = ::recvmsg(fd, &msg, 0);
    if (got < 0) return;  // drained (or a transient error)
    unsigned ifindex = 0;
    bool toGroup = false;  // sent to the multicast group, not to this host
    for (auto* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      if (!v6 && c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
        in_pktinfo pi;
        std::memcpy(&pi, CMSG_DATA(c), sizeof pi);
        ifindex = static_cast<unsigned>(pi.ipi_ifindex);
        // The destination in the packet's header tells a group query from one sent to this host;
        // IN_MULTICAST wants host byte order.
        toGroup = IN_MULTICAST(ntohl(pi.ipi_addr.s_addr));
      } else if (v6 && c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
        in6_pktinfo pi;
        std::memcpy(&pi, CMSG_DATA(c), sizeof pi);
        ifindex = pi.ipi6_ifindex;
        toGroup = IN6_IS_ADDR_MULTICAST(&pi.ipi6_addr);
      }
    }
    if (ifindex == 0) continue;
    const auto q = mdns::parseQuery(std::span<const std::uint8_t>(buf, static_cast<std::size_t>(got)), name);
    if (!q) continue;
    // Read for each query, so that a changed address is answered without a restart.
    const Addresses addrs = addressesOf(ifindex);
    // A link-scope group query comes from the link itself; a query sent to
    // this host directly is answered only for a neighbour.
    if (!toGroup && !onLink(from, v6, addrs)) continue;

    const std::uint16_t srcPort =
        v6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&from)->sin6_port) : ntohs(reinterpret_cast<sockaddr_in*>(&from)->sin_port);
    // A resolver that does not speak mDNS asks from another port and wants
    // a plain DNS answer back: its ID, its question, a short TTL.
    const bool legacy = srcPort != kPort;
    std::string out = mdns::buildAnswer(*q, name, legacy, announced(addrs));
    if (out.empty()) continue;

    sockaddr_storage to{};
    socklen_t toLen = 0;
    // Both kinds go back to the sender's own address and port; other answers go to the group on
    // port 5353.
    if (legacy || q->unicast) {
      to = from;
      toLen = msg.msg_namelen;
    } else if (v6) {
      auto* s = reinterpret_cast<sockaddr_in6*>(&to);
      s->sin6_family = AF_INET6;
      s->sin6_port = htons(kPort);
      inet_pton(AF_INET6, "ff02::fb", &s->sin6_addr);
      s->sin6_scope_id = ifindex;
      toLen = sizeof *s;
    } else {
      auto* s = reinterpret_cast<sockaddr_in*>(&to);
      s->sin_family = AF_INET;
      s->sin_port = htons(kPort);
      inet_pton(AF_INET, "224.0.0.251", &s->sin_addr);
      toLen = sizeof *s;
    }
    // Sent out of the interface the query came in on.
    iovec oiov{out.data(), out.size()};
    // Sized for the larger of the two structures, so it also holds the IPv4 one.
    alignas(cmsghdr) char ocontrol[CMSG_SPACE(sizeof(in6_pktinfo))] = {};
    msghdr omsg{};
    omsg.msg_name = &to;
    omsg.msg_namelen = toLen;
    omsg.msg_iov = &oiov;
    omsg.msg_iovlen = 1;
    omsg.msg_control = ocontrol;
    auto* c = reinterpret_cast<cmsghdr*>(ocontrol);
    if (v6) {
      // CMSG_SPACE counts the closing padding and CMSG_LEN does not: on 64-bit Linux the 20 bytes
      // of in6_pktinfo make 40 and 36.
      omsg.msg_controllen = CMSG_SPACE(sizeof(in6_pktinfo));
      c->cmsg_level = IPPROTO_IPV6;
      c->cmsg_type = IPV6_PKTINFO;
      c->cmsg_len = CMSG_LEN(sizeof(in6_pktinfo));
      in6_pktinfo pi{};
      // Only the index is set; the source address stays zero and the kernel chooses one.
      pi.ipi6_ifindex = ifindex;
      std::memcpy(CMSG_DATA(c), &pi, sizeof pi);
    } else {
      omsg.msg_controllen = CMSG_SPACE(sizeof(in_pktinfo));
      c->cmsg_level = IPPROTO_IP;
      c->cmsg_type = IP_PKTINFO;
      c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
      in_pktinfo pi{};
      pi.ipi_ifindex = static_cast<int>(ifindex);
      std::memcpy(CMSG_DATA(c), &pi, sizeof pi);
    }
    ::sendmsg(fd, &omsg, MSG_NOSIGNAL);
  }
}

void Mdns::Impl::closeAll() {
  std::call_once(closed, [this] {
    // The byte has to be written before join, since run returns only on it or on a failed poll.
    if (wake[1] >= 0) {
      char b = 1;
      [[maybe_unused]] ssize_t n = ::write(wake[1], &b, 1);
    }
    if (thread.joinable()) thread.join();
    // The thread is gone by now, so no descriptor is closed under a running poll or reused while
    // handle holds its number.
    for (int* fd : {&fd4, &fd6, &wake[0], &wake[1]})
      if (*fd >= 0) {
        ::close(*fd);
        *fd = -1;
      }
  });
}

Mdns::Mdns(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Mdns::~Mdns() { close(); }
void Mdns::close() {
  if (impl_) impl_->closeAll();
}

std::unique_ptr<Mdns> StartMdns(const std::string& rawName) {
  const std::string name = lowerName(rawName);
  if (!validName(name)) throw std::runtime_error("mdns: invalid name " + text::quote(rawName));
  auto impl = std::make_unique<Mdns::Impl>();
  impl->name = name;
  std::string err4, err6;
  impl->fd4 = openSocket(AF_INET, err4);
  impl->fd6 = openSocket(AF_INET6, err6);
  if (impl->fd4 < 0) logging::info("HALVO: mDNS: no IPv4 socket: {}", err4);
  if (impl->fd6 < 0) logging::info("HALVO: mDNS: no IPv6 socket: {}", err6);
  if (impl->fd4 < 0 && impl->fd6 < 0)
    throw std::runtime_error("could not open an IPv4 or IPv6 multicast socket for mDNS");
  if (::pipe2(impl->wake, O_CLOEXEC) != 0) {
    // The message is taken before close may change errno. Impl has no destructor of its own, so
    // the sockets are closed by hand here.
    const std::string e = std::strerror(errno);
    for (int fd : {impl->fd4, impl->fd6})
      if (fd >= 0) ::close(fd);
    throw std::runtime_error("mdns: pipe: " + e);
  }
  impl->joinGroups();
  logging::info("HALVO: mDNS: answering for {} (IPv4 {}, IPv6 {})", name, impl->fd4 >= 0 ? "on" : "off",
                impl->fd6 >= 0 ? "on" : "off");
  // The raw pointer stays good when impl moves into Mdns, as the object itself does not move, and
  // closeAll joins the thread before it is destroyed.
  impl->thread = std::thread([p = impl.get()] { p->run(); });
  return std::make_unique<Mdns>(std::move(impl));
}

}  // namespace velora::halvo
