#include "halvo/served_manifest.hpp"

namespace velora::halvo {

namespace {
// Stands for the time while the sorted form is encoded; the one place it
// shows in the text is where each answer's time goes.
constexpr std::string_view kMark = "\x01halvo-server-time\x01";
}  // namespace

ServedManifest::ServedManifest(std::string body) : text_(std::move(body)) {
  auto v = parseLastKnown(text_);
  if (!v) return;
  if (auto z = v->find("zoneId"); z != v->end() && z->is_string() && !z->get<std::string>().empty())
    zone_ = z->get<std::string>();
  if (auto s = v->find("slotNo"); s != v->end() && s->is_number()) {
    const double d = s->get<double>();
    if (d > -1e9 && d < 1e9) slot_ = static_cast<int>(d);
  }
  if (!v->contains("serverTime")) return;
  (*v)["serverTime"] = std::string(kMark);
  std::string sorted, mark;
  try {
    sorted = json::encode(json::Sorted(*v));
    mark = json::encode(json::Value(std::string(kMark)));
  } catch (...) {
    return;  // freshening would fail the same way and serve the body as it is
  }
  const auto at = sorted.find(mark);
  if (at == std::string::npos || sorted.find(mark, at + 1) != std::string::npos) {
    form_ = Form::Freshened;
    return;
  }
  text_ = sorted.substr(0, at) + sorted.substr(at + mark.size());
  cut_ = at;
  form_ = Form::Spliced;
}

std::string ServedManifest::at(Clock::time_point now) const {
  if (form_ == Form::AsIs) return text_;
  if (form_ == Form::Freshened) return freshenServerTime(text_, now);
  const std::string t = rfc3339Nano(now);
  std::string out;
  out.reserve(text_.size() + t.size() + 2);
  out.append(text_, 0, cut_);
  out += '"';
  out += t;
  out += '"';
  out.append(text_, cut_, std::string::npos);
  return out;
}

}  // namespace velora::halvo
