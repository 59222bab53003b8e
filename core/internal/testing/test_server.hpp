#pragma once
// An in-process HTTP server for tests: the real http::Server with a given
// handler on 127.0.0.1 and a free port, served on background threads.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "http/http.hpp"

namespace velora::testing {

struct TestServerOptions {
  std::chrono::milliseconds readHeaderTimeout = std::chrono::seconds(10);
  int ioThreads = 2;
  int workerThreads = 0;  // 0: the server's default
  std::function<bool(const http::Request&)> runInline;  // see http::ServerOptions
  http::InlineHandler tryInline;                        // see http::ServerOptions
  http::DeferringHandler tryDeferred;                   // see http::ServerOptions
  // How long the destructor's shutdown waits for open requests and streams.
  std::chrono::milliseconds shutdownDeadline = std::chrono::milliseconds(200);
};

class TestServer {
 public:
  // Listens at once (throws http::ListenError) and serves until destroyed.
  explicit TestServer(http::Handler handler, TestServerOptions opts = {});
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by path.
  std::string url(std::string_view path = "") const;
  // Graceful shutdown with this deadline; returns when it is over. Later
  // calls (and the destructor's) do nothing more.
  void shutdown(std::chrono::milliseconds deadline);
  http::Server& server() { return *server_; }

 private:
  TestServerOptions opts_;
  std::unique_ptr<http::Server> server_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace velora::testing
