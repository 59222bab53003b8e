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

namespace {

enum class FailKind { validation, notFound, other };

// Walks the error and the errors nested inside it (std::throw_with_nested)
// for the first domain error; sets msg to a validation error's message.
FailKind classify(const std::exception_ptr& err, std::string& msg, int depth = 0) {
  if (!err || depth > 32) return FailKind::other;
  try {
    std::rethrow_exception(err);
  } catch (const domain::ValidationError& e) {
    msg = e.Msg;
    return FailKind::validation;
  } catch (const domain::NotFound&) {
    return FailKind::notFound;
  } catch (const std::nested_exception& n) {
    return classify(n.nested_ptr(), msg, depth + 1);
  } catch (...) {
  }
  return FailKind::other;
}

}  // namespace

void Server::domainFail(http::ResponseWriter& w, const std::exception_ptr& err) {
  std::string msg;
  switch (classify(err, msg)) {
    case FailKind::validation:
      writeErr(w, 400, msg);
      return;
    case FailKind::notFound:
      writeErr(w, 404, "not found");
      return;
    case FailKind::other:
      break;
  }
  logging::info("domain: {}", errorText(err));
  writeErr(w, 500, "internal error");
}

}  // namespace velora::api
