#pragma once
// Records of the domain's organisation settings and labels.

namespace velora::domain {}  // namespace velora::domain
