// Builds and validates the virtual scanner's firmware image.
#include "virtual_scanner/firmware_image.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace vscan::firmware {

namespace {

constexpr std::size_t kPayloadSize = 4000;  // image of 4012 bytes, sent as 4032

void putLe32(std::uint8_t* at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint32_t getLe32(const std::uint8_t* at) {
    return static_cast<std::uint32_t>(at[0]) | static_cast<std::uint32_t>(at[1]) << 8 |
           static_cast<std::uint32_t>(at[2]) << 16 | static_cast<std::uint32_t>(at[3]) << 24;
}

}  // namespace

std::uint32_t fnv1a32(const std::uint8_t* data, std::size_t length) {
    std::uint32_t hash = 0x811c9dc5u;
    for (std::size_t i = 0; i < length; ++i) {
        hash ^= data[i];
        hash *= 0x01000193u;
    }
    return hash;
}

std::vector<std::uint8_t> buildImage() { return buildImage(kHeaderSize + kPayloadSize); }

std::vector<std::uint8_t> buildImage(std::size_t totalLength) {
    if (totalLength <= kHeaderSize) return {};
    std::vector<std::uint8_t> payload(totalLength - kHeaderSize);
    constexpr std::string_view kBanner = "RMspi virtual scanner firmware 1.0";
    std::memcpy(payload.data(), kBanner.data(), std::min(kBanner.size(), payload.size()));
    // The rest is filler from a fixed linear congruential sequence, so that the image has
    // no long runs and a corrupted byte anywhere changes the hash.
    std::uint32_t state = 0x12345678u;
    for (std::size_t i = kBanner.size() + 1; i < payload.size(); ++i) {
        state = state * 1664525u + 1013904223u;
        payload[i] = static_cast<std::uint8_t>(state >> 24);
    }
    std::vector<std::uint8_t> image(kHeaderSize + payload.size());
    std::memcpy(image.data(), kMagic, 4);
    putLe32(image.data() + 4, static_cast<std::uint32_t>(payload.size()));
    putLe32(image.data() + 8, fnv1a32(payload.data(), payload.size()));
    std::memcpy(image.data() + kHeaderSize, payload.data(), payload.size());
    return image;
}

bool validateImage(const std::uint8_t* data, std::size_t length) {
    if (data == nullptr || length < kHeaderSize) return false;
    if (std::memcmp(data, kMagic, 4) != 0) return false;
    const std::uint64_t payload = getLe32(data + 4);
    if (payload == 0) return false;
    const std::uint64_t declared = kHeaderSize + payload;
    if (declared > length) return false;
    if (length - declared >= 64) return false;  // more than the rounding to 64 bytes
    return fnv1a32(data + kHeaderSize, static_cast<std::size_t>(payload)) == getLe32(data + 8);
}

}  // namespace vscan::firmware
