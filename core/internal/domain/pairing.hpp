#pragma once
// Records of the domain's display pairing.

namespace velora::domain {}  // namespace velora::domain
