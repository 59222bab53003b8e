#pragma once
// Records of the domain's relay-box pairing and devices.

namespace velora::domain {}  // namespace velora::domain
