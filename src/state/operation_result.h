// An export's own result: what its device operations returned, kept apart from lastResult.
#pragma once

#include <atomic>
#include <cstdint>

#include "state/scanner_state.h"

namespace rmspi {

// Every device operation's result goes to scanner.lastResult, as the state record wants; the
// export returns the last result it stored itself. lastResult alone will not do during a
// scan: the acquisition thread writes it after every line, so reading it back could hand
// the host the thread's value instead of the export's.
class OperationResult {
public:
    // `initial`: what the export returns when it stores nothing (lastResult as it found it).
    explicit OperationResult(std::int32_t initial) : value_(initial) {}
    static OperationResult fromLastResult() {
        return OperationResult(scanner.lastResult.load(std::memory_order_acquire));
    }

    // Stores one operation's outcome as 1 or 0 and returns it.
    bool store(bool ok) {
        value_ = ok ? 1 : 0;
        scanner.lastResult.store(value_, std::memory_order_release);
        return ok;
    }
    std::int32_t value() const { return value_; }

private:
    std::int32_t value_;
};

}  // namespace rmspi
