#include <chrono>
#include <filesystem>
#include <string_view>
#include <vector>

#include "api/route_table.hpp"
#include "api/server.hpp"
#include "api/v1/node_manifest_cache.hpp"
#include "api/v2/displays.hpp"
#include "domain/service.hpp"
#include "halvo/routes.hpp"
#include "logging/logging.hpp"
#include "text/hex.hpp"
#include "text/text.hpp"

namespace velora::api {

void setCorsHeaders(const std::string& origin, http::Headers& h) {
  // No answer is to be read as another type than it says (a stored file
  // that looks like HTML included).
  h.set("X-Content-Type-Options", "nosniff");
  h.set("Access-Control-Allow-Origin", origin.empty() ? "*" : origin);
  h.set("Access-Control-Allow-Methods", "GET,POST,PUT,PATCH,DELETE,OPTIONS");
  h.set("Access-Control-Allow-Headers",
        "Content-Type,X-API-Key,X-Node-Key,X-Display-Key,X-Pairing-Token,X-Tenant-Id,X-Org-ID,X-Requested-With,"
        "Last-Event-ID");
  if (!origin.empty()) h.set("Access-Control-Allow-Credentials", "true");
}

http::Handler corsLayer(std::string allowOrigin, http::Handler next) {
  return [origin = std::move(allowOrigin), next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    setCorsHeaders(origin, w.header());
    if (r.method() == "OPTIONS") {
      w.writeHeader(204);
      return;
    }
    next(w, r);
  };
}

namespace {

using text::hexValue;

// One path segment with its percent-escapes decoded (a bad escape stays as
// it is), as the router compares segments.
std::string unescapeSegment(std::string_view seg) {
  std::string out;
  for (std::size_t i = 0; i < seg.size(); ++i) {
    if (seg[i] == '%' && i + 2 < seg.size()) {
      int hi = hexValue(seg[i + 1]);
      int lo = hexValue(seg[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += seg[i];
  }
  return out;
}

}  // namespace

// Invitation and claim tokens are secrets: whoever holds one can accept the
// invitation or take the screen, so they never reach the log. The segments
// are read from the escaped path, so an escaped "/" inside a token cannot
// leave part of it outside the mask.
std::string loggedPath(const http::Request& r) {
  std::string_view raw = r.rawPath();
  if (raw.empty() || raw.front() != '/') return r.path();
  std::vector<std::string_view> segs;
  std::string_view rest = raw.substr(1);
  for (;;) {
    auto slash = rest.find('/');
    segs.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (segs.size() < 4 || unescapeSegment(segs[0]) != "api" || unescapeSegment(segs[1]) != "v1") return r.path();
  std::string kind = unescapeSegment(segs[2]);
  if (kind != "invites" && kind != "claims") return r.path();
  std::string out;
  for (std::size_t i = 0; i < segs.size(); ++i) {
    out += '/';
    out += i == 3 ? std::string("***") : unescapeSegment(segs[i]);
  }
  return out;
}

http::Handler requestLog(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    const auto start = std::chrono::steady_clock::now();
    std::string method = r.method();
    std::string path = loggedPath(r);
    logging::info("HALVO: {} {} starting", method, path);
    auto done = [method, path, start](int status) {
      logging::info("HALVO: {} {} -> {} after {}", method, path, status,
                    timeutil::durationTextMillis(std::chrono::steady_clock::now() - start));
    };
    statusRecorder rec(w, done);
    next(rec, r);
    // A held stream logs its line when it ends.
    if (!rec.forwarded()) done(rec.recorded());
  };
}

void Server::systemHealth(http::ResponseWriter& w, http::Request&) {
  writeJSON(w, 200, json::Sorted{{"mode", cfg_.Mode}, {"protocol", 1}, {"status", "ok"}});
}

void Server::systemReady(http::ResponseWriter& w, http::Request&) {
  writeJSON(w, 200, json::Sorted{{"status", "ready"}});
}

void Server::systemTime(http::ResponseWriter& w, http::Request&) {
  writeJSON(w, 200, json::Sorted{{"serverTime", rfc3339Nano(std::chrono::system_clock::now())}});
}

std::shared_ptr<http::Router> Server::buildRouter() {
  auto router = std::make_shared<http::Router>();
  router->handle("GET /healthz", [this](http::ResponseWriter& w, http::Request& r) { systemHealth(w, r); });
  router->handle("GET /readyz", [this](http::ResponseWriter& w, http::Request& r) { systemReady(w, r); });
  router->handle("GET /timez", [this](http::ResponseWriter& w, http::Request& r) { systemTime(w, r); });

  registerRouteTable(*router);

  if (!cfg_.WebDir.empty()) {
    for (const char* tree : {"kiosk", "screen"}) {
      std::string prefix = "/" + std::string(tree) + "/";
      http::Handler files = http::fileServer(std::filesystem::path(cfg_.WebDir) / tree);
      router->handle("GET " + prefix, http::stripPrefix(prefix, [files](http::ResponseWriter& w, http::Request& r) {
                       w.header().set("Cache-Control", "no-cache");
                       files(w, r);
                     }));
    }
  }

  return router;
}

bool Server::AnswersInline(const http::Request& r) {
  const std::string& m = r.method();
  if (m != "GET" && m != "HEAD") return false;
  const std::string& p = r.path();
  return p == "/healthz" || p == "/readyz" || p == "/timez";
}

http::Handler Server::Routes() {
  std::shared_ptr<http::Router> router = buildRouter();
  const bool logged = cfg_.Mode == "halvo";
  auto layered = [origin = cfg_.AllowOrigin, logged](http::Handler h) {
    h = corsLayer(origin, std::move(h));
    if (logged) h = requestLog(std::move(h));
    return h;
  };
  // A display's manifest held in memory (by the box, or by CORE while its
  // change feed listens), and a screen's held by CORE, are answered where
  // the request was read, through the same layers; everything else goes to
  // a worker.
  inline_ = nullptr;
  bool offered = false;
  auto offerHeld = [&](const std::string& pattern, std::string param,
                       std::function<http::Handler(const http::Request&)> held) {
    router->handleInline(pattern, [held = std::move(held), param = std::move(param), layered](
                                      http::ResponseWriter& w, http::Request& r) {
      if (!frameLeavesAsIs(r, param)) return false;
      http::Handler answer = held(r);
      if (!answer) return false;
      layered(std::move(answer))(w, r);
      return true;
    });
    offered = true;
  };
  if (relay_) {
    offerHeld("GET /api/v2/displays/{displayId}/manifest", "displayId",
              [box = relay_](const http::Request& r) { return halvo::routes::heldManifest(*box, r); });
  } else {
    if (domain_) {
      offerHeld("GET /api/v2/displays/{displayId}/manifest", "displayId",
                [svc = domain_, &cfg = cfg_, clock = clock_, answers = v2::newHeldDisplayAnswers()](
                    const http::Request& r) { return v2::heldDisplayManifest(*answers, *svc->manifests(), cfg, clock(), r); });
    }
    if (store_ && nodeManifests_) {
      offerHeld("GET /api/v1/nodes/{id}/manifest", "id",
                [st = store_, kept = nodeManifests_, clock = clock_, answers = v1::newHeldNodeAnswers()](
                    const http::Request& r) { return v1::heldNodeManifest(*answers, *st, *kept, clock(), r); });
    }
  }
  if (offered) {
    inline_ = [router](http::ResponseWriter& w, http::Request& r) {
      // Only the manifests are offered: other requests skip the match.
      const std::string& p = r.rawPath();
      if (!p.ends_with("/manifest")) return false;
      if (!p.starts_with("/api/v2/displays/") && !p.starts_with("/api/v1/nodes/")) return false;
      return router->tryServe(w, r);
    };
  }
  // Answers that wait on shared writes are taken where the request was
  // read, with the headers the layers set, and end without a worker.
  deferred_ = nullptr;
  if (!relay_ && !logged && !deferredRows_.empty()) {
    struct Shape {
      std::string method, prefix, suffix;
    };
    std::vector<Shape> shapes;
    for (const DeferredRoute& d : deferredRows_) {
      router->handleDeferred(d.pattern, [d, origin = cfg_.AllowOrigin](http::ResponseWriter& w, http::Request& r,
                                                                     const std::shared_ptr<http::DeferredAnswer>& end) {
        if (!frameLeavesAsIs(r, d.param)) return false;
        setCorsHeaders(origin, w.header());
        d.handler(w, r, end);
        return true;
      });
      // The method and the literal path around the parameter: other
      // requests skip the match.
      const std::size_t space = d.pattern.find(' ');
      std::string_view path = d.pattern.substr(space + 1);
      shapes.push_back({std::string(d.pattern.substr(0, space)), std::string(path.substr(0, path.find('{'))),
                        std::string(path.substr(path.rfind('}') + 1))});
    }
    deferred_ = [router, shapes = std::move(shapes)](http::ResponseWriter& w, http::Request& r,
                                                     const std::shared_ptr<http::DeferredAnswer>& end) {
      const std::string& p = r.rawPath();
      for (const Shape& s : shapes)
        if (r.method() == s.method && p.size() > s.prefix.size() + s.suffix.size() && p.starts_with(s.prefix) &&
            p.ends_with(s.suffix))
          return router->tryDefer(w, r, end);
      return false;
    };
  }
  return layered([router](http::ResponseWriter& w, http::Request& r) { router->serve(w, r); });
}

}  // namespace velora::api
