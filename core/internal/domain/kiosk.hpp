#pragma once
// Records of the domain's kiosk.

namespace velora::domain {}  // namespace velora::domain
