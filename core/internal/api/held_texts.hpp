#pragma once
// The answer texts of the manifests that are answered from memory: each
// screen's text is built once for the row and manifest memory holds, and
// kept while they are the ones held.
#include <cstddef>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "http/http.hpp"
#include "json/json.hpp"

namespace velora::api {

// A kept answer text cut around the one place of its per-answer member:
// made from the answer encoded with mark as that member's value. Not held
// when the mark shows in the text other than exactly once (the answer then
// has to be encoded whole each time).
class SplicedText {
 public:
  SplicedText() = default;
  SplicedText(const std::string& text, std::string_view mark) {
    const std::string encoded = json::encode(json::Value(std::string(mark)));
    const auto at = text.find(encoded);
    if (at == std::string::npos || text.find(encoded, at + 1) != std::string::npos) return;
    head_ = text.substr(0, at);
    tail_ = text.substr(at + encoded.size());
    tail_ += '\n';
    held_ = true;
  }
  bool held() const { return held_; }
  // Writes 200 with the kept text and value (encoded JSON) in the member's
  // place.
  void write(http::ResponseWriter& w, const std::string& value) const {
    std::string body;
    body.reserve(head_.size() + value.size() + tail_.size());
    body += head_;
    body += value;
    body += tail_;
    w.header().set("Content-Type", "application/json");
    w.writeHeader(200);
    w.write(body);
  }

 private:
  std::string head_, tail_;
  bool held_ = false;
};

template <class Row, class Manifest, class Text>
class HeldTexts {
 public:
  // The text kept for id while row and manifest are the ones it was built
  // from, else build()'s (a std::shared_ptr<const Text>), kept in its place.
  template <class Build>
  std::shared_ptr<const Text> textFor(const std::string& id, const std::shared_ptr<const Row>& row,
                                      const std::shared_ptr<const Manifest>& manifest, Build build) {
    {
      std::shared_lock lock(mu_);
      auto it = kept_.find(id);
      if (it != kept_.end() && it->second.row == row && it->second.manifest == manifest) return it->second.text;
    }
    Kept k{row, manifest, build()};
    auto text = k.text;
    std::unique_lock lock(mu_);
    if (kept_.size() >= kCapacity) kept_.clear();
    kept_.insert_or_assign(id, std::move(k));
    return text;
  }

 private:
  static constexpr std::size_t kCapacity = 200000;
  struct Kept {
    // Held here, so that neither is freed and its place taken by another
    // while the text built from them is kept.
    std::shared_ptr<const Row> row;
    std::shared_ptr<const Manifest> manifest;
    std::shared_ptr<const Text> text;
  };
  std::shared_mutex mu_;
  std::unordered_map<std::string, Kept> kept_;
};

}  // namespace velora::api
