// One bulk read on the data pipe: its buffer, length, time limit and cancel, ending with a status.
#pragma once

#include <cstdint>

#include "usb/cancel_token.h"
#include "usb/kernel_driver.h"

namespace rmspi::usb {

// How a transfer ended.
enum class TransferStatus : std::uint8_t {
    Completed,  // the driver completed it successfully (with `transferred` bytes)
    TimedOut,   // it had not completed within its limit; it was cancelled
    Cancelled,  // its work's cancel token cancelled it (or its handle was closed under it)
    NoDevice,   // the device is gone
    Failed,     // the driver failed it, or refused to start it
};

// What a transfer reads and how long its owner waits for it.
struct TransferRequest {
    DeviceHandle device = kInvalidHandle;
    std::uint8_t* buffer = nullptr;
    std::uint32_t length = 0;
    // The limit, counted from the moment the owner starts waiting (finish()).
    std::uint32_t timeoutMs = 0;
    const CancelToken* cancel = nullptr;  // none: only the limit ends it early
    TransferTag tag = TransferTag::Image;
};

// One overlapped read with its record. The buffer belongs to the driver from submit() until
// finish() has returned; finish() is the one place where a read is waited for, cancelled when
// late, and completed, so no buffer is reused or released while the driver may still write
// it. Nothing is allocated per read: the record is reused. Owned by one thread; its cancel
// token may cancel its read from another.
class Transfer {
public:
    Transfer() = default;
    ~Transfer() { (void)finishWithin(0); }
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    // Starts the read (finishing the one before, if any, at once). False when it did not
    // start: status() says why (Cancelled when the token already was).
    bool submit(const TransferRequest& request);
    // True while a read is started and not yet finished.
    bool inFlight() const { return inFlight_; }
    // True once the read in flight has completed; never blocks.
    bool completed() const;
    // Waits up to `ms` for the read in flight to complete, without taking it. True when it
    // has.
    bool awaitCompletion(std::uint32_t ms);
    // Waits for the read within its limit, cancels it when late, and takes its result.
    // Afterwards nothing is in flight. Finishing a transfer that is not in flight answers
    // the status it has.
    TransferStatus finish() { return finishWithin(request_.timeoutMs); }
    // finish() with another limit (0: cancel it now unless it has completed).
    TransferStatus finishWithin(std::uint32_t timeoutMs);

    TransferStatus status() const { return status_; }
    std::uint32_t transferred() const { return transferred_; }
    const TransferRequest& request() const { return request_; }
    // Completed with exactly the bytes asked for.
    bool complete() const {
        return status_ == TransferStatus::Completed && transferred_ == request_.length;
    }

private:
    friend class CancelToken;
    // The token's cancel, with its list locked.
    void cancelFromToken();

    TransferRequest request_;
    OverlappedRead record_;
    bool inFlight_ = false;
    TransferStatus status_ = TransferStatus::Failed;
    std::uint32_t transferred_ = 0;
    // The token's list of reads in flight.
    Transfer* next_ = nullptr;
    Transfer* previous_ = nullptr;
};

// One read waited for within its limit: the blocking form of a transfer.
struct ReadOutcome {
    TransferStatus status = TransferStatus::Failed;
    std::uint32_t transferred = 0;
    bool complete(std::uint32_t length) const {
        return status == TransferStatus::Completed && transferred == length;
    }
};
ReadOutcome readWithin(const TransferRequest& request);

}  // namespace rmspi::usb
