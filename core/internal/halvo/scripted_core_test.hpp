#pragma once
// Test helpers of the relay: a CORE on a loopback port whose answers a test
// scripts per path, and a paired relay pointed at it.
#include <map>
#include <mutex>
#include <string>

#include "halvo/box.hpp"
#include "testing/temp_dir.hpp"
#include "testing/test_server.hpp"

namespace velora::halvo::testcore {

class Core {
  static testing::TestServerOptions quickShutdown() {
    testing::TestServerOptions o;
    o.shutdownDeadline = std::chrono::milliseconds(50);
    return o;
  }

 public:
  using Script = std::function<void(http::ResponseWriter&, http::Request&)>;
  Core()
      : server_(
            [this](http::ResponseWriter& w, http::Request& r) {
              Script s;
              {
                std::lock_guard lk(mu_);
                counts_[r.path()]++;
                auto it = scripts_.find(r.path());
                if (it != scripts_.end()) s = it->second;
              }
              if (s) return s(w, r);
              http::plainError(w, "404 page not found", 404);
            },
            quickShutdown()) {}
  void on(const std::string& path, Script s) {
    std::lock_guard lk(mu_);
    scripts_[path] = std::move(s);
  }
  // Answers path with 200 and this JSON text.
  void json(const std::string& path, std::string body) {
    on(path, [body](http::ResponseWriter& w, http::Request&) {
      w.header().set("Content-Type", "application/json");
      w.writeHeader(200);
      w.write(body);
    });
  }
  int count(const std::string& path) {
    std::lock_guard lk(mu_);
    return counts_[path];
  }
  std::string url(std::string_view p = "") const { return server_.url(p); }
  std::uint16_t port() const { return server_.port(); }

 private:
  std::mutex mu_;
  std::map<std::string, Script> scripts_;
  std::map<std::string, int> counts_;
  testing::TestServer server_;
};

// A relay with its data and cache folders, paired as box "hb1".
struct PairedRelay {
  testing::TempDir dir;
  Core core;
  std::unique_ptr<Box> relay;
  PairedRelay() {
    relay = newBox(core.url(), dir.file("cache"));
    relay->settings().DataDir = dir.file("data");
    relay->link().setIdentity("hb1", "boxkey");
  }
};

}  // namespace velora::halvo::testcore
