#pragma once
// Records of the domain's schedule entries and occurrences.

namespace velora::domain {}  // namespace velora::domain
