/*
 * Runs a real http::Server inside the test process. The constructor listens and reads the port on
 * the caller's thread before it starts the serving thread, so a finished object has its port;
 * shutdown ends the serving and joins that thread.
 */
#include "testing/test_server.hpp"

#include <spdlog/spdlog.h>

namespace velora::testing {

TestServer::TestServer(http::Handler handler, TestServerOptions opts) : opts_(opts) {
  http::ServerOptions so;
  so.addr = "127.0.0.1:0";
  so.handler = std::move(handler);
  so.readHeaderTimeout = opts.readHeaderTimeout;
  so.ioThreads = opts.ioThreads;
  so.workerThreads = opts.workerThreads;
  so.runInline = opts.runInline;
  so.tryInline = opts.tryInline;
  so.tryDeferred = opts.tryDeferred;
  server_ = std::make_unique<http::Server>(std::move(so));
  server_->listen();
  port_ = server_->port();
  thread_ = std::thread([this] {
    // An exception leaving a thread's function would end the process, so it is logged instead.
    try {
      server_->serve();
    } catch (const std::exception& e) {
      spdlog::error("test server: {}", e.what());
    }
  });
}

TestServer::~TestServer() {
  shutdown(opts_.shutdownDeadline);
  server_.reset();
}

std::string TestServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void TestServer::shutdown(std::chrono::milliseconds deadline) {
  server_->shutdown(deadline);
  if (thread_.joinable()) thread_.join();
}

}  // namespace velora::testing
