// The virtual scanner's firmware image format: what command 105 accepts as firmware.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vscan::firmware {

// Layout (all numbers little-endian):
//   bytes 0..3    magic "VSFW"
//   bytes 4..7    payload length P (at least 1)
//   bytes 8..11   32-bit FNV-1a hash of the payload
//   bytes 12..    the payload, P bytes
// followed by padding of any content up to the next multiple of 64 bytes: the library rounds
// every download up to whole 64-byte units and sends whatever its buffer holds there. A transfer
// longer than that (more than 63 padding bytes) is not this image and is refused.
inline constexpr std::size_t kHeaderSize = 12;
inline constexpr std::uint8_t kMagic[4] = {'V', 'S', 'F', 'W'};

// 32-bit FNV-1a (offset basis 0x811c9dc5, prime 0x01000193).
std::uint32_t fnv1a32(const std::uint8_t* data, std::size_t length);

// The image the project ships as "rmfw.usb": deterministic, deliberately not a multiple of 64
// bytes long so that the library's padding is exercised.
std::vector<std::uint8_t> buildImage();

// A valid image of exactly `totalLength` bytes (header and payload, no padding), for tests
// of size limits; empty when the length leaves no room for a payload.
std::vector<std::uint8_t> buildImage(std::size_t totalLength);

// True when `data` holds a valid image as laid out above, padded to a multiple of 64 or not.
bool validateImage(const std::uint8_t* data, std::size_t length);

}  // namespace vscan::firmware
