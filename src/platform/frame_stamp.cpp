/*
 * Writes a time into the top edge of a picture as 28 squares and reads it back. Writer and reader
 * each derive the square size from their own picture's width, so both must keep the same layout:
 * marker first, highest bit first.
 */
#include "platform/frame_stamp.h"

#include <algorithm>
#include <chrono>

namespace talvoro::frameStamp {

namespace {

// The clock wraps every 16,777,216 ms, about 4 hours 40 minutes.
constexpr std::uint32_t kMask = 0xFFFFFF;
constexpr int kBits = 24;
constexpr std::uint32_t kMarker = 0b1010;  // before the time: tells a stamp from a picture
constexpr int kMarkerBits = 4;
constexpr std::uint8_t kDark = 16;
constexpr std::uint8_t kLight = 235;

int blockSize(int width) {
    // At 1280 wide a square is 32 pixels and the 28 take 896; scaled to 640 they are 16 and 448,
    // still in proportion.
    return std::max(2, width / 40);
}

// `brightness(x, y)` of a pixel, 0 to 255.
template <typename Brightness>
std::optional<std::uint32_t> readWith(Brightness brightness, int width, int height) {
    const int block = blockSize(width);
    // Keeps each sample inside the picture: at 40 wide the squares would need 56 pixels.
    if ((kMarkerBits + kBits) * block > width || block > height) {
        return std::nullopt;
    }
    std::uint32_t bits = 0;
    for (int bit = 0; bit < kMarkerBits + kBits; ++bit) {
        // The centre is the part least blurred by scaling and compression into the neighbouring
        // squares.
        const int centre = brightness(bit * block + block / 2, block / 2);
        bits = (bits << 1) | (centre > (kDark + kLight) / 2 ? 1 : 0);
    }
    if ((bits >> kBits) != kMarker) {
        return std::nullopt;
    }
    return bits & kMask;
}

}  // namespace

std::uint32_t nowMs() {
    using namespace std::chrono;
    return static_cast<std::uint32_t>(
               duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count()) &
           kMask;
}

void write(std::uint8_t* luma, int stride, int width, int height, std::uint32_t stamp) {
    const int block = blockSize(width);
    // Masked so that a larger stamp cannot spill into the marker.
    const std::uint32_t bits = (kMarker << kBits) | (stamp & kMask);
    for (int bit = 0; bit < kMarkerBits + kBits; ++bit) {
        const bool set = (bits >> (kMarkerBits + kBits - 1 - bit)) & 1;
        for (int y = 0; y < std::min(block, height); ++y) {
            std::fill_n(luma + y * stride + bit * block, block, set ? kLight : kDark);
        }
    }
}

std::optional<std::uint32_t> read(const std::uint8_t* luma, int stride, int width, int height) {
    return readWith([&](int x, int y) { return int{luma[y * stride + x]}; }, width, height);
}

std::optional<std::uint32_t> read(const QImage& picture) {
    return readWith([&](int x, int y) { return qGray(picture.pixel(x, y)); }, picture.width(),
                    picture.height());
}

std::uint32_t ageMs(std::uint32_t stamp) {
    return ageMs(stamp, nowMs());
}

std::uint32_t ageMs(std::uint32_t stamp, std::uint32_t now) {
    // Unsigned subtraction carries across the wrap: from 16,777,000 to 200 is 416 ms. A stamp 1 ms
    // ahead of `now` gives 16,777,215, not a negative age.
    return (now - stamp) & kMask;
}

}  // namespace talvoro::frameStamp
