// Records each kernel-driver call in the session log, then answers as the backend behind it.
#include "usb/driver/recording_driver.h"

#include <mutex>
#include <unordered_map>

#include "diagnostics/session_log.h"
#include "platform/never_destroyed.h"
#include "platform/platform.h"

namespace rmspi::usb {

namespace {

const char* enumStatusName(EnumStatus status) {
    switch (status) {
        case EnumStatus::Ok: return "ok";
        case EnumStatus::NoMoreItems: return "none";
        case EnumStatus::Failed: return "failed";
    }
    // Reached only by a value outside the enumerators, which the log then shows as a failure.
    return "failed";
}

// Why a call failed, when it was not a plain failure: the device was gone, or the read was
// cancelled. A replay gives the same back (a log without the field means a plain failure).
diagnostics::Event& errorField(diagnostics::Event& event, IoStatus status) {
    if (status == IoStatus::NoDevice) event.text("error", "nodevice");
    if (status == IoStatus::Cancelled) event.text("error", "cancelled");
    return event;
}

// A handle as the log writes it: its number (the invalid one too), which a replay gives back.
diagnostics::Event& handleField(diagnostics::Event& event, DeviceHandle handle) {
    return event.hexNumber("handle", handle);
}

// Passes each call on to the backend and writes one event about it, with the backend's answer
// returned unchanged. A read spans several calls: startRead files it in reads_ under the address
// of its OverlappedRead, cancelRead looks up its id there, and finishRecord removes it and writes
// the closing event. The id ties the "read", "cancel" and "done" events together, since the same
// OverlappedRead may serve many reads.
class RecordingDriver final : public KernelDriver {
public:
    // Takes a function rather than a driver, so the backend is looked up again at each call and a
    // driver replaced later is followed by this one recorder.
    explicit RecordingDriver(KernelDriver& (*inner)()) : inner_(inner) {}

    EnumStatus interfacePath(std::uint32_t member, std::string& path) override {
        const EnumStatus status = inner_().interfacePath(member, path);
        diagnostics::Event event("enum");
        event.number("member", member).text("status", enumStatusName(status));
        if (status == EnumStatus::Ok) event.text("path", path);
        event.submit();
        return status;
    }

    DeviceHandle open(const std::string& path, bool overlapped) override {
        const DeviceHandle handle = inner_().open(path, overlapped);
        if (handle != kInvalidHandle) {
            std::lock_guard lock(mutex_);
            paths_[handle] = path;
        }
        diagnostics::Event event("open");
        event.text("path", path).number("overlapped", overlapped ? 1 : 0);
        handleField(event, handle).submit();
        return handle;
    }

    bool close(DeviceHandle handle) override {
        const bool ok = inner_().close(handle);
        // Stays empty for a handle this recorder did not see opened, for example one opened before
        // logging began. The entry is dropped even when the backend's close failed.
        std::string path;
        {
            std::lock_guard lock(mutex_);
            if (const auto found = paths_.find(handle); found != paths_.end()) {
                path = found->second;
                paths_.erase(found);
            }
        }
        diagnostics::Event event("close");
        handleField(event, handle).text("path", path).number("ok", ok ? 1 : 0).submit();
        return ok;
    }

    IoStatus ioControl(DeviceHandle handle, std::uint32_t code, const void* in,
                       std::uint32_t inLength, void* out, std::uint32_t outLength,
                       std::uint32_t* bytesReturned) override {
        // A local count, so that the event has one even when the caller passed null for
        // bytesReturned.
        std::uint32_t returned = 0;
        const std::uint64_t started = platform::monotonicUs();
        const IoStatus ok = inner_().ioControl(handle, code, in, inLength, out, outLength, &returned);
        const std::uint64_t took = platform::monotonicUs() - started;
        if (bytesReturned != nullptr) *bytesReturned = returned;
        diagnostics::Event event("ioctl");
        handleField(event, handle)
            .hexNumber("code", code)
            .bytes("in", in, inLength)
            .number("outlen", outLength)
            .number("ok", ok ? 1 : 0);
        // The count is logged as reported, but the bytes are cut to the caller's buffer: with
        // outLength 64 and returned 80, "returned" is 80 and "out" holds 64 bytes.
        errorField(event, ok)
            .number("returned", returned)
            .bytes("out", out, returned <= outLength ? returned : outLength)
            .number("us", took)
            .submit();
        return ok;
    }

