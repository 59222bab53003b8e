#pragma once
// Display logs: each display behind the box appends its log lines to a file
// of its own in "node-logs", which keeps the last hour (and a bounded size,
// with a bound on all files together); a technician with the box's log token
// downloads them all as one zip, written as each file is read.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "halvo/common.hpp"

namespace velora::http {
class Request;
}  // namespace velora::http

namespace velora::halvo {

class ManifestRoad;

class DisplayLogs {
 public:
  DisplayLogs(const Settings& settings, ManifestRoad& road);
  void serveUpload(http::ResponseWriter& w, http::Request& r, const std::string& displayID);
  void serveBundle(http::ResponseWriter& w, http::Request& r);
  std::string dir() const;

  // The display's log file: the one it got first, else a new name.
  static std::string resolvePath(const std::string& dir, const std::string& displayID, const std::string& label);
  static std::optional<Clock::time_point> lineTimestamp(std::string_view line);
  // Drops lines stamped more than an hour before now, then the oldest lines
  // beyond maxBytes; rewritten through a temporary file.
  static void trimFile(const std::string& path, Clock::time_point now, std::uint64_t maxBytes);

 private:
  // Removes the log files written longest ago, all but the one just
  // written, while all of them together hold more than the total bound.
  // Under mu_.
  void keepTotalBound(const std::string& dir, const std::string& written);
  // Raises the Refusal of a request without the bundle's token.
  void requireBundleToken(const http::Request& r) const;

  const Settings& settings_;
  ManifestRoad& road_;
  std::mutex mu_;  // the append and trim of every display's file
  std::atomic<bool> bundling_{false};  // one bundle is sent at a time
};

}  // namespace velora::halvo
