// Method-and-path routing: literal and "{name}" segments, subtrees, the
// most specific pattern first, 404/405 and the trailing-slash redirect.
#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "http/http.hpp"
#include "http/internal.hpp"

namespace velora::http {

namespace {

// One piece of a pattern between slashes. A literal is stored decoded because pathMatches compares
// it with decoded request segments, while a parameter's name only serves as the key for
// setPathValue.
struct Segment {
  bool param = false;
  std::string text;  // the decoded literal, or the parameter's name
};

// A registered pattern with its handlers. Only handle creates the entries that are kept, so
// handler is set in each of them; tryHandler and deferHandler stay empty until handleInline or
// handleDeferred attaches one.
struct Route {
  std::string pattern;
  std::string method;  // "" for every method
  std::vector<Segment> segments;
  bool subtree = false;  // the pattern ends in "/"
  Handler handler;
  InlineHandler tryHandler;  // see Router::handleInline
  DeferringHandler deferHandler;  // see Router::handleDeferred
};

bool isTokenChar(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return c != 0 && std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isIdentifier(std::string_view s) {
  if (s.empty()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    bool digit = c >= '0' && c <= '9';
    if (!letter && !(digit && i > 0)) return false;
  }
  return true;
}

[[noreturn]] void bad(std::string_view pattern, std::string_view why) {
  throw std::logic_error(fmt::format("http: invalid pattern \"{}\": {}", pattern, why));
}

// Turns "GET /a/{id}/" into method "GET", a literal "a", a parameter "id" and subtree = true.
// Anything malformed throws std::logic_error through bad, so a wrong pattern fails at registration
// and not at request time.
Route parsePattern(std::string_view pattern) {
  Route r;
  r.pattern = std::string(pattern);
  std::string_view rest = pattern;
  if (rest.empty()) bad(pattern, "empty pattern");
  // The first blank separates the method from the path. A pattern that starts with a blank has an
  // empty method and is rejected, whereas one without blanks leaves method "" and answers every
  // method.
  auto sp = rest.find_first_of(" \t");
  if (sp != std::string_view::npos) {
    std::string_view method = rest.substr(0, sp);
    if (method.empty() || !std::all_of(method.begin(), method.end(), isTokenChar)) bad(pattern, "bad method");
    r.method = std::string(method);
    rest.remove_prefix(sp);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  }
  if (rest.empty() || rest.front() != '/') bad(pattern, "the path must begin with \"/\"");
  if (rest.find_first_of(" \t") != std::string_view::npos) bad(pattern, "blank inside the path");
  if (rest.find("//") != std::string_view::npos) bad(pattern, "empty path segment");
  rest.remove_prefix(1);
  // The final slash is taken off before splitting so that it doesn't yield an empty last segment.
  // For "/" nothing is left, which makes it a subtree with no segments.
  if (!rest.empty() && rest.back() == '/') {
    r.subtree = true;
    rest.remove_suffix(1);
  } else if (rest.empty()) {
    r.subtree = true;  // "/" matches everything
  }
  std::set<std::string> names;
  while (!rest.empty() || (!r.subtree && r.segments.empty())) {
    auto slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (seg.empty()) bad(pattern, "empty path segment");
    if (seg == "." || seg == "..") bad(pattern, "unclean path");
    Segment s;
    if (seg.front() == '{') {
      // A lone "{" fails here too, so seg holds at least two characters below and seg.size() - 2
      // can't wrap around.
      if (seg.back() != '}') bad(pattern, "bad wildcard segment (must be a whole segment)");
      std::string_view name = seg.substr(1, seg.size() - 2);
      if (name.size() >= 3 && name.substr(name.size() - 3) == "...") bad(pattern, "\"{name...}\" is not supported");
      if (!isIdentifier(name)) bad(pattern, "bad wildcard name");
      if (!names.insert(std::string(name)).second) bad(pattern, "duplicate wildcard name");
      s.param = true;
      s.text = std::string(name);
    } else {
      if (seg.find_first_of("{}") != std::string_view::npos) bad(pattern, "bad wildcard segment (must be a whole segment)");
      // Decoding comes after the split at "/", so a slash that results from an escape stays inside
      // its segment; splitPath uses the same order.
      if (!detail::unescape(seg, s.text, false)) bad(pattern, "bad escape");
    }
    r.segments.push_back(std::move(s));
    if (slash == std::string_view::npos) break;
  }
  return r;
}

// Two patterns that would answer exactly the same requests.
bool sameShape(const Route& a, const Route& b) {
  // Parameter names don't count: "/a/{x}" and "/a/{y}" have the same shape. The method does, so
  // "/a" and "GET /a" may both be registered, and best chooses between them.
  if (a.method != b.method || a.subtree != b.subtree || a.segments.size() != b.segments.size()) return false;
  for (std::size_t i = 0; i < a.segments.size(); ++i) {
    const auto& x = a.segments[i];
    const auto& y = b.segments[i];
    if (x.param != y.param) return false;
    if (!x.param && x.text != y.text) return false;
  }
  return true;
}

struct PathView {
  std::vector<std::string> segments;  // decoded, per escaped segment
  bool trailingSlash = false;
};

// "/a/b/" gives the segments "a" and "b" with trailingSlash set, and "/" gives no segments with it
// set. A path that doesn't begin with "/" gives neither, and pathMatches then refuses it for every
// route, even for "/".
PathView splitPath(std::string_view raw) {
  PathView p;
  if (raw.empty() || raw.front() != '/') return p;
  raw.remove_prefix(1);
  if (raw.empty()) {
    p.trailingSlash = true;
    return p;
  }
  if (raw.back() == '/') {
    p.trailingSlash = true;
    raw.remove_suffix(1);
  }
  for (;;) {
    auto slash = raw.find('/');
    std::string_view seg = raw.substr(0, slash);
    std::string decoded;
    // A segment with a bad escape is kept as it was sent, so splitting never fails.
    if (!detail::unescape(seg, decoded, false)) decoded = std::string(seg);
    p.segments.push_back(std::move(decoded));
    if (slash == std::string_view::npos) break;
    raw.remove_prefix(slash + 1);
  }
  return p;
}

// The subtree "/tree/" takes "/tree/" and "/tree/x" but not "/tree", which serve may redirect. Any
// other pattern needs the same number of segments and no trailing slash.
bool pathMatches(const Route& r, const PathView& p) {
  std::size_t n = r.segments.size();
  if (r.subtree) {
    if (p.segments.size() < n || (p.segments.size() == n && !p.trailingSlash)) return false;
  } else {
    if (p.segments.size() != n || p.trailingSlash) return false;
  }
  for (std::size_t i = 0; i < n; ++i) {
    const auto& s = r.segments[i];
    // A parameter doesn't match an empty segment, so "/a//b" isn't answered by "/a/{x}/b".
    if (s.param ? p.segments[i].empty() : s.text != p.segments[i]) return false;
  }
  return true;
}

// How well a route's method answers the request's: exact, GET for HEAD,
// any method; 0 when it does not.
int methodRank(const Route& r, std::string_view method) {
  if (r.method.empty()) return 1;
  if (r.method == method) return 3;
  if (r.method == "GET" && method == "HEAD") return 2;
  return 0;
}

// Negative when a is more specific than b (both match the same path).
int compareSpecificity(const Route& a, const Route& b) {
  // The first segment from the left that differs in kind decides: literal 2, parameter 1, none 0.
  // For "/a/b", the pattern "/a/{x}" beats "/{y}/b", since the first segments give 1 - 2 = -1.
  std::size_t n = std::max(a.segments.size(), b.segments.size());
  for (std::size_t i = 0; i < n; ++i) {
    int ka = i < a.segments.size() ? (a.segments[i].param ? 1 : 2) : 0;
    int kb = i < b.segments.size() ? (b.segments[i].param ? 1 : 2) : 0;
    if (ka != kb) return kb - ka;
  }
  if (a.subtree != b.subtree) return a.subtree ? 1 : -1;
  return 0;
}

}  // namespace

// Holds the routes in registration order. best and exact return pointers into this vector, and
// handle may reallocate it, so no route may be added while such a pointer is in use.
struct Router::Impl {
  std::vector<Route> routes;

