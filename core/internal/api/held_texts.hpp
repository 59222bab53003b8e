#pragma once
// The answer texts of the manifests that are answered from memory: each
// screen's text is built once for the row and manifest memory holds, and
// kept while they are the ones held.
#include <cstddef>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "http/http.hpp"

namespace velora::api {

// Writes 200 with the JSON text head + value + tail: a kept answer text
// with its one member that changes per answer (value, encoded) spliced in.
inline void writeSpliced(http::ResponseWriter& w, const std::string& head, const std::string& value,
                         const std::string& tail) {
  std::string body;
  body.reserve(head.size() + value.size() + tail.size());
  body += head;
  body += value;
  body += tail;
  w.header().set("Content-Type", "application/json");
  w.writeHeader(200);
  w.write(body);
}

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
