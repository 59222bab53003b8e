#pragma once
// The version-1 media library of a tenant, and what the upload routes
// (through the server and straight to object storage) share once a content
// record is stored.
#include <functional>
#include <memory>
#include <vector>

#include "api/route.hpp"
#include "api/support.hpp"
#include "model/model.hpp"

namespace velora::store {
class Store;
}  // namespace velora::store

namespace velora::domain {
class Moderator;
}  // namespace velora::domain

namespace velora::api::v1 {

// The automatic judgement of a record just stored: with a moderator, an
// "approved" or "blocked" verdict is written into the record and stored
// again. Never fails; problems are logged and the record stays as stored.
void moderateContent(domain::Moderator* moderator, store::Store& store, model::Content& c);

// The tenant's media library: listing, uploads through the server into the
// upload directory, edits, deletion and a person's review.
class Content : public HandlerGroup {
 public:
  // cfg is read at each call (its upload directory). moderator: the
  // automatic judgement of new uploads; none: none is made.
  Content(std::shared_ptr<store::Store> store, const config::Config& cfg, std::shared_ptr<domain::Moderator> moderator,
          Clock now)
      : store_(std::move(store)), cfg_(cfg), moderator_(std::move(moderator)), now_(std::move(now)) {}
  std::vector<Route> routes() override;

 private:
  void adminListContent(http::ResponseWriter& w, http::Request& r, const Caller& c);
  // A person's decision: "approved", or "blocked" with a note.
  void adminReviewContent(http::ResponseWriter& w, http::Request& r, const Caller& c);
  // A multipart upload (file part "file", optional "durationSec") stored in
  // the tenant's folder of the upload directory under its SHA-256.
  void adminUploadAsset(http::ResponseWriter& w, http::Request& r, const Caller& c);
  void adminUpdateContent(http::ResponseWriter& w, http::Request& r, const Caller& c);
  void adminDeleteContent(http::ResponseWriter& w, http::Request& r, const Caller& c);

  std::shared_ptr<store::Store> store_;
  const config::Config& cfg_;
  std::shared_ptr<domain::Moderator> moderator_;
  Clock now_;
};

}  // namespace velora::api::v1