  // The registered route of pattern's shape, for a handler of another kind
  // (named in the error: "inline", "deferred").
  Route& existing(std::string_view pattern, const char* kind) {
    // Only the shape has to agree, so the parameter names here may differ from the registered
    // ones. Path values are still set under the names given to handle.
    Route shape = parsePattern(pattern);
    for (auto& r : routes)
      if (sameShape(r, shape)) return r;
    throw std::logic_error(fmt::format("http: no route for {} pattern \"{}\"", kind, pattern));
  }

  // The route serve would run for the request when it has the handler of
  // the kind `has` asks for, with its path values set; null otherwise (a
  // subtree that is not matched exactly may be a redirect: serve decides).
  template <class Has>
  const Route* exact(Request& r, Has has) const {
    PathView p = splitPath(r.rawPath());
    const Route* route = best(r.method(), p);
    // The handler is checked only after best has chosen, so a less specific route that has one
    // can't step in for the route serve would pick. With "/" and "/tree/" registered, "/tree"
    // finds "/" with 0 segments against 1 and returns null, leaving the redirect to serve.
    if (!route || !has(*route) || (route->subtree && p.segments.size() != route->segments.size())) return nullptr;
    for (std::size_t i = 0; i < route->segments.size(); ++i)
      if (route->segments[i].param) r.setPathValue(route->segments[i].text, p.segments[i]);
    return route;
  }

