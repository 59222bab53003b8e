#pragma once
// The media cache: files named by checksum in the cache directory, served
// on the LAN and downloaded once from the origin link that CORE gave.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>

#include "halvo/common.hpp"

namespace velora::http {
class Request;
}  // namespace velora::http
namespace velora::tasks {
class TaskGroup;
}  // namespace velora::tasks

namespace velora::halvo {

class CoreLink;

class MediaCache {
 public:
  MediaCache(const Settings& settings, CoreLink& link, tasks::TaskGroup& tasks);

  // GET /halvo-media/{name}: the cached file, or the one download of it from
  // a source CORE gave for it.
  void serve(http::ResponseWriter& w, http::Request& r, const std::string& name);

  // Rewrites the file links of a decoded manifest into local media links
  // and learns each origin link for its checksum.
  void rewriteFileURLs(json::Value& manifest);
  // Records that CORE gave this origin link (and size, 0 unknown) for the checksum.
  void learnSource(std::string_view checksum, std::string_view url, std::int64_t bytes);
  // Learns the origin links carried inside local media links of a manifest.
  void learnFromLocalLinks(std::string_view manifest);

  // The file of the checksum in the cache, fetched from url when missing;
  // "" on success, else the error's text.
  std::string ensureCached(const std::string& checksum, const std::string& url);
  // Joins or starts the one download of the name; waits for it, or, given
  // the screen's request, until that screen leaves (the download runs on
  // for the others). Empty: success; else the error's text.
  std::string fetchOnce(const std::string& name, const std::string& url, http::Request* requester = nullptr);
  // Whether the cache holds the file of this checksum.
  bool cached(std::string_view checksum) const;
  // Whether a download of the cache file name runs now.
  bool downloading(const std::string& name);
  // Removes the ".part" files a download left behind (at start).
  void sweepPartFiles();
  // Waits for the downloads started so far (tests).
  void waitDownloads();

  // ---- the byte budget ----
  // The cache file names that cached manifests, catalogs and wall tiles
  // name now: they are never removed to make room. Set once while the box
  // is wired; without it nothing is removed.
  void setNamedFiles(std::function<std::set<std::string>()> named) { named_ = std::move(named); }
  // Adds the cache file names of the local media links in a text.
  static void namesInText(std::string_view text, std::set<std::string>& out);
  // Room for total bytes of the cache file name (whose ".part" file may
  // already hold some): files no cached manifest names go, oldest use
  // first; "" when it fits, else why not. The room stays counted for the
  // name until release.
  std::string reserve(const std::string& name, std::int64_t total);
  void release(const std::string& name);
  // The bytes the cache folder holds now.
  std::int64_t folderBytes() const;

 private:
  struct Source {
    std::set<std::string> urls;
    std::int64_t bytes = 0;
  };
  struct Fetch {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::string err;  // empty: success
  };
  std::optional<Source> sourceFor(const std::string& name);
  // One download into "<name>.part", checked and renamed into place.
  std::string download(const std::string& name, const std::string& url, std::stop_token stop);
  // The size CORE gave for the cache file name; 0 when unknown.
  std::int64_t knownSize(const std::string& name);

  const Settings& settings_;
  CoreLink& link_;
  tasks::TaskGroup& tasks_;
  std::mutex sourcesMu_;
  std::map<std::string, Source> sources_;  // cache file name (lower case)
  std::mutex fetchMu_;
  std::map<std::string, std::shared_ptr<Fetch>> fetching_;
  WaitGroup downloads_;

  struct Failure {
    std::string err;
    Clock::time_point at, until;
    Duration delay{0};
  };
  // The failure that holds back a new download of the name from url; ""
  // when none.
  std::string backedOff(const std::string& name, const std::string& url);
  void noteOutcome(const std::string& name, const std::string& url, const std::string& err);
  void noteUse(const std::string& name);

  std::function<std::set<std::string>()> named_;
  std::mutex budgetMu_;  // one reservation at a time; held across its folder walk
  std::map<std::string, std::int64_t> reserved_;   // name: bytes held for its download
  std::mutex useMu_;
  std::map<std::string, Clock::time_point> lastUse_;  // served or stored since start
  std::map<std::string, Failure> failures_;           // name "\n" url; under useMu_
};

}  // namespace velora::halvo
