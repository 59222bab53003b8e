#pragma once
// Records of the domain's operator jobs and fleet view.

namespace velora::domain {}  // namespace velora::domain
