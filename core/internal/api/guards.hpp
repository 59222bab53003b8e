#pragma once
// The checks behind the route table's guards. Each require* returns what it
// established, or writes the whole refusal and returns nothing; the frame
// (or a handler with a check of its own) then returns without writing.
//
// A record the check reads that is not there is a refusal (401/403 as each
// check says); a read that fails otherwise (the store cannot answer) refuses
// nothing: it is answered 503 with kStoreUnavailable, so a good session,
// key or membership is never taken for a bad one during an outage.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/route.hpp"
#include "api/support.hpp"
#include "http/http.hpp"
#include "model/model.hpp"

namespace velora::store {
class Store;
}  // namespace velora::store

namespace velora::domain {
class Service;
}  // namespace velora::domain

namespace velora::api {

class Guards {
 public:
  // domain: none on the file store.
  Guards(std::shared_ptr<store::Store> store, std::shared_ptr<domain::Service> domain, Clock now);

  // Applies the row's guard and its PostgreSQL need, in the order a caller
  // sees them: a check that needs the domain service (display, kiosk, relay
  // box) answers 503 before it runs; the others run first, so a refused
  // caller learns nothing of the store. Nothing: the refusal was written.
  std::optional<Caller> admit(const Route& row, http::ResponseWriter& w, http::Request& r) const;

  // The signed-in, approved account of the session cookie.
  std::optional<model::User> requireUser(http::ResponseWriter& w, http::Request& r) const;
  // The console session's organisation as a key of that tenant: the
  // "X-Org-ID" organisation or the first approved one, with the member's
  // role; a request other than GET, HEAD and OPTIONS must carry the
  // console's "X-Requested-With".
  std::optional<model::APIKey> requireSessionAdmin(http::ResponseWriter& w, http::Request& r) const;
  // An "X-API-Key" of a tenant (or else the console session).
  std::optional<model::APIKey> requireAdmin(http::ResponseWriter& w, http::Request& r) const;
  std::optional<model::User> requirePlatformAdmin(http::ResponseWriter& w, http::Request& r) const;
  std::optional<model::User> requireOrgRole(http::ResponseWriter& w, http::Request& r, std::string_view orgID,
                                            std::string_view minRole) const;
  // The screen the request's credentials name. With manifestCounter, the
  // tenant's manifest change counter is read with the screen and left there
  // (none when the store keeps none).
  std::optional<model::Node> requireNode(http::ResponseWriter& w, http::Request& r, std::string_view nodeID,
                                         std::optional<std::int64_t>* manifestCounter = nullptr) const;
  // The relay box deviceID names, with its key from "X-Halvo-Key": 503
  // without the domain service (the route's PostgreSQL text) or when the
  // check cannot be made, 401 "this HALVO box's key was refused" for an
  // unknown box, a wrong key or a revoked box.
  std::optional<RelayBox> requireRelayBox(http::ResponseWriter& w, http::Request& r, std::string_view deviceID) const;
  // Whether a display's request may go on when it comes through a relay box.
  // Without either relay header it may. With one or both, the box must be
  // active with that key, of the organisation and serving the zone;
  // otherwise a 403 (503 when the check cannot be made) has been written and
  // the answer is false.
  bool checkRelayZoneAccess(http::ResponseWriter& w, http::Request& r, std::string_view orgID,
                            std::string_view zoneID) const;

  // Creates the tenant of an organisation when it is missing.
  void ensureTenantBridge(std::string_view orgID) const;

 private:
  std::optional<Caller> check(const Route& row, http::ResponseWriter& w, http::Request& r) const;

  std::shared_ptr<store::Store> store_;
  std::shared_ptr<domain::Service> domain_;
  Clock now_;
};

// The relay-box texts the checks answer with.
inline constexpr std::string_view kBoxKeyRefused = "this HALVO box's key was refused";
inline constexpr std::string_view kZoneNotServed = "this HALVO box is not assigned to this zone";

}  // namespace velora::api
