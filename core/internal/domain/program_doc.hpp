#pragma once
// Records of the domain's program documents.

namespace velora::domain {}  // namespace velora::domain
