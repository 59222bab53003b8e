#include "testing/tcp_proxy.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>

namespace velora::testing {

namespace {

constexpr std::size_t kBufferCap = 256 * 1024;
constexpr std::size_t kHeadCap = 64 * 1024;

void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Closes fd so that the peer sees a reset rather than an orderly end.
void resetClose(int fd) {
  if (fd < 0) return;
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
}

bool iequalsPrefix(const std::string& s, std::size_t at, const char* name) {
  std::size_t n = std::strlen(name);
  if (s.size() < at + n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    if (std::tolower(static_cast<unsigned char>(s[at + i])) != name[i]) return false;
  }
  return true;
}

}  // namespace

// One proxied connection, with the bytes read from either side and not yet
// written to the other, and the request parser of the client's stream.
struct TcpProxy::Conn {
  int client = -1;
  int upstream = -1;  // -1 for a black-holed connection
  std::string toUp, toClient;
  bool clientEOF = false, upEOF = false, upShut = false, clientShut = false;
  // Request parsing: the bytes of an unfinished header block, or the body
  // bytes still to skip. Given up on for bodies it cannot delimit.
  std::string head;
  std::size_t bodyLeft = 0;
  bool parseLost = false;
  // Answered by the proxy itself: what is left of that answer is written,
  // then the connection ends.
  bool answered = false;
};

TcpProxy::TcpProxy(std::string targetHost, std::uint16_t targetPort)
    : targetHost_(std::move(targetHost)), targetPort_(targetPort) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("tcp proxy: pipe failed");
  wakeR_ = p[0];
  wakeW_ = p[1];
  if (!openListener()) {
    ::close(wakeR_);
    ::close(wakeW_);
    throw std::runtime_error("tcp proxy: cannot listen on a loopback port");
  }
  thread_ = std::thread([this] { loop(); });
}

TcpProxy::~TcpProxy() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  wake();
  thread_.join();
  for (auto& c : conns_) {
    resetClose(c->client);
    if (c->upstream >= 0) ::close(c->upstream);
  }
  closeListener();
  if (holder_ >= 0) ::close(holder_);
  ::close(wakeR_);
  ::close(wakeW_);
}

std::string TcpProxy::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

namespace {
// A loopback socket bound to port (0: any) that shares the port with the
// proxy's other sockets; -1 when it cannot be bound.
int boundSocket(std::uint16_t port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s < 0) return -1;
  int one = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ::setsockopt(s, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}
}  // namespace

bool TcpProxy::openListener() {
  // The socket that held the port while refusing listens now; else one is
  // bound afresh (any port the first time, then the same port again).
  int s = holder_;
  holder_ = -1;
  if (s < 0) s = boundSocket(port_);
  if (s < 0) return false;
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::listen(s, 64) != 0 || ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(s);
    return false;
  }
  port_ = ntohs(a.sin_port);
  listener_ = s;
  return true;
}

void TcpProxy::closeListener() {
  // The port stays bound by a socket that does not listen: a connection is
  // refused, and a client elsewhere cannot be given the port as its own
  // while the proxy refuses (it would then not listen on it again).
  if (listener_ >= 0 && holder_ < 0) holder_ = boundSocket(port_);
  if (listener_ >= 0) ::close(listener_);
  listener_ = -1;
}

void TcpProxy::wake() {
  char b = 1;
  [[maybe_unused]] auto n = ::write(wakeW_, &b, 1);
}

void TcpProxy::sync(std::unique_lock<std::mutex>& lk) {
  const auto want = ++requested_;
  lk.unlock();
  wake();
  lk.lock();
  cv_.wait(lk, [&] { return applied_ >= want || stop_; });
}

void TcpProxy::setMode(Mode m) {
  std::unique_lock lk(mu_);
  wanted_ = m;
  sync(lk);
  if (reopenFailed_) {
    reopenFailed_ = false;
    throw std::runtime_error("tcp proxy: cannot listen on port " + std::to_string(port_) + " again");
  }
}

TcpProxy::Mode TcpProxy::mode() const {
  std::lock_guard lk(mu_);
  return mode_;
}

void TcpProxy::failRequests(std::string pathPrefix) {
  std::unique_lock lk(mu_);
  failPrefix_ = std::move(pathPrefix);
  sync(lk);
}

void TcpProxy::cut() {
  std::unique_lock lk(mu_);
  cutWanted_ = true;
  sync(lk);
}

int TcpProxy::requests(const std::string& path) const {
  std::lock_guard lk(mu_);
  auto it = counts_.find(path);
  return it == counts_.end() ? 0 : it->second;
}

std::map<std::string, int> TcpProxy::requestCounts() const {
  std::lock_guard lk(mu_);
  return counts_;
}

