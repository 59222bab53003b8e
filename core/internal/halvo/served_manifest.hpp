#pragma once
// A manifest body kept ready to serve: the place of its "serverTime" value
// is found once, when it is stored, so that a hit is a lookup and a splice.
#include <cstddef>
#include <optional>
#include <string>

#include "halvo/common.hpp"

namespace velora::halvo {

class ServedManifest {
 public:
  ServedManifest() = default;
  explicit ServedManifest(std::string body);

  // The body with its "serverTime" set to now, as freshenServerTime gives it.
  std::string at(Clock::time_point now) const;
  // The "zoneId" when it is a non-empty text; the "slotNo" (a number, cut
  // to an integer) alongside it.
  const std::optional<std::string>& zone() const { return zone_; }
  const std::optional<int>& slot() const { return slot_; }
  // The text kept (in the spliced form without its time): what it names.
  const std::string& text() const { return text_; }

 private:
  enum class Form {
    AsIs,       // served as stored (no object, or no "serverTime")
    Spliced,    // text_ is the sorted form without the time value, cut_ its place
    Freshened,  // the time's place is not one spot: freshened per answer
  };
  Form form_ = Form::AsIs;
  std::string text_;
  std::size_t cut_ = 0;
  std::optional<std::string> zone_;
  std::optional<int> slot_;
};

}  // namespace velora::halvo
