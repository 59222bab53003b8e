#pragma once
// Records of the domain's heartbeats and zone status.

namespace velora::domain {}  // namespace velora::domain
