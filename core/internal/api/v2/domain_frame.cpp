// The version-2 console guards, the answers without PostgreSQL and the
// mapping of domain errors onto HTTP answers.
#include <exception>
#include <string>

#include "api/server.hpp"
#include "api/v2/unavailable.hpp"
#include "domain/service.hpp"
#include "logging/logging.hpp"

namespace velora::api {

namespace v2 {

void writeDomainUnavailable(http::ResponseWriter& w) { writeErr(w, 503, kDomainNeedsPostgres); }

void writeDeviceUnavailable(http::ResponseWriter& w) { writeErr(w, 503, kDeviceNeedsPostgres); }

}  // namespace v2

std::optional<Server::DomainCaller> Server::domainRequest(http::ResponseWriter& w, http::Request& r) {
  auto key = requireAdmin(w, r, v2::kDomainNeedsPostgres);
  if (!key) return std::nullopt;
  if (!Domain) {
    v2::writeDomainUnavailable(w);
    return std::nullopt;
  }
  return DomainCaller{Domain, key->TenantID, key->Role};
}

std::optional<Server::DomainCaller> Server::domainRequestAdmin(http::ResponseWriter& w, http::Request& r) {
  auto key = requireAdmin(w, r, v2::kDomainNeedsPostgres);
  if (!key) return std::nullopt;
  if (key->Role == "editor") {
    writeErr(w, 403, "an editor can't change sites, zones or screens — ask an org admin");
    return std::nullopt;
  }
  if (!Domain) {
    v2::writeDomainUnavailable(w);
    return std::nullopt;
  }
  return DomainCaller{Domain, key->TenantID, key->Role};
}

void Server::domainFail(http::ResponseWriter& w, const std::exception_ptr& err) { answerFailure(w, err); }

}  // namespace velora::api
