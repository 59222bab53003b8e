#pragma once
// Records of the domain's sites and zones.

namespace velora::domain {}  // namespace velora::domain
