#pragma once
// The program store: an organisation's programs with their scenes and
// placements in the program, scene and placement tables. The records are in
// program_doc.hpp.
#include "domain/program_doc.hpp"

namespace velora::domain {}  // namespace velora::domain
