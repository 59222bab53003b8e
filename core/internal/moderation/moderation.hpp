#pragma once
// Automatic judging of uploaded images with Amazon Rekognition's
// DetectModerationLabels, run on the object in the media bucket.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "awssig/awssig.hpp"
#include "httpclient/httpclient.hpp"
#include "timeutil/timeutil.hpp"

namespace velora::moderation {

struct Config {
  std::string Region;      // of the service and of the signature scope
  std::string Bucket;      // the bucket that holds the media
  std::string PublicBase;  // base of the bucket's public file URLs; empty disables the check
  awssig::Credentials Credentials;
  std::string Endpoint;    // empty: https://rekognition.<Region>.amazonaws.com/
};

// One moderation label of the service's answer.
struct label {
  std::string Name;
  std::string ParentName;  // may be empty
  double Confidence = 0;   // percent
};
void from_json(const nlohmann::ordered_json& j, label& l);

// A moderation status ("pending", "approved" or "blocked") and its note.
struct Verdict {
  std::string status;
  std::string note;
};

// The labels, in the order received, turned into a status and note.
Verdict Classify(const std::vector<label>& labels);

// Time-out of every call to the service.
inline constexpr std::chrono::milliseconds requestTimeout{20000};

// The automatic moderator. Stateless besides its configuration and client:
// one object serves every request of the process at once.
class Rekognition {
 public:
  // client answers within its own time-out (NewRekognition gives 20 s);
  // now is the signing clock.
  Rekognition(Config cfg, std::shared_ptr<httpclient::Client> client, std::function<timeutil::Instant()> now);

  // The moderator operation for any media record with Type and FileURL
  // members (the organisation is not used). Never fails: every failure is
  // "pending" with a note that says why.
  template <class Media>
  Verdict Submit(std::string_view orgID, const Media& m) const {
    return submit(m.Type, m.FileURL);
  }
  Verdict submit(std::string_view type, std::string_view fileURL) const;

  // The object key of a file URL under the public base, or nothing.
  std::optional<std::string> objectKey(std::string_view fileURL) const;
  // The labels the service finds on the object. Throws std::runtime_error
  // ("rekognition: ...") on any failure.
  std::vector<label> detect(const std::string& key) const;
  std::string endpoint() const;

 private:
  Config cfg;
  std::shared_ptr<httpclient::Client> client;
  std::function<timeutil::Instant()> now;
};

// A Rekognition with a 20-second client and the current time as clock.
std::shared_ptr<Rekognition> NewRekognition(Config cfg);

}  // namespace velora::moderation
