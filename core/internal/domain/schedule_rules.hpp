#pragma once
// Records of the domain's schedule rules and expansion.

namespace velora::domain {}  // namespace velora::domain
