// Keeps exceptions from crossing the C ABI: every exported function runs its body through here.
#pragma once

#include <cstdint>
#include <utility>

namespace rmspi::api {

// Runs `body` and returns its result as the export's 32-bit result. Any exception
// (std::bad_alloc included) becomes result 0; nothing propagates to the host.
template <typename Body>
std::int32_t guardExport(Body&& body) noexcept {
    try {
        return static_cast<std::int32_t>(std::forward<Body>(body)());
    } catch (...) {
        return 0;
    }
}

}  // namespace rmspi::api
