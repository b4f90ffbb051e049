// The moving test pattern carries the time it was drawn, so that a watcher can tell how long
// a frame took from capture to display: a marker and 24 bits of wall-clock milliseconds as
// dark and light squares along the top edge, sized by the frame's width so that they
// survive the encoder's scaling.
#pragma once

#include <QImage>
#include <cstdint>
#include <optional>

namespace talvoro::frameStamp {

// Milliseconds of the wall clock, modulo 2^24 (the clock every process on the machine shares).
std::uint32_t nowMs();

// Draws `stamp` into a luma plane.
void write(std::uint8_t* luma, int stride, int width, int height, std::uint32_t stamp);

// Reads a stamp back; nothing when the frame carries none.
std::optional<std::uint32_t> read(const std::uint8_t* luma, int stride, int width, int height);
// The same from a frame as it is drawn (packed RGB), by the brightness of its pixels.
std::optional<std::uint32_t> read(const QImage& picture);

// Milliseconds since `stamp` was taken.
std::uint32_t ageMs(std::uint32_t stamp);
// Milliseconds from `stamp` to `now`, both of the 24-bit clock: counted across its wrap.
std::uint32_t ageMs(std::uint32_t stamp, std::uint32_t now);

}  // namespace talvoro::frameStamp
