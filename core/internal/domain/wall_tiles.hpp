#pragma once
// Records of the domain's wall tiles.

namespace velora::domain {}  // namespace velora::domain
