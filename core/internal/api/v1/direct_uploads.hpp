#pragma once
// Uploads that go straight to object storage: a presigned PUT bound to the
// file's declared SHA-256, then a confirmation that checks the stored object
// and records it as content of the tenant. The console routes work in the
// caller's tenant, the organisation routes in the path's organisation.
#include <memory>
#include <string>
#include <vector>

#include "api/route.hpp"
#include "api/support.hpp"
#include "api/v1/content.hpp"

namespace velora::store {
class Store;
}  // namespace velora::store

namespace velora::httpclient {
class Client;
}  // namespace velora::httpclient

namespace velora::api::v1 {

class DirectUploads : public HandlerGroup {
 public:
  // cfg is read at each call (the object-storage settings). moderator: the
  // automatic judgement of confirmed uploads; none: none is made.
  DirectUploads(std::shared_ptr<store::Store> store, const config::Config& cfg,
                std::shared_ptr<httpclient::Client> http, std::shared_ptr<domain::Moderator> moderator,
                Clock now)
      : store_(std::move(store)),
        cfg_(cfg),
        http_(std::move(http)),
        moderator_(std::move(moderator)),
        now_(std::move(now)) {}
  std::vector<Route> routes() override;

 private:
  void adminPresignUpload(http::ResponseWriter& w, http::Request& r, const Caller& c);
  void adminConfirmUpload(http::ResponseWriter& w, http::Request& r, const Caller& c);
  void orgPresignUpload(http::ResponseWriter& w, http::Request& r, const Caller& c);
  void orgConfirmUpload(http::ResponseWriter& w, http::Request& r, const Caller& c);

  // The presign and confirm steps for a tenant; each writes the whole answer.
  void presign(http::ResponseWriter& w, http::Request& r, const std::string& tenantID);
  void confirm(http::ResponseWriter& w, http::Request& r, const std::string& tenantID);

  std::shared_ptr<store::Store> store_;
  const config::Config& cfg_;
  std::shared_ptr<httpclient::Client> http_;
  std::shared_ptr<domain::Moderator> moderator_;
  Clock now_;
};

}  // namespace velora::api::v1
