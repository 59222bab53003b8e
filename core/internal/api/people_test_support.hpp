#pragma once
// Test helpers for the organisation and platform tests: approved accounts
// with a session written straight into the store, organisations and
// memberships, and JSON bodies of answers.
#include <chrono>
#include <string>

#include "api/server.hpp"
#include "api/test_fixture.hpp"
#include "http/http.hpp"
#include "store/store.hpp"
#include "testing/http_client.hpp"

namespace velora::api::testfix {

// An account with a session of its own; headers() carries its cookie and the
// console marker.
struct Person {
  model::User user;
  std::string session;
  http::Headers headers() const {
    http::Headers h;
    h.set("Cookie", std::string(kSessionCookie) + "=" + session);
    h.set("X-Requested-With", kConsoleMarker);
    return h;
  }
};

inline Person signedIn(store::Store& st, TestClock& clock, const std::string& email, bool platformAdmin = false,
                       const std::string& status = "approved") {
  const auto now = clock.now();
  Person p;
  p.user.ID = newID("user");
  p.user.Email = email;
  p.user.Name = "Name of " + email;
  p.user.AuthProvider = "password";
  p.user.Status = status;
  p.user.IsPlatformAdmin = platformAdmin;
  p.user.EmailVerifiedAt = now;
  p.user.CreatedAt = now;
  st.CreateUser(p.user);
  model::Session s{newSecret(), p.user.ID, now, now + std::chrono::hours(24 * 30)};
  st.CreateSession(s);
  p.session = s.ID;
  return p;
}

inline model::Organization makeOrg(store::Store& st, TestClock& clock, const std::string& name,
                                   const std::string& status = "approved") {
  model::Organization o;
  o.ID = newID("org");
  o.Name = name;
  o.Plan = "pilot";
  o.Status = status;
  o.Timezone = "UTC";
  o.CreatedAt = clock.now();
  st.CreateOrg(o);
  st.CreateTenant({o.ID, o.Name, o.CreatedAt});
  return o;
}

inline model::Membership addMember(store::Store& st, TestClock& clock, const std::string& userID,
                                   const std::string& orgID, const std::string& role,
                                   const std::string& status = "approved") {
  model::Membership m{newID("mem"), userID, orgID, role, status, clock.now()};
  st.CreateMembership(m);
  return m;
}

inline json::Value bodyOf(const testing::HttpResponse& r) { return json::Value::parse(r.body); }

// The "error" text of an error answer ("" when the body is not one).
inline std::string errorOf(const testing::HttpResponse& r) {
  auto v = json::Value::parse(r.body, nullptr, false);
  if (!v.is_object() || !v.contains("error") || !v["error"].is_string()) return "";
  return v["error"].get<std::string>();
}

// Version-1 records with the members the tests care about.
inline model::Zone zoneOf(const std::string& id, const std::string& tenant, const std::string& name,
                          const std::string& location = "", std::int64_t version = 0) {
  model::Zone z;
  z.ID = id;
  z.TenantID = tenant;
  z.Name = name;
  z.LocationID = location;
  z.ManifestVersion = version;
  return z;
}

inline model::Group groupOf(const std::string& id, const std::string& tenant, std::int64_t rows, std::int64_t cols) {
  model::Group g;
  g.ID = id;
  g.TenantID = tenant;
  g.Name = id;
  g.Rows = rows;
  g.Cols = cols;
  return g;
}

inline model::Playlist playlistOf(const std::string& id, const std::string& tenant, const std::string& name) {
  model::Playlist p;
  p.ID = id;
  p.TenantID = tenant;
  p.Name = name;
  return p;
}

}  // namespace velora::api::testfix
