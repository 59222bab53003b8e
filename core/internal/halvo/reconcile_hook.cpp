// Call points of the relay's kiosk-override and wall-tile work: the upstream
// stream, the warmer and the readiness test call these; each does nothing
// until that work fills it in.
#include "halvo/halvo.hpp"

namespace velora::halvo {

void Relay::warmWallTiles(const std::string&) {}

}  // namespace velora::halvo
