#pragma once
// Version-2 programs of a zone and the organisation's media library.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "api/route.hpp"

namespace velora::domain {
class DisplayKeys;
class ProgramsMedia;
class RelayBoxes;
class ScheduleBook;
}  // namespace velora::domain

namespace velora::config {
struct Config;
}  // namespace velora::config

namespace velora::httpclient {
class Client;
}  // namespace velora::httpclient

namespace velora::hub {
class Hub;
}  // namespace velora::hub

namespace velora::api::v2 {

class Programs : public HandlerGroup {
 public:
  // cfg: the server's settings, read at each call for the object storage a
  // new media item must lie in; http: the client that reads it; hub: where
  // a change to a zone's kiosk menu is announced to the zone's boxes.
  Programs(std::shared_ptr<domain::ProgramsMedia> programs, std::shared_ptr<domain::ScheduleBook> schedules,
           std::shared_ptr<domain::DisplayKeys> displays, std::shared_ptr<domain::RelayBoxes> relayBoxes,
           const config::Config& cfg, std::shared_ptr<httpclient::Client> http, std::shared_ptr<hub::Hub> hub)
      : programs_(std::move(programs)),
        schedules_(std::move(schedules)),
        displays_(std::move(displays)),
        relayBoxes_(std::move(relayBoxes)),
        cfg_(cfg),
        http_(std::move(http)),
        hub_(std::move(hub)) {}
  std::vector<Route> routes() override;

 private:
  // Programs of a zone: list, create, read, save, delete, publish, confirm
  // the layout review, copy to a zone of the same layout, and the zones the
  // program may go to.
  void listPrograms(http::ResponseWriter& w, http::Request& r, const Caller& c);
  void createProgram(http::ResponseWriter& w, http::Request& r, const Caller& c);
  void getProgram(http::ResponseWriter& w, http::Request& r, const Caller& c);
  void putProgram(http::ResponseWriter& w, http::Request& r, const Caller& c);
  void deleteProgram(http::ResponseWriter& w, http::Request& r, const Caller& c);
  void publishProgram(http::ResponseWriter& w, http::Request& r, const Caller& c);
  void confirmReview(http::ResponseWriter& w, http::Request& r, const Caller& c);
  void copyProgram(http::ResponseWriter& w, http::Request& r, const Caller& c);
  void programZones(http::ResponseWriter& w, http::Request& r, const Caller& c);

  // The organisation's media library.
  void listMedia(http::ResponseWriter& w, http::Request& r, const Caller& c);
  void createMedia(http::ResponseWriter& w, http::Request& r, const Caller& c);
  void getMedia(http::ResponseWriter& w, http::Request& r, const Caller& c);
  void reviewMedia(http::ResponseWriter& w, http::Request& r, const Caller& c);

  // Whether a declared media upload lies in object storage; on success sets
  // mime to the detected MIME type, otherwise the refusal has been written.
  bool verifyMedia(http::ResponseWriter& w, const std::string& fileURL, const std::string& checksum,
                   std::int64_t bytes, const std::string& type, std::string& mime) const;

  std::shared_ptr<domain::ProgramsMedia> programs_;
  std::shared_ptr<domain::ScheduleBook> schedules_;
  std::shared_ptr<domain::DisplayKeys> displays_;
  std::shared_ptr<domain::RelayBoxes> relayBoxes_;
  const config::Config& cfg_;
  std::shared_ptr<httpclient::Client> http_;
  std::shared_ptr<hub::Hub> hub_;
};

}  // namespace velora::api::v2