    IoStatus startRead(DeviceHandle handle, void* buffer, std::uint32_t length,
                       OverlappedRead& read) override {
        finishRecord(read);  // a record used again: its last read ends here, if not before
        const bool calibration = read.tag == TransferTag::Calibration;
        std::uint64_t id = 0;
        {
            // Filed before the backend starts the read, so that a cancel from another thread or an
            // early completion finds the entry, and the logged duration includes the start itself.
            std::lock_guard lock(mutex_);
            id = nextId_++;
            reads_[&read] = {id, handle, static_cast<unsigned char*>(buffer), length,
                             platform::monotonicUs(), calibration};
        }
        const IoStatus started = inner_().startRead(handle, buffer, length, read);
        diagnostics::Event event("read");
        handleField(event, handle)
            .number("id", id)
            .number("length", length)
            .number("started", started ? 1 : 0);
        errorField(event, started).number("calibration", calibration ? 1 : 0).submit();
        // A refused read gets no "done" event, so its entry must go here. Its id stays used up: if
        // read 7 is refused, the next one is 8.
        if (!started) {
            std::lock_guard lock(mutex_);
            reads_.erase(&read);
        }
        return started;
    }

    void cancelRead(DeviceHandle handle, OverlappedRead& read) override {
        std::uint64_t id = 0;
        // Stays false when the read's end was already recorded or its start was never seen; the
        // cancel then reaches the backend without an event.
        bool known = false;
        {
            std::lock_guard lock(mutex_);
            const auto found = reads_.find(&read);
            if (found != reads_.end()) {
                id = found->second.id;
                known = true;
            }
        }
        // The cancel is recorded before it takes effect: a read whose completion the log
        // shows after its cancel had not completed when the library gave up on it.
        if (known) {
            diagnostics::Event event("cancel");
            handleField(event, handle).number("id", id).submit();
        }
        inner_().cancelRead(handle, read);
    }

    // May block when `wait` is set, so no lock is held around the backend call. The "done" event
    // is built from the OverlappedRead itself, not from this result; asking while the read still
    // runs records nothing, and asking again after its end adds no second event.
    IoStatus overlappedResult(DeviceHandle handle, OverlappedRead& read,
                              std::uint32_t* transferred, bool wait) override {
        const IoStatus ok = inner_().overlappedResult(handle, read, transferred, wait);
        finishRecord(read);
        return ok;
    }

private:
    struct ReadInFlight {
        std::uint64_t id;
        DeviceHandle handle;
        // Borrowed from the caller of startRead; finishRecord reads it, so it must stay valid
        // until the end is recorded.
        unsigned char* buffer;
        std::uint32_t length;
        std::uint64_t startedUs;
        bool calibration;
    };

    // Records the end of `read` once it has completed, with what arrived.
    void finishRecord(OverlappedRead& read) {
        if (read.completed.load(std::memory_order_acquire) == 0) return;
        ReadInFlight done{};
        {
            // Finding and erasing under one lock lets a single caller record the end; the event is
            // then written with the lock released.
            std::lock_guard lock(mutex_);
            const auto found = reads_.find(&read);
            if (found == reads_.end()) return;
            done = found->second;
            reads_.erase(found);
        }
        // Bounds what is read from the buffer: a read of 512 that reports 600 logs "transferred"
        // 600 but covers 512 bytes.
        const std::uint32_t got = read.transferred <= done.length ? read.transferred : done.length;
        diagnostics::Event event("done");
        handleField(event, done.handle)
            .number("id", done.id)
            .number("ok", read.status ? 1 : 0);
        errorField(event, read.status)
            .number("transferred", read.transferred)
            .number("us", platform::monotonicUs() - done.startedUs);
        // Calibration reads keep their bytes at every log level; others do so only at level Data
        // and otherwise leave a digest.
        if (done.calibration || diagnostics::logLevel() == diagnostics::LogLevel::Data)
            event.bytes("data", done.buffer, got);
        else
            event.number("digest", diagnostics::digest(done.buffer, got));
        event.submit();
    }

    KernelDriver& (*inner_)();
    // Guards both maps and nextId_. It is never held during a backend call or while an event is
    // submitted, so a blocking wait on one thread cannot hold up a cancel on another.
    std::mutex mutex_;
    std::unordered_map<const OverlappedRead*, ReadInFlight> reads_;
    std::unordered_map<DeviceHandle, std::string> paths_;  // of the handles open
    std::uint64_t nextId_ = 1;
};

}  // namespace

KernelDriver& recordingKernelDriver(KernelDriver& (*inner)()) {
    // Built on the first call and shared afterwards, so the `inner` of later calls is ignored.
    static platform::NeverDestroyed<RecordingDriver> driver(inner);
    return driver.get();
}

}  // namespace rmspi::usb
