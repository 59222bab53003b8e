#pragma once
// The encoder's text given out in pieces (for answers too large to hold
// whole beside the value they are encoded from).
#include <cstddef>
#include <functional>
#include <string>

#include "json/json.hpp"

namespace velora::json {

// encodeTo in pieces: whenever out holds at least piece bytes after a
// member or an element, flush is called with it and must empty it; what is
// left when this returns is the end of the text. The pieces together are
// encode(v), byte for byte.
void encodeInPieces(std::string& out, const Value& v, std::size_t piece, const std::function<void(std::string&)>& flush);

}  // namespace velora::json
