// The router's path matching: a fixed table of method-and-path patterns
// (literals, "{name}" parameters, subtrees) and arbitrary requests. The
// input is "<method> <target>"; without a blank the whole input is a GET
// target.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "http/http.hpp"
#include "recorder.hpp"

namespace {

using namespace velora;

// Some entries compete for one path: "members/me" also fits "members/{member}", and
// "/api/v1/public/" has no method, so it stands for all of them.
const char* const kPatterns[] = {
    "GET /api/v1/nodes",
    "POST /api/v1/nodes",
    "GET /api/v1/nodes/{id}",
    "PUT /api/v1/nodes/{id}",
    "DELETE /api/v1/nodes/{id}",
    "GET /api/v1/nodes/{id}/events",
    "GET /api/v1/orgs/{org}/members/{member}",
    "GET /api/v1/orgs/{org}/members/me",
    "POST /api/v1/orgs/{org}/members/{member}/role",
    "PATCH /api/v1/orgs/{org}",
    "/api/v1/public/",
    "GET /media/{id}/",
    "POST /media/{id}/versions/{n}",
    "/kiosk/",
    "GET /screen/",
    "GET /healthz",
    "HEAD /probe",
};

// What the handler that answered saw.
struct Hit {
  std::string pattern;
  std::vector<std::string> params;
};

std::vector<std::string> paramNames(std::string_view pattern) {
  std::vector<std::string> out;
  // Takes the text between each '{' and the next '}', in pattern order: "/media/{id}/versions/{n}"
  // gives "id", then "n". Every brace in the table must be closed, or the rest of the pattern
  // would become the name.
  for (std::size_t i = pattern.find('{'); i != std::string_view::npos; i = pattern.find('{', i + 1))
    out.emplace_back(pattern.substr(i + 1, pattern.find('}', i) - i - 1));
  return out;
}

http::Router makeRouter(Hit& hit, bool withRoot) {
  http::Router r;
  std::vector<std::string> patterns(std::begin(kPatterns), std::end(kPatterns));
  if (withRoot) patterns.emplace_back("/");
  for (const auto& p : patterns) {
    // The pattern is captured by value because the vector it comes from ends with this function;
    // hit is captured by reference and must outlive the router.
    r.handle(p, [&hit, p](http::ResponseWriter& w, http::Request& req) {
      hit.pattern = p;
      hit.params.clear();
      for (const auto& name : paramNames(p)) hit.params.push_back(req.pathValue(name));
      w.writeHeader(299);  // marks an answer from a handler
    });
  }
  return r;
}

struct Routers {
  // Must stay the first member: members are initialised in order, and both routers bind their
  // handlers to this object. For the same reason a Routers must not be copied or moved.
  Hit hit;
  http::Router plain = makeRouter(hit, false);
  http::Router rooted = makeRouter(hit, true);
};

// Serves one request and checks the answer's shape.
int serveOnce(const Routers& rs, const http::Router& router, Hit& hit, const std::string& method,
              const std::string& target, bool followRedirect) {
  // Clears what an earlier request left, so a pattern found below was set by this one.
  hit = Hit{};
  http::Request req(method, target);
  fuzz::Recorder w;
  router.serve(w, req);
  int status = w.status();
  FUZZ_CHECK(status == 299 || status == 301 || status == 404 || status == 405);
  if (status == 299) {
    FUZZ_CHECK(!hit.pattern.empty());
    std::string_view p = hit.pattern;
    if (p.find(' ') != std::string_view::npos) {
      std::string_view m = p.substr(0, p.find(' '));
      // A GET pattern also answers HEAD; no other method may stand in for another.
      FUZZ_CHECK(m == method || (m == "GET" && method == "HEAD"));
    }
    for (const auto& v : hit.params) FUZZ_CHECK(!v.empty());
  } else if (status == 301) {
    // The slash goes before the query: "/kiosk?a=1" must lead to "/kiosk/?a=1".
    std::string want = req.rawPath() + "/";
    if (!req.rawQuery().empty()) want += "?" + req.rawQuery();
    FUZZ_CHECK(w.header().get("Location") == want);
    // The redirect's target is answered by the subtree itself.
    if (followRedirect) FUZZ_CHECK(serveOnce(rs, router, hit, method, want, false) != 301);
  } else if (status == 404) {
    FUZZ_CHECK(w.body() == "404 page not found\n");
  } else {
    std::string allow = w.header().get("Allow");
    FUZZ_CHECK(!allow.empty());
    // Walks a list such as "GET, HEAD" entry by entry; a 405 that names the request's own method
    // would contradict itself.
    for (std::string_view rest = allow; !rest.empty();) {
      auto comma = rest.find(", ");
      FUZZ_CHECK(rest.substr(0, comma) != method);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 2);
    }
  }
  return status;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Built on the first input and kept for all later ones.
  static Routers* rs = new Routers();
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string method = "GET";
  std::string target(in);
  // Only the first blank splits, so later ones stay in the target; a leading blank gives an empty
  // method.
  if (auto sp = in.find(' '); sp != std::string_view::npos) {
    method = std::string(in.substr(0, sp));
    target = std::string(in.substr(sp + 1));
  }
  serveOnce(*rs, rs->plain, rs->hit, method, target, true);
  int rooted = serveOnce(*rs, rs->rooted, rs->hit, method, target, true);
  // With "/" registered for every method, nothing is left unanswered.
  if (!target.empty() && target[0] == '/') FUZZ_CHECK(rooted != 404 && rooted != 405);
  return 0;
}
