#pragma once
// Test support: the real server on a loopback port, served by a thread of
// its own, with options set by the caller; shut down and joined when
// destroyed.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "http/http.hpp"

namespace velora::http::testsupport {

class LoopbackServer {
public:
  LoopbackServer(Handler h, int workers,
                 const std::function<void(ServerOptions &)> &tune) {
    ServerOptions o;
    o.addr = "127.0.0.1:0";
    o.handler = std::move(h);
    o.ioThreads = 2;
    o.workerThreads = workers;
    if (tune)
      tune(o);
    srv_ = std::make_unique<Server>(std::move(o));
    srv_->listen();
    thread_ = std::thread([this] { srv_->serve(); });
  }
  ~LoopbackServer() {
    srv_->shutdown(std::chrono::milliseconds(200));
    thread_.join();
    srv_.reset();
  }
  LoopbackServer(const LoopbackServer &) = delete;
  LoopbackServer &operator=(const LoopbackServer &) = delete;

  std::uint16_t port() const { return srv_->port(); }
  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(port());
  }
  Server &server() { return *srv_; }

private:
  std::unique_ptr<Server> srv_;
  std::thread thread_;
};

} // namespace velora::http::testsupport
