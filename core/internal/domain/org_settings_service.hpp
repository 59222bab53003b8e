#pragma once
// An organisation's settings: its label profile and overrides, the debug
// overlay and the default cover image.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "domain/org_settings.hpp"

namespace velora::pg {
class Pool;
class Tx;
class Param;
template <class Value>
class BatchedReads;
}  // namespace velora::pg

namespace velora::domain {

class ProgramsMedia;

class OrgSettings {
 public:
  // Every operation works on `db`; a cover image is checked in `programs`.
  OrgSettings(std::shared_ptr<pg::Pool> db, std::shared_ptr<ProgramsMedia> programs)
      : db(std::move(db)), programs(std::move(programs)) {}

  // ---- organisation settings and labels ----
  // (Inside OrgSettings the name Labels is the operation; the map type is domain::Labels.)

  // The organisation's profile ("generic" until one is chosen) with its
  // overrides merged in; NotFound for an unknown organisation.
  Profile Labels(std::string_view orgID);
  // Replaces the overrides entirely (words stored as given; an empty word keeps
  // the profile's). Only the four terms, words of at most 40 bytes.
  void SetLabelOverrides(std::string_view orgID, const domain::Labels& overrides);
  // Chooses the organisation's label profile; empty goes back to "generic".
  // An unknown profile is a ValidationError.
  void SetLabelProfile(std::string_view orgID, std::string_view profileID);
  bool ShowDebugOverlay(std::string_view orgID);
  void SetShowDebugOverlay(std::string_view orgID, bool show);
  // Empty when none is set.
  std::string DefaultCoverMediaID(std::string_view orgID);
  // An approved media item of the organisation, or empty to clear.
  void SetDefaultCoverMediaID(std::string_view orgID, std::string_view mediaID);

 private:
  // Runs `sql` with the organisation ID as $1 and `args` as $2...; NotFound
  // when no row changed.
  void updateOrg(std::string_view orgID, std::string_view sql, std::vector<pg::Param> args);

  std::shared_ptr<pg::Pool> db;
  std::shared_ptr<ProgramsMedia> programs;
};

}  // namespace velora::domain
