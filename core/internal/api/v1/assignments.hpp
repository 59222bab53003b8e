#pragma once
// Assignments: a playlist on a screen, group, zone, location or the whole
// organisation, with a priority and an optional schedule. The organisation
// routes work in the path's organisation, their console twins in the tenant
// of the API key or session.
#include <memory>
#include <string>
#include <vector>

#include "api/route.hpp"
#include "api/support.hpp"

namespace velora::store {
class Store;
}  // namespace velora::store

namespace velora::hub {
class Hub;
}  // namespace velora::hub

namespace velora::api::v1 {

class Assignments : public HandlerGroup {
 public:
  Assignments(std::shared_ptr<store::Store> store, std::shared_ptr<hub::Hub> hub, Clock now)
      : store_(std::move(store)), hub_(std::move(hub)), now_(std::move(now)) {}
  std::vector<Route> routes() override;

 private:
  void adminListAssignments(http::ResponseWriter& w, http::Request& r, const Caller& c);
  void adminCreateAssignment(http::ResponseWriter& w, http::Request& r, const Caller& c);
  void adminDeleteAssignment(http::ResponseWriter& w, http::Request& r, const Caller& c);
  void adminSetAssignmentPaused(http::ResponseWriter& w, http::Request& r, const Caller& c);
  void createAssignment(http::ResponseWriter& w, http::Request& r, const Caller& c);
  void listAssignments(http::ResponseWriter& w, http::Request& r, const Caller& c);
  void deleteAssignment(http::ResponseWriter& w, http::Request& r, const Caller& c);
  void setAssignmentPaused(http::ResponseWriter& w, http::Request& r, const Caller& c);

  // The routines both route families share; the tenant is already resolved.
  void createFor(http::ResponseWriter& w, http::Request& r, const std::string& tenantID);
  void listFor(http::ResponseWriter& w, const std::string& tenantID);
  void deleteFor(http::ResponseWriter& w, const std::string& tenantID, const std::string& assignmentID);
  void setPausedFor(http::ResponseWriter& w, http::Request& r, const std::string& tenantID,
                    const std::string& assignmentID);

  std::shared_ptr<store::Store> store_;
  std::shared_ptr<hub::Hub> hub_;
  Clock now_;
};

}  // namespace velora::api::v1
