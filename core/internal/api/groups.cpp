// The handler groups of the API, each built once from the server's members
// that its handlers use.
#include <memory>
#include <type_traits>
#include <vector>

#include "api/accounts/accounts.hpp"
#include "api/accounts/locations.hpp"
#include "api/accounts/notices.hpp"
#include "api/accounts/orgs.hpp"
#include "api/accounts/platform.hpp"
#include "api/server.hpp"
#include "api/v1/assignments.hpp"
#include "api/v1/claims.hpp"
#include "api/v1/console_nodes.hpp"
#include "api/v1/content.hpp"
#include "api/v1/direct_uploads.hpp"
#include "api/v1/groups.hpp"
#include "api/v1/node_manifest.hpp"
#include "api/v1/node_protocol.hpp"
#include "api/v1/playlists.hpp"
#include "api/v1/screens.hpp"
#include "api/v2/control_streams.hpp"
#include "api/v2/displays.hpp"
#include "api/v2/jobs.hpp"
#include "api/v2/kiosk.hpp"
#include "api/v2/pairing.hpp"
#include "api/v2/programs.hpp"
#include "api/v2/relay_boxes.hpp"
#include "api/v2/schedules.hpp"
#include "api/v2/settings.hpp"
#include "api/v2/sites.hpp"
#include "domain/service.hpp"

namespace velora::api {

// Builds the handler groups in a fixed order, version 2 first, then the version-1 console, then
// the accounts, and gives the caller sole ownership of them. Each group gets what it needs through
// its constructor: server members such as store_, hub_ and clock_, and for version 2 also areas of
// the domain service. guards() makes a new Guards value for each group that takes one, from the
// store, domain service and clock held at that moment, so those members must be set before this
// runs. Without a domain service the list keeps the same groups in the same order; just the areas
// are blank.
std::vector<std::unique_ptr<HandlerGroup>> Server::makeGroups() {
  std::vector<std::unique_ptr<HandlerGroup>> out;
  // The version-2 groups take the domain's areas they call; over the file
  // store there is no domain service and they get none.
  using D = domain::Service;
  // pick is a pointer to a member function of domain::Service. The decltype below works out the
  // type of the call without making it, so it does no harm there that domain_ may be null.
  auto area = [&](auto pick) {
    using Area = std::remove_cvref_t<decltype((domain_.get()->*pick)())>;
    // The null test has to come before the call through the pointer. Both branches have the type
    // Area, so area(&D::displays) gives the same type with or without a service, and an area's
    // type must be default constructible.
    return domain_ ? (domain_.get()->*pick)() : Area{};
  };
  out.push_back(std::make_unique<v2::Settings>(area(&D::settings)));
  out.push_back(std::make_unique<v2::Sites>(area(&D::sites), area(&D::displays), area(&D::relayBoxes), hub_));
  out.push_back(std::make_unique<v2::Programs>(area(&D::programs), area(&D::schedules), area(&D::displays),
                                               area(&D::relayBoxes), cfg_, http_, hub_));
  out.push_back(std::make_unique<v2::Schedules>(area(&D::schedules), area(&D::sites), area(&D::manifests),
                                                area(&D::displays), area(&D::relayBoxes), hub_, clock_));
  out.push_back(std::make_unique<v2::Displays>(area(&D::displays), area(&D::manifests), area(&D::heartbeats),
                                               area(&D::jobs), cfg_, clock_, guards()));
  out.push_back(std::make_unique<v2::Streams>(area(&D::jobs), hub_, domainStreamPing_));
  out.push_back(std::make_unique<v2::Jobs>(area(&D::jobs), area(&D::relayBoxes), store_, hub_,
                                           domainStreamPing_, guards()));
  out.push_back(std::make_unique<v2::Kiosk>(area(&D::kiosks), area(&D::displays), area(&D::relayBoxes), hub_));
  out.push_back(std::make_unique<v2::Pairing>(area(&D::pairings), area(&D::displays), area(&D::relayBoxes), hub_,
                                              limiters_.pairingClaim, limiters_.pairingStart));
  out.push_back(std::make_unique<v2::RelayBoxes>(area(&D::sites), area(&D::programs), area(&D::displays),
                                                 area(&D::wallTiles), area(&D::manifests), area(&D::heartbeats),
                                                 area(&D::kiosks), area(&D::relayBoxes), cfg_, guards(),
                                                 clock_));
  // The version-1 console.
  out.push_back(std::make_unique<v1::Console>(store_, hub_, clock_));
  out.push_back(std::make_unique<v1::Content>(store_, cfg_, moderator_, clock_));
  out.push_back(std::make_unique<v1::DirectUploads>(store_, cfg_, http_, moderator_, clock_));
  out.push_back(std::make_unique<v1::ScreenGroups>(store_, hub_, clock_));
  out.push_back(std::make_unique<v1::Assignments>(store_, hub_, clock_));
  out.push_back(std::make_unique<v1::Playlists>(store_, hub_, clock_));
  out.push_back(std::make_unique<v1::OrgScreens>(store_));
  out.push_back(std::make_unique<v1::Claims>(store_, guards(), clock_));
  // The builder is shared as const, so its holders can call just its const methods. This local
  // handle ends with the function, so whoever uses the builder later needs a share of its own. It
  // gets the same UploadDir as the node protocol group below, which keeps the two on one
  // directory.
  auto manifests =
      std::make_shared<const v1::ManifestBuilder>(store_, clock_, tiles_, cfg_.UploadDir, http_, nodeManifests_);
  out.push_back(std::make_unique<v1::NodeProtocol>(store_, hub_, clock_, guards(), manifests, cfg_.UploadDir,
                                                   nodeStreamPing_));
  // The accounts, organisations and platform administration.
  const accounts::Notices notices(store_, cfg_, mailer_, clock_);
  // The gates bundle the registration, login and forgot limiters with hashGate_ in that order.
  // notices is a local that the next groups are given too; it ends when this function returns, so
  // a group that keeps it must hold a copy and not a reference.
  out.push_back(std::make_unique<accounts::Accounts>(
      store_, accounts::AccountGates{limiters_.registration, limiters_.login, limiters_.forgot, hashGate_}, notices,
      clock_));
  out.push_back(std::make_unique<accounts::Organisations>(store_, notices, clock_));
  out.push_back(std::make_unique<accounts::Platform>(store_, notices, clock_));
  out.push_back(std::make_unique<accounts::Locations>(store_, clock_));
  return out;
}

}  // namespace velora::api
