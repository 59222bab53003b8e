#pragma once
// Records of the domain's displays and display keys.

namespace velora::domain {}  // namespace velora::domain
