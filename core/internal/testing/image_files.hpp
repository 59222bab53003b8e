#pragma once
// Image files for tests of the pixel budget, made without holding their
// pixels: a real PNG of any size whose pixels are all transparent (it
// compresses about 1000 to 1), and JPEG files that hold only a header.
#include <cstddef>
#include <cstdint>
#include <string>

namespace velora::testing {

// A complete, valid PNG of width x height RGBA pixels, every one (0,0,0,0).
// 12000 x 12000 is about 560 KB.
std::string transparentPNG(std::uint32_t width, std::uint32_t height);

// The start of a JPEG: SOI, a JFIF segment, metadataBytes of APP1 metadata
// (in segments of at most 65533 bytes), then a baseline (or progressive)
// frame header declaring width x height with three components, and nothing
// after it: its size is readable, its pixels are not.
std::string jpegHeader(std::uint16_t width, std::uint16_t height, std::size_t metadataBytes = 0,
                       bool progressive = false);

}  // namespace velora::testing
