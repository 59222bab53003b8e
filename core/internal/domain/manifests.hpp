#pragma once
// Records of the domain's resolution and manifests.

namespace velora::domain {}  // namespace velora::domain
