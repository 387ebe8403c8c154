// One bulk read on the data pipe: its buffer, length, time limit and cancel, ending with a status.
#include "usb/transfer.h"

namespace rmspi::usb {

namespace {

TransferStatus statusOf(IoStatus io) {
    switch (io.kind()) {
        case IoStatus::Ok: return TransferStatus::Completed;
        case IoStatus::NoDevice: return TransferStatus::NoDevice;
        case IoStatus::Cancelled: return TransferStatus::Cancelled;
        case IoStatus::Failed: break;
    }
    return TransferStatus::Failed;
}

}  // namespace

bool Transfer::submit(const TransferRequest& request) {
    (void)finishWithin(0);
    request_ = request;
    transferred_ = 0;
    record_.tag = request.tag;
    if (request.cancel != nullptr && request.cancel->cancelled()) {
        status_ = TransferStatus::Cancelled;
        return false;
    }
    const IoStatus started =
        kernelDriver().startRead(request.device, request.buffer, request.length, record_);
    if (!started) {
        status_ = started == IoStatus::NoDevice ? TransferStatus::NoDevice : TransferStatus::Failed;
        return false;
    }
    inFlight_ = true;
    // A cancel that came between the look above and here finds the read not yet listed: it
    // is cancelled here instead.
    if (request.cancel != nullptr && !request.cancel->enlist(*this))
        kernelDriver().cancelRead(request.device, record_);
    return true;
}

bool Transfer::completed() const {
    return inFlight_ && record_.completed.load(std::memory_order_acquire) != 0;
}

bool Transfer::awaitCompletion(std::uint32_t ms) {
    return inFlight_ && record_.event.wait(ms);
}

TransferStatus Transfer::finishWithin(std::uint32_t timeoutMs) {
    if (!inFlight_) return status_;
    // The token's cancel completes the read, which sets its event: the wait ends at once.
    const bool inTime = record_.event.wait(timeoutMs);
    KernelDriver& driver = kernelDriver();
    if (request_.cancel != nullptr) request_.cancel->delist(*this);
    if (!inTime) driver.cancelRead(request_.device, record_);
    // Completed by now, by itself or through a cancel, so this does not block.
    const IoStatus io = driver.overlappedResult(request_.device, record_, &transferred_, true);
    inFlight_ = false;
    if (io) {
        status_ = TransferStatus::Completed;
    } else if (request_.cancel != nullptr && request_.cancel->cancelled()) {
        status_ = TransferStatus::Cancelled;
    } else if (!inTime) {
        status_ = TransferStatus::TimedOut;
    } else {
        status_ = statusOf(io);
    }
    return status_;
}

void Transfer::cancelFromToken() {
    // Listed only while in flight: the owner delists before it takes the result.
    kernelDriver().cancelRead(request_.device, record_);
}

ReadOutcome readWithin(const TransferRequest& request) {
    Transfer transfer;
    if (transfer.submit(request)) (void)transfer.finish();
    return {transfer.status(), transfer.transferred()};
}

}  // namespace rmspi::usb
