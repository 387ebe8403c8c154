// One virtual scanner behind its kernel driver: channels, firmware, command set, scan stream
// and the queue of bulk reads.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "bed.h"
#include "config.h"
#include "scan_window.h"
#include "sensor_model.h"
#include "trace.h"
#include "virtual_scanner/virtual_scanner.h"

namespace vscan {

using Clock = std::chrono::steady_clock;

// What all devices of a configuration share. Owned by the model.
struct Environment {
    const Config* config = nullptr;
    Bed* bed = nullptr;
    SensorModel* sensor = nullptr;  // null with ideal=1
    TraceWriter* trace = nullptr;
};

// The faults that fault_count limits, each with a budget of its own.
enum class Fault { Busy, Refuse, FailIoctl, Stall, ShortRead };
inline constexpr std::size_t kFaultKinds = 5;

struct PendingRead {
    Handle handle = kNoHandle;
    std::uint8_t* buffer = nullptr;
    std::uint32_t length = 0;
    std::uint32_t target = 0;  // bytes after which it completes (less than length for a short read)
    std::uint32_t filled = 0;
    CompletionRoutine routine = nullptr;
    void* context = nullptr;
    std::uint64_t numberedInScan = 0;  // scan serial in which it was counted for short_read_at
};

// Not thread-safe by itself: the model calls every member function with its mutex held.
class Device {
public:
    Device(std::uint32_t member, const Environment& environment);

    std::uint32_t member() const { return member_; }
    bool present() const { return present_; }
    std::uint32_t generation() const { return generation_; }

    // Plugs the device in (again): power-on state. `firstPlug` takes firmware and flag from
    // the configuration; a replug is a power cycle (firmware absent, flag 0).
    void plugIn(bool firstPlug);
    // The device disappears: trace, every queued read completes unsuccessfully.
    void unplug();
    // Completes every queued read unsuccessfully (reconfiguration).
    void failAllReads();
    // In a child made by fork(): the reads in flight are the parent's, whose threads wait for
    // them there. They are set aside, served no more and holding up no read of the child;
    // a cancel of one still completes it (the child's copy of its owner may cancel it).
    void setReadsAside();

    // Channel write: the device answers at once and keeps the reply for the channel's read.
    void channelWrite(int channel, const std::uint8_t* request64, Clock::time_point now);
    // Channel read: false when no write is waiting on that channel. `traceFail`: the read was
    // failed by the driver, trace and drop the waiting request.
    bool channelRead(int channel, std::uint8_t* reply64);
    void channelReadFailed(int channel);
    void firmwareTransfer(const std::uint8_t* image, std::uint32_t length);

    void queueRead(const PendingRead& read, Clock::time_point now);
    // Cancels the read of `context`: true when it was queued (it has completed now).
    bool cancelRead(void* context);
    bool hasRead(void* context) const;
    void cancelHandle(Handle handle);
    // Serves queued reads as far as data is there.
    void pump(Clock::time_point now);
    // When the head read waits only for time to pass (speed=realtime), the time it waits for.
    std::optional<Clock::time_point> deadline() const { return deadline_; }

    DeviceStatus status() const;

    // Whether a configured fault of `kind` may fire now; when it may, it is counted against
    // its fault_count budget. Call it only where the fault would fire.
    bool takeFault(Fault kind);

private:
    struct ChannelState {
        bool waiting = false;
        std::array<std::uint8_t, 64> request{};
        std::array<std::uint8_t, 64> reply{};
    };

    // The scan in progress: its window, settings and the position in its raw-line stream.
    struct Stream {
        bool open = false;          // started and not ended
        bool exhausted = false;     // every raw line of the window has been produced
        bool arrived = false;       // the carriage is at the window
        std::uint32_t readyBusyLeft = 0;
        ScanWindow window;
        int colours = 1;
        std::uint32_t lineBytes = 0;
        std::uint64_t totalLines = 0;
        std::uint64_t produced = 0;     // raw lines generated
        std::vector<std::uint8_t> line; // the current raw line
        std::uint32_t linePos = 0;      // bytes of it already delivered
        bool lineHeld = false;          // `line` holds bytes not yet delivered
        std::int64_t motorLine = 0;
        LineSelector selector;
        std::vector<std::uint32_t> index;          // bed row index per selected pixel
        std::uint32_t run = 0;                     // index[i] == index[0] + i below this (600 dpi)
        bool adapter = false;                      // the adapter's lamp and view (adapterLamp())
        std::array<ColourSetup, 3> setups;         // non-ideal coefficients per colour
        // Dust on the strip that the selected pixels see: per speck its lines and the indices
        // of the selected pixels under it (non-ideal only).
        struct DustHits {
            std::int64_t y0 = 0, y1 = 0;
            float transmission = 1.0f;
            std::vector<std::uint32_t> at;
        };
        std::vector<DustHits> dust;
        std::uint32_t noiseCursor = 0;
        std::uint64_t serial = 0;                  // scan number
        std::uint64_t readsServed = 0;             // for short_read_at
        bool stalled = false;                      // stall_after has stopped this stream
        Clock::time_point nextReady{};             // speed=realtime: when the next raw line is there
        Clock::duration period{};
    };

    std::array<std::uint8_t, 64> execute(int channel, const std::uint8_t* request, Clock::time_point now);
    std::array<std::uint8_t, 64> executeScanner(const std::uint8_t* request, Clock::time_point now);
    void resetEngine();
    void startScan(Clock::time_point now);
    void endScan();
    void arrive(Clock::time_point now);
    // Makes the next raw line current; false when none can be had now.
    bool produceLine(Clock::time_point now);
    void complete(PendingRead& read, ReadEnd end);

    const std::uint32_t member_;
    const Environment env_;
    bool present_ = false;
    std::uint32_t generation_ = 0;
    std::uint32_t plugCount_ = 0;

    // Driver and device state.
    std::uint8_t flag_ = 0;
    bool firmwareRunning_ = false;
    std::vector<std::uint8_t> image_;
    std::array<ChannelState, 3> channels_;
    std::uint32_t busyLeft_ = 0;
    // Faults each kind may still fire since plug-in (fault_count); unused without it.
    std::array<std::uint64_t, kFaultKinds> faultsLeft_{};
    std::optional<ScanWindow> window_;
    std::array<std::uint8_t, 6> frontEnd_{};
    std::array<std::uint16_t, 6> exposure_{};
    std::uint16_t adapterPosition_ = 0;
    std::uint8_t misc_ = 0;
    std::uint64_t linesSincePlug_ = 0;
    std::uint64_t linesThisScan_ = 0;
    std::uint32_t scansStarted_ = 0;
    std::uint32_t scansEnded_ = 0;
    std::uint32_t firmwareTransfers_ = 0;
    std::uint32_t commandsAnswered_ = 0;

    Stream stream_;
    std::deque<PendingRead> reads_;
    std::deque<PendingRead> setAside_;  // see setReadsAside()
    std::optional<Clock::time_point> deadline_;
};

}  // namespace vscan
