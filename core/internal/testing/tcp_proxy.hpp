#pragma once
// A TCP proxy on a loopback port for tests that put a faulty network between
// two peers: it forwards to a target host and port and can be switched at
// run time to refuse, black-hole, freeze or cut connections. It counts the
// HTTP requests it forwards per path (query left off).
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velora::testing {

class TcpProxy {
 public:
  enum class Mode {
    pass,       // forward both ways
    refuse,     // listener closed: connecting is refused (reopened on pass)
    blackHole,  // new connections are accepted and never answered or forwarded
    freeze,     // no byte moves on any connection; connections stay open
  };

  // Listens on 127.0.0.1 (a port of the system's choosing) and forwards to
  // targetHost:targetPort (an IPv4 address).
  TcpProxy(std::string targetHost, std::uint16_t targetPort);
  ~TcpProxy();
  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string url() const;

  // Takes effect before it returns (for refuse: the listener is closed).
  // Open connections keep going under pass, refuse and blackHole; freeze
  // holds every connection, open or new, until another mode is set.
  void setMode(Mode m);
  Mode mode() const;
  // Resets every open connection (the client side sees a reset); returns
  // once they are gone.
  void cut();

  // Requests whose path starts with the prefix are not forwarded: the proxy
  // answers them 503 itself and closes their connection. An empty prefix
  // forwards every request again. Takes effect before it returns.
  void failRequests(std::string pathPrefix);

  // HTTP requests forwarded to the target with this path.
  int requests(const std::string& path) const;
  std::map<std::string, int> requestCounts() const;
  // Connections accepted so far.
  int accepted() const;
  // Connections open now.
  int openConnections() const;

 private:
  struct Conn;
  void loop();
  bool openListener();
  void closeListener();
  void apply();
  void wake();
  void sync(std::unique_lock<std::mutex>& lk);

  std::string targetHost_;
  std::uint16_t targetPort_;
  std::uint16_t port_ = 0;
  int listener_ = -1;
  // While refusing: a socket bound to the port that does not listen, so
  // that connections are refused and no other socket takes the port.
  int holder_ = -1;
  int wakeR_ = -1, wakeW_ = -1;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  Mode wanted_ = Mode::pass;
  Mode mode_ = Mode::pass;  // as applied by the loop
  bool cutWanted_ = false;
  bool stop_ = false;
  bool reopenFailed_ = false;
  std::uint64_t requested_ = 0, applied_ = 0;
  std::string failPrefix_;
  std::map<std::string, int> counts_;
  int accepted_ = 0;
  int open_ = 0;

  std::vector<std::unique_ptr<Conn>> conns_;  // loop thread only
  std::thread thread_;
};

}  // namespace velora::testing
