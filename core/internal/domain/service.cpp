#include "domain/service.hpp"


#include <fmt/format.h>

namespace velora::domain {

Service::Service(std::shared_ptr<pg::Pool> db, std::shared_ptr<Moderator> moderator,
                 std::function<timeutil::Instant()> now, s3::Config s3cfg, std::uint64_t maxImagePixels)
    : db(std::move(db)),
      moderator(std::move(moderator)),
      now(std::move(now)),
      s3cfg(std::move(s3cfg)),
      maxImagePixels(maxImagePixels),
      displayKeyReads(displayKeyReadsOn(this->db)),
      heartbeatWrites(heartbeatWritesOn(this->db)) {}

const std::set<std::string, std::less<>> validFits{"fill", "fit", "blank"};
const std::set<std::string, std::less<>> validEmptySlotPolicies{"blank", "logo", "hold"};
const std::set<std::string, std::less<>> validTransitions{"cut", "fade"};
const std::map<std::string, bool, std::less<>> validRecurrences{
    {"none", true}, {"daily", true}, {"weekdays", true}, {"weekly", true}, {"grid", false}};
const std::map<std::string, std::string, std::less<>> jobActionCapabilities{
    {"restart_app", "restartApp"},
    {"restart_device", "restartDevice"},
    {"shutdown", "shutdown"},
    {"sync_catalog", "syncCatalog"},
};
const std::regex hexColorPattern("#[0-9A-Fa-f]{6}");
const std::regex checksumPattern("sha256:[0-9a-f]{64}");

bool acceptedRecurrence(std::string_view r) {
  auto it = validRecurrences.find(r);
  return it != validRecurrences.end() && it->second;
}

bool isHexColor(std::string_view s) { return std::regex_match(s.begin(), s.end(), hexColorPattern); }

bool isChecksum(std::string_view s) { return std::regex_match(s.begin(), s.end(), checksumPattern); }

moderation::Verdict ManualReview::Submit(std::string_view, const Media&) {
  return {"pending", "waiting for human review"};
}

moderation::Verdict RekognitionModerator::Submit(std::string_view orgID, const Media& m) {
  return rek_->Submit(orgID, m);
}

}  // namespace velora::domain
