// One cancel for a StartScan's and its scan's device work.
#include "usb/cancel_token.h"

#include "usb/transfer.h"

namespace rmspi::usb {

CancelToken::~CancelToken() = default;

bool CancelToken::cancel() {
    std::lock_guard lock(mutex_);
    if (cancelled_.exchange(true, std::memory_order_acq_rel)) return false;
    wake_.set();
    // Each read completes (Cancelled) before the driver's cancel returns; its owner, woken by
    // the completion, waits for this lock before it takes the result.
    for (Transfer* transfer = enlisted_; transfer != nullptr; transfer = transfer->next_)
        transfer->cancelFromToken();
    return true;
}

bool CancelToken::pause(std::uint32_t ms) const {
    if (cancelled()) return false;
    return !wake_.wait(ms);
}

bool CancelToken::enlist(Transfer& transfer) const {
    std::lock_guard lock(mutex_);
    if (cancelled()) return false;
    transfer.previous_ = nullptr;
    transfer.next_ = enlisted_;
    if (enlisted_ != nullptr) enlisted_->previous_ = &transfer;
    enlisted_ = &transfer;
    return true;
}

void CancelToken::delist(Transfer& transfer) const {
    std::lock_guard lock(mutex_);
    if (transfer.previous_ != nullptr)
        transfer.previous_->next_ = transfer.next_;
    else if (enlisted_ == &transfer)
        enlisted_ = transfer.next_;
    if (transfer.next_ != nullptr) transfer.next_->previous_ = transfer.previous_;
    transfer.next_ = nullptr;
    transfer.previous_ = nullptr;
}

}  // namespace rmspi::usb
