#pragma once
// Records of the domain's program store.

namespace velora::domain {}  // namespace velora::domain
