#include "api/client_address.hpp"

#include <string_view>

#include "text/text.hpp"

namespace velora::api {

std::string clientIP(const http::Request& r) {
  // With trusted proxies set the server has judged X-Forwarded-For already:
  // an entry a client wrote itself is not its address.
  if (r.proxiesJudged()) return r.clientAddress();
  std::string fwd = r.header("X-Forwarded-For");
  if (!fwd.empty()) {
    auto comma = fwd.find(',');
    std::string first = text::trimSpace(comma == std::string::npos ? std::string_view(fwd)
                                                                   : std::string_view(fwd).substr(0, comma));
    return first;
  }
  const std::string& addr = r.remoteAddr();
  if (!addr.empty() && addr.front() == '[') {
    auto close = addr.find("]:");
    if (close != std::string::npos && addr.find(':', close + 2) == std::string::npos) return addr.substr(1, close - 1);
    return addr;
  }
  auto colon = addr.find(':');
  if (colon != std::string::npos && addr.find(':', colon + 1) == std::string::npos) return addr.substr(0, colon);
  return addr;
}

}  // namespace velora::api