  // Specificity of the path outweighs the method: for a GET of "/a/b", the pattern "/a/b" wins
  // over "GET /a/{x}". The method rank only settles equal paths, so HEAD prefers "GET /x" to "/x"
  // whichever was registered first.
  const Route* best(std::string_view method, const PathView& p) const {
    const Route* found = nullptr;
    int foundRank = 0;
    for (const auto& r : routes) {
      int rank = methodRank(r, method);
      if (rank == 0 || !pathMatches(r, p)) continue;
      if (found) {
        int c = compareSpecificity(r, *found);
        if (c > 0 || (c == 0 && rank <= foundRank)) continue;
      }
      found = &r;
      foundRank = rank;
    }
    return found;
  }
};

Router::Router() : impl_(std::make_unique<Impl>()) {}
Router::~Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

// The checks come before the push_back, so a pattern that is refused leaves the table unchanged.
void Router::handle(std::string_view pattern, Handler h) {
  if (!h) throw std::logic_error(fmt::format("http: nil handler for pattern \"{}\"", pattern));
  Route r = parsePattern(pattern);
  for (const auto& old : impl_->routes)
    if (sameShape(old, r))
      throw std::logic_error(fmt::format("http: pattern \"{}\" conflicts with pattern \"{}\"", pattern, old.pattern));
  r.handler = std::move(h);
  impl_->routes.push_back(std::move(r));
}

// The same shape must have been registered with handle before, or existing throws. A second call
// for that shape replaces the earlier inline handler.
void Router::handleInline(std::string_view pattern, InlineHandler h) {
  if (!h) throw std::logic_error(fmt::format("http: nil inline handler for pattern \"{}\"", pattern));
  impl_->existing(pattern, "inline").tryHandler = std::move(h);
}

// False means either that the chosen route has no inline handler or that the handler itself
// returned false; in the latter case the path values are already set on the request.
bool Router::tryServe(ResponseWriter& w, Request& r) const {
  const Route* route = impl_->exact(r, [](const Route& x) { return bool(x.tryHandler); });
  return route && route->tryHandler(w, r);
}

void Router::handleDeferred(std::string_view pattern, DeferringHandler h) {
  if (!h) throw std::logic_error(fmt::format("http: nil deferring handler for pattern \"{}\"", pattern));
  impl_->existing(pattern, "deferred").deferHandler = std::move(h);
}

// Works as tryServe does, but passes d on to the deferring handler.
bool Router::tryDefer(ResponseWriter& w, Request& r, const std::shared_ptr<DeferredAnswer>& d) const {
  const Route* route = impl_->exact(r, [](const Route& x) { return bool(x.deferHandler); });
  return route && route->deferHandler(w, r, d);
}

std::vector<std::string> Router::patterns() const {
  std::vector<std::string> out;
  for (const auto& r : impl_->routes) out.push_back(r.pattern);
  return out;
}

void Router::serve(ResponseWriter& w, Request& r) const {
  PathView p = splitPath(r.rawPath());
  const Route* route = impl_->best(r.method(), p);

  // "/tree" when only "/tree/" is registered: send the client to "/tree/".
  bool exact = route && (!route->subtree || (p.segments.size() == route->segments.size()));
  // Covers both no match and a match by a wider subtree. With "/" and "/tree/" registered, "/tree"
  // first finds "/", and the second lookup with a slash finds "/tree/".
  if (!exact && !r.rawPath().empty() && r.rawPath().back() != '/') {
    PathView withSlash = p;
    withSlash.trailingSlash = true;
    const Route* dir = impl_->best(r.method(), withSlash);
    // Equal segment counts mean the directory itself was asked for. Without this test, "/other"
    // would be redirected merely because "/" also matches "/other/".
    if (dir && dir->subtree && dir->segments.size() == withSlash.segments.size()) {
      // Built from the raw path, so escapes stay as the client sent them; the query is carried
      // over, turning "/tree?x=1" into "/tree/?x=1".
      std::string location = r.rawPath() + "/";
      if (!r.rawQuery().empty()) location += "?" + r.rawQuery();
      detail::redirect(w, r, location, 301);
      return;
    }
  }

  if (!route) {
    // The set sorts the methods and drops duplicates: matching GET and POST routes give "GET,
    // HEAD, POST". HEAD is added because methodRank lets GET routes answer it. If it stays empty,
    // no route has this path and the answer is 404, not 405.
    std::set<std::string> allowed;
    for (const auto& rt : impl_->routes) {
      if (!rt.method.empty() && pathMatches(rt, p)) {
        allowed.insert(rt.method);
        if (rt.method == "GET") allowed.insert("HEAD");
      }
    }
    if (allowed.empty()) {
      plainError(w, "404 page not found", 404);
      return;
    }
    std::string allow;
    for (const auto& m : allowed) {
      if (!allow.empty()) allow += ", ";
      allow += m;
    }
    w.header().set("Allow", allow);
    plainError(w, "Method Not Allowed", 405);
    return;
  }

  // The index stays in range because pathMatches required at least as many path segments as the
  // route has. What lies deeper in a subtree gets no path value.
  for (std::size_t i = 0; i < route->segments.size(); ++i)
    if (route->segments[i].param) r.setPathValue(route->segments[i].text, p.segments[i]);
  route->handler(w, r);
}

}  // namespace velora::http
