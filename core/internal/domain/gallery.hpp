#pragma once
// Records of the domain's zone gallery settings.

namespace velora::domain {}  // namespace velora::domain
