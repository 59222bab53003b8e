#pragma once
// The judges of new media items.
#include <memory>
#include <string_view>

#include "domain/media.hpp"
#include "moderation/moderation.hpp"

namespace velora::domain {

// Judges a new media item. Implementations never see the row stored first.
class Moderator {
 public:
  virtual ~Moderator() = default;
  // The status ("pending", "approved" or "blocked") and note for the item
  // about to be stored (ID, OrgID and CreatedAt already set). Throws to stop
  // the item from being stored.
  virtual moderation::Verdict Submit(std::string_view orgID, const Media& m) = 0;
};

// Every item waits for a person: "pending", "waiting for human review".
class ManualReview final : public Moderator {
 public:
  moderation::Verdict Submit(std::string_view orgID, const Media& m) override;
};

// The automatic moderator behind the Moderator interface.
class RekognitionModerator final : public Moderator {
 public:
  explicit RekognitionModerator(std::shared_ptr<moderation::Rekognition> r) : rek_(std::move(r)) {}
  moderation::Verdict Submit(std::string_view orgID, const Media& m) override;

 private:
  std::shared_ptr<moderation::Rekognition> rek_;
};

}  // namespace velora::domain
