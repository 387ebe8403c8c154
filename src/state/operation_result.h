// An export's own result: what its device operations returned, kept apart from lastResult.
#pragma once

#include <atomic>
#include <cstdint>

#include "state/scanner_state.h"

namespace rmspi {

// Every device operation's result goes to the session's lastResult, as the state record wants,
// and to its exportResult; the export returns the last result it stored itself. lastResult
// alone will not do during a scan: the acquisition thread writes it after every line, so
// reading it back could hand the host the thread's value instead of the export's.
// Host's threads only.
class OperationResult {
public:
    // `initial`: what the export returns when it stores nothing.
    explicit OperationResult(std::int32_t initial) : value_(initial) {}
    // An export that may run no device operation answers with the latest one an export ran.
    static OperationResult ofLatestExport() {
        return OperationResult(scanner.session.exportResult.load(std::memory_order_acquire));
    }

    // Stores one operation's outcome as 1 or 0 and returns it.
    bool store(bool ok) {
        value_ = ok ? 1 : 0;
        record(ok);
        return ok;
    }
    // Stores an outcome of an operation run outside an export's own result keeping.
    static void record(bool ok) {
        scanner.session.exportResult.store(ok ? 1 : 0, std::memory_order_release);
        scanner.session.lastResult.store(ok ? 1 : 0, std::memory_order_release);
    }
    std::int32_t value() const { return value_; }

private:
    std::int32_t value_;
};

}  // namespace rmspi