int TcpProxy::accepted() const {
  std::lock_guard lk(mu_);
  return accepted_;
}

int TcpProxy::openConnections() const {
  std::lock_guard lk(mu_);
  return open_;
}

// Applies the wanted mode and a pending cut; called by the loop with mu_ held.
void TcpProxy::apply() {
  if (wanted_ == Mode::refuse) {
    closeListener();
  } else if (listener_ < 0 && !openListener()) {
    reopenFailed_ = true;
  }
  mode_ = wanted_;
  if (cutWanted_) {
    for (auto& c : conns_) {
      resetClose(c->client);
      resetClose(c->upstream);
    }
    conns_.clear();
    cutWanted_ = false;
  }
  open_ = static_cast<int>(conns_.size());
  applied_ = requested_;
  cv_.notify_all();
}

void TcpProxy::loop() {
  // Counts the requests whose header blocks the bytes complete.
  auto parse = [this](Conn& c, const char* data, std::size_t n) {
    if (c.parseLost) return;
    std::size_t at = 0;
    while (at < n) {
      if (c.bodyLeft > 0) {
        std::size_t take = std::min(c.bodyLeft, n - at);
        c.bodyLeft -= take;
        at += take;
        continue;
      }
      const std::size_t before = c.head.size();
      c.head.append(data + at, n - at);
      auto end = c.head.find("\r\n\r\n");
      if (end == std::string::npos) {
        if (c.head.size() > kHeadCap) c.parseLost = true;
        return;
      }
      at += end + 4 - before;
      std::string block = c.head.substr(0, end + 2);
      c.head.clear();
      auto lineEnd = block.find("\r\n");
      std::string line = block.substr(0, lineEnd);
      auto sp1 = line.find(' ');
      auto sp2 = sp1 == std::string::npos ? std::string::npos : line.find(' ', sp1 + 1);
      if (sp2 != std::string::npos) {
        std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
        target = target.substr(0, target.find('?'));
        std::lock_guard lk(mu_);
        if (!failPrefix_.empty() && target.rfind(failPrefix_, 0) == 0) {
          c.answered = true;
          return;
        }
        counts_[target]++;
      }
      for (std::size_t p = lineEnd + 2; p < block.size();) {
        auto e = block.find("\r\n", p);
        if (iequalsPrefix(block, p, "content-length:")) {
          c.bodyLeft = std::strtoull(block.c_str() + p + 15, nullptr, 10);
        } else if (iequalsPrefix(block, p, "transfer-encoding:")) {
          c.parseLost = true;  // chunked bodies are not followed
          return;
        }
        p = e + 2;
      }
    }
  };

  std::vector<pollfd> fds;
  for (;;) {
    Mode mode;
    {
      std::lock_guard lk(mu_);
      if (stop_) {
        cv_.notify_all();
        return;
      }
      if (applied_ != requested_) apply();
      mode = mode_;
      open_ = static_cast<int>(conns_.size());
    }

    fds.clear();
    fds.push_back({wakeR_, POLLIN, 0});
    fds.push_back({listener_, static_cast<short>(listener_ >= 0 ? POLLIN : 0), 0});
    for (auto& c : conns_) {
      short ce = 0, ue = 0;
      if (c->answered) {
        if (mode != Mode::freeze) ce = POLLOUT;
      } else if (c->upstream < 0) {
        ce = POLLIN;  // black hole: read and drop, notice the client leaving
      } else if (mode != Mode::freeze) {
        if (!c->clientEOF && c->toUp.size() < kBufferCap) ce |= POLLIN;
        if (!c->toClient.empty()) ce |= POLLOUT;
        if (!c->upEOF && c->toClient.size() < kBufferCap) ue |= POLLIN;
        if (!c->toUp.empty()) ue |= POLLOUT;
      }
      // A side with nothing to wait for is left out of the poll (a closed
      // peer would report POLLHUP on every round).
      fds.push_back({ce ? c->client : -1, ce, 0});
      fds.push_back({ue ? c->upstream : -1, ue, 0});
    }
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents) {
      char buf[64];
      while (::read(wakeR_, buf, sizeof buf) > 0) {
      }
    }

    std::vector<bool> dead(conns_.size(), false);
    char buf[16384];
    for (std::size_t i = 0; i < conns_.size(); ++i) {
      Conn& c = *conns_[i];
      const short cr = fds[2 + 2 * i].revents, ur = fds[3 + 2 * i].revents;
      if (c.answered) {
        if (cr & (POLLERR | POLLHUP)) {
          dead[i] = true;
        } else if (cr & POLLOUT) {
          ssize_t n = ::send(c.client, c.toClient.data(), c.toClient.size(), MSG_NOSIGNAL);
          if (n > 0) c.toClient.erase(0, static_cast<std::size_t>(n));
          else if (n < 0 && errno != EAGAIN && errno != EINTR) dead[i] = true;
          if (c.toClient.empty()) {
            ::shutdown(c.client, SHUT_WR);
            c.upShut = c.clientShut = true;
            dead[i] = true;
          }
        }
        continue;
      }
      if (c.upstream < 0) {
        if (cr) {
          ssize_t n = ::read(c.client, buf, sizeof buf);
          if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) dead[i] = true;
        }
        continue;
      }
      if (cr & (POLLIN | POLLHUP | POLLERR)) {
        ssize_t n = ::read(c.client, buf, sizeof buf);
        if (n > 0) {
          parse(c, buf, static_cast<std::size_t>(n));
          c.toUp.append(buf, static_cast<std::size_t>(n));
          if (c.answered) {
            // Nothing of this connection goes on to the target any more.
            static constexpr std::string_view kBody = "refused by the test proxy\n";
            c.toUp.clear();
            ::close(c.upstream);
            c.upstream = -1;
            c.toClient += "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\nContent-Length: " +
                          std::to_string(kBody.size()) + "\r\nConnection: close\r\n\r\n" + std::string(kBody);
            continue;
          }
        } else if (n == 0) {
          c.clientEOF = true;
        } else if (errno != EAGAIN && errno != EINTR) {
          dead[i] = true;
        }
      }
      if (ur & (POLLIN | POLLHUP | POLLERR)) {
        ssize_t n = ::read(c.upstream, buf, sizeof buf);
        if (n > 0) {
          c.toClient.append(buf, static_cast<std::size_t>(n));
        } else if (n == 0) {
          c.upEOF = true;
        } else if (errno != EAGAIN && errno != EINTR) {
          dead[i] = true;
        }
      }
      if (!dead[i] && !c.toUp.empty() && (ur & POLLOUT)) {
        ssize_t n = ::send(c.upstream, c.toUp.data(), c.toUp.size(), MSG_NOSIGNAL);
        if (n > 0) c.toUp.erase(0, static_cast<std::size_t>(n));
        else if (n < 0 && errno != EAGAIN && errno != EINTR) dead[i] = true;
      }
      if (!dead[i] && !c.toClient.empty() && (cr & POLLOUT)) {
        ssize_t n = ::send(c.client, c.toClient.data(), c.toClient.size(), MSG_NOSIGNAL);
        if (n > 0) c.toClient.erase(0, static_cast<std::size_t>(n));
        else if (n < 0 && errno != EAGAIN && errno != EINTR) dead[i] = true;
      }
      // Pass an orderly end on once everything before it was written.
      if (c.clientEOF && c.toUp.empty() && !c.upShut) {
        ::shutdown(c.upstream, SHUT_WR);
        c.upShut = true;
      }
      if (c.upEOF && c.toClient.empty() && !c.clientShut) {
        ::shutdown(c.client, SHUT_WR);
        c.clientShut = true;
      }
      if (c.upShut && c.clientShut) dead[i] = true;
    }
    for (std::size_t i = conns_.size(); i-- > 0;) {
      if (!dead[i]) continue;
      // A failure on one side is passed on as a reset on the other.
      const bool orderly = conns_[i]->upShut && conns_[i]->clientShut;
      if (orderly) {
        ::close(conns_[i]->client);
        if (conns_[i]->upstream >= 0) ::close(conns_[i]->upstream);
      } else {
        resetClose(conns_[i]->client);
        resetClose(conns_[i]->upstream);
      }
      conns_.erase(conns_.begin() + static_cast<std::ptrdiff_t>(i));
    }

    if (listener_ >= 0 && (fds[1].revents & POLLIN)) {
      for (;;) {
        int cfd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (cfd < 0) break;
        {
          std::lock_guard lk(mu_);
          accepted_++;
        }
        auto c = std::make_unique<Conn>();
        c->client = cfd;
        if (mode != Mode::blackHole) {
          int u = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
          sockaddr_in a{};
          a.sin_family = AF_INET;
          a.sin_port = htons(targetPort_);
          if (u < 0 || ::inet_pton(AF_INET, targetHost_.c_str(), &a.sin_addr) != 1 ||
              ::connect(u, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            // The target refuses: so does the proxy, with a reset.
            if (u >= 0) ::close(u);
            resetClose(cfd);
            continue;
          }
          setNonBlocking(u);
          c->upstream = u;
        }
        conns_.push_back(std::move(c));
      }
    }
  }
}

}  // namespace velora::testing
