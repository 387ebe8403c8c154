// The limits of a scan's buffers, shared by every layer that fills or reads them.
#pragma once

#include <cstdint>

namespace rmspi {

inline constexpr int kRingSlots = 100;              // lines per plane in the line ring
inline constexpr int kMaxRawLinePixels = 5120;      // pixels (bytes) of one raw line at most
inline constexpr std::uint32_t kRingBytes = 3u * kRingSlots * kMaxRawLinePixels;  // 1,536,000
inline constexpr std::uint32_t kPlaneBytes = kRingSlots * kMaxRawLinePixels;      // 512,000
inline constexpr std::uint32_t kLineSelectionEntries = 131072;
// The 3 x 5120 correction tables of 256 bytes, in one block.
inline constexpr std::uint32_t kTableBlockBytes = 3u * kMaxRawLinePixels * 256u;  // 3,932,160
inline constexpr int kGammaEntries = 768;
inline constexpr int kMaxDevices = 128;
// Lines a scan reads above its window and its first delivery drops: the lead-in.
inline constexpr std::uint16_t kLeadInLines = 10;

}  // namespace rmspi
