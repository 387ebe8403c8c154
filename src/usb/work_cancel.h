// Cancelling the host's device work from another thread: a StopScan that comes while
// StartScan calibrates ends the calibration at its next device exchange.
#pragma once

#include <cstdint>

namespace rmspi::usb {

// Marks the calling thread's device work as cancellable until disarmCancel(): from then on a
// requestCancel() from any other thread makes this thread's control exchanges, timed reads,
// ready waits and pauses end at once (as failures), so that what it does ends within a
// device exchange. One thread at a time is armed; arming while another is armed returns
// false and arms nothing.
bool armCancel();
// Ends what armCancel() began. True when a cancel was requested meanwhile (the work it cut
// short must be reported as cancelled, not as failed).
bool disarmCancel();
// Asks the armed thread to give up its device work. True when a thread was armed (and is
// not the caller); false when there is nothing to cancel.
bool requestCancel();
// True on the armed thread once a cancel has been requested: its device calls check this.
bool cancelRequestedHere();
// True on the armed thread (its waits look for a cancel).
bool armedForCancel();
// Waits `ms`, or less when a cancel for this thread comes meanwhile. False when cut short.
bool pauseUnlessCancelled(std::uint32_t ms);

}  // namespace rmspi::usb
