/*
 * Turns an uploaded image into a moderation verdict by asking Rekognition for labels on the object
 * in the bucket. submit runs the chain: objectKey maps the public URL to a bucket key, detect
 * signs and sends the request and decodes the labels, and Classify reduces them to blocked,
 * pending or approved. Errors in detect travel up as exceptions to submit, which answers pending,
 * so they leave the image to human review.
 */
#include "moderation/moderation.hpp"

#include <array>
#include <stdexcept>

#include <fmt/format.h>

#include "json/json.hpp"
#include "json/record.hpp"

namespace velora::moderation {

namespace {

constexpr std::array<std::string_view, 5> blockingCategories = {
    "Explicit Nudity", "Violence", "Visually Disturbing", "Hate Symbols", "Drugs & Tobacco"};

bool blocking(std::string_view s) {
  for (auto c : blockingCategories)
    if (s == c) return true;
  return false;
}

constexpr std::size_t maxAnswer = 1 << 20;

}  // namespace

// A missing ParentName leaves the member empty and fields not named here are skipped; a Confidence
// of the wrong type throws, which detect turns into its own error.
VELORA_JSON_READER(label, field("Name", &R::Name), field("ParentName", &R::ParentName),
                   field("Confidence", &R::Confidence))

Verdict Classify(const std::vector<label>& labels) {
  std::vector<std::string> flagged;
  for (const auto& l : labels) {
    // A label without a parent is its own category.
    const std::string& category = l.ParentName.empty() ? l.Name : l.ParentName;
    bool severe = blocking(category) || blocking(l.Name);
    // A severe label below 80 falls through to the flagging test: Violence at 79.9 gives pending,
    // with 80% in the note, since the note rounds and the comparison does not.
    if (severe && l.Confidence >= 80) {
      return {"blocked", fmt::format("automatic check: {} ({:.0f}%)", l.Name, l.Confidence)};
    }
    if (l.Confidence >= 50) flagged.push_back(fmt::format("{} ({:.0f}%)", l.Name, l.Confidence));
  }
  if (flagged.empty()) return {"approved", "automatic check: no concerns"};
  return {"pending", "automatic check flagged for review: " + fmt::format("{}", fmt::join(flagged, ", "))};
}

Rekognition::Rekognition(Config c, std::shared_ptr<httpclient::Client> cl, std::function<timeutil::Instant()> n)
    : cfg(std::move(c)), client(std::move(cl)), now(std::move(n)) {
  if (!client) throw std::invalid_argument("moderation: no HTTP client");
  if (!now) now = [] { return timeutil::Instant::now(); };
}

std::shared_ptr<Rekognition> NewRekognition(Config cfg) {
  httpclient::Options opts;
  opts.timeout = requestTimeout;
  return std::make_shared<Rekognition>(std::move(cfg), std::make_shared<httpclient::Client>(opts),
                                       [] { return timeutil::Instant::now(); });
}

std::string Rekognition::endpoint() const {
  if (!cfg.Endpoint.empty()) return cfg.Endpoint;
  return "https://rekognition." + cfg.Region + ".amazonaws.com/";
}

std::optional<std::string> Rekognition::objectKey(std::string_view fileURL) const {
  if (cfg.PublicBase.empty()) return std::nullopt;
  std::string prefix = cfg.PublicBase;
  if (prefix.back() == '/') prefix.pop_back();
  prefix += '/';
  // substr clamps to a shorter URL, which then compares unequal instead of throwing. The slash
  // that ends the prefix keeps a base of .../media from matching .../mediaX/pic.png.
  if (fileURL.substr(0, prefix.size()) != prefix) return std::nullopt;
  return std::string(fileURL.substr(prefix.size()));
}

std::vector<label> Rekognition::detect(const std::string& key) const {
  json::Value body = json::Value::object();
  body["Image"]["S3Object"]["Bucket"] = cfg.Bucket;
  body["Image"]["S3Object"]["Name"] = key;
  // Same floor as the flagging threshold in Classify; lowering only that one would change nothing,
  // as the service leaves out weaker labels.
  body["MinConfidence"] = 50;

  httpclient::Request req;
  req.method = "POST";
  req.url = endpoint();
  req.body = json::encode(body);
  req.headers.set("Content-Type", "application/x-amz-json-1.1");
  req.headers.set("X-Amz-Target", "RekognitionService.DetectModerationLabels");

  httpclient::Response resp;
  try {
    // Signed last, since the signature covers the body and headers set above.
    awssig::SignV4(req, req.body, cfg.Region, "rekognition", cfg.Credentials, now());
    httpclient::CallOptions call;
    call.maxBody = maxAnswer;
    resp = client->send(req, call);
  } catch (const httpclient::Error& e) {
    throw std::runtime_error(fmt::format("rekognition: {}", e.what()));
  }
  if (resp.status != 200) throw std::runtime_error(fmt::format("rekognition: status {}", resp.status));
  try {
    json::Value answer = json::parseBody(resp.body);
    std::vector<label> labels;
    if (answer.is_null()) return labels;
    json::read(answer, "ModerationLabels", labels);
    return labels;
  } catch (const std::exception& e) {
    throw std::runtime_error(fmt::format("rekognition: decode answer: {}", e.what()));
  }
}

Verdict Rekognition::submit(std::string_view type, std::string_view fileURL) const {
  if (type != "image") return {"pending", "video waits for human review (automatic video check not enabled)"};
  auto key = objectKey(fileURL);
  if (!key) return {"pending", "file is not in the moderated bucket; waiting for human review"};
  try {
    return Classify(detect(*key));
  } catch (...) {
    return {"pending", "automatic check unavailable; waiting for human review"};
  }
}

}  // namespace velora::moderation
