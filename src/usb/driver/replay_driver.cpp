// Plays a session log back at the kernel-driver seam.
#include "usb/driver/replay_driver.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <unordered_map>

#include "diagnostics/session_log.h"
#include "platform/never_destroyed.h"
#include "platform/platform.h"

namespace rmspi::usb {

namespace {

// How a call or a read ended as the log says: ok, else its error (a log that names none means
// a plain failure). `refused`: a read that did not start, whose failure the "started" field
// tells instead of "ok".
IoStatus loggedStatus(const diagnostics::LogEvent& event, bool refused = false) {
    if (!refused && event.number("ok").value_or(0) != 0) return IoStatus::Ok;
    const std::string error = event.text("error").value_or("");
    if (error == "nodevice") return IoStatus::NoDevice;
    if (error == "cancelled") return IoStatus::Cancelled;
    return IoStatus::Failed;
}

// What a read recorded without its data delivers instead: a flat light page.
constexpr std::uint8_t kSubstitutePageLevel = 0xC0;

std::string hexOf(const void* data, std::size_t size) {
    std::string text;
    diagnostics::appendHexBytes(text, data, size);
    return text;
}

std::string hexNumber(std::uint64_t value) {
    std::string text;
    diagnostics::appendHexNumber(text, value);
    return text;
}

// Where two byte strings first differ, in words.
std::string firstDifference(const std::vector<std::uint8_t>& expected, const void* got,
                            std::size_t gotSize) {
    const auto* bytes = static_cast<const unsigned char*>(got);
    const std::size_t common = std::min(expected.size(), gotSize);
    for (std::size_t i = 0; i < common; ++i) {
        if (expected[i] != bytes[i])
            return " (byte " + std::to_string(i) + ": log " + hexOf(&expected[i], 1) + ", library " +
                   hexOf(&bytes[i], 1) + ")";
    }
    return " (" + std::to_string(expected.size()) + " bytes in the log, " +
           std::to_string(gotSize) + " from the library)";
}

}  // namespace

struct ReplayDriver::State {
    diagnostics::SessionLog log;
    mutable std::mutex mutex;
    std::string departure;
    bool announce = false;  // departures also go to standard error

    // Each thread's device calls in log order. The threads of the replay take the log's
    // threads in the order in which they make their first device call (the host's thread, then
    // each scan's acquisition thread): how two threads interleave depends on timing, what one
    // thread asks for in turn does not.
    std::map<std::uint32_t, std::deque<const diagnostics::LogEvent*>> threadCalls;
    std::deque<std::uint32_t> unclaimedThreads;
    // Per read id: its end, and whether the library cancelled it before that end.
    std::unordered_map<std::uint64_t, const diagnostics::LogEvent*> readEnds;
    std::unordered_map<std::uint64_t, bool> cancelledFirst;

    // Reads in flight: each ends when its time in the session has passed (it arrived after as
    // long as it took then), or, for one the library gave up on in the session, when it is
    // cancelled.
    static constexpr std::uint64_t kOnlyCancelled = ~std::uint64_t{0};
    struct Pending {
        const diagnostics::LogEvent* end;
        void* buffer;
        std::uint32_t length;
        std::uint64_t dueUs;
    };
    std::unordered_map<OverlappedRead*, Pending> pending;

    // The thread that ends reads at their time, started with the first read that needs it.
    platform::Thread pacer;
    platform::Event wake{false, false};
    bool stopping = false;

    ~State() {
        {
            std::lock_guard lock(mutex);
            stopping = true;
        }
        wake.set();
        pacer.join(platform::kInfinite);
    }

    static void pace(void* self) { static_cast<State*>(self)->paceReads(); }

    void paceReads() {
        constexpr std::uint64_t kLongestWaitMs = 1000;
        for (;;) {
            std::uint64_t waitMs = kLongestWaitMs;
            {
                std::lock_guard lock(mutex);
                if (stopping) return;
                const std::uint64_t now = platform::monotonicUs();
                for (auto it = pending.begin(); it != pending.end();) {
                    if (it->second.dueUs <= now) {
                        complete(*it->first, it->second.end, it->second.buffer, it->second.length);
                        it = pending.erase(it);
                        continue;
                    }
                    if (it->second.dueUs != kOnlyCancelled)
                        waitMs = std::min(waitMs, (it->second.dueUs - now + 999) / 1000);
                    ++it;
                }
            }
            wake.wait(static_cast<std::uint32_t>(waitMs));
        }
    }

    // Called with the mutex held.
    void inFlight(OverlappedRead& read, const diagnostics::LogEvent* end, void* buffer,
                  std::uint32_t length, std::uint64_t dueUs) {
        pending[&read] = {end, buffer, length, dueUs};
        if (dueUs == kOnlyCancelled) return;
        if (!pacer.running() && !pacer.start(pace, this)) {
            // Without its thread the read ends now rather than never.
            complete(read, end, buffer, length);
            pending.erase(&read);
            return;
        }
        wake.set();
    }

    explicit State(diagnostics::SessionLog parsed) : log(std::move(parsed)) {
        std::unordered_map<std::uint64_t, bool> cancelled;
        for (const auto& event : log.events) {
            if (event.name == "enum" || event.name == "open" || event.name == "close" ||
                event.name == "ioctl" || event.name == "read") {
                auto& calls = threadCalls[event.thread];
                if (calls.empty()) unclaimedThreads.push_back(event.thread);
                calls.push_back(&event);
            } else if (event.name == "cancel") {
                if (const auto id = event.number("id")) cancelled[*id] = true;
            } else if (event.name == "done") {
                if (const auto id = event.number("id")) {
                    readEnds[*id] = &event;
                    cancelledFirst[*id] = cancelled[*id];
                }
            }
        }
    }

    // Notes the first departure; later ones follow from it and are not news.
    void depart(const diagnostics::LogEvent* expected, const std::string& asked) {
        if (!departure.empty()) return;
        departure = expected == nullptr
                        ? "the log holds no more device calls; the library asked for " + asked
                        : "line " + std::to_string(expected->line) + " of the log holds " +
                              describe(*expected) + "; the library asked for " + asked;
        if (announce) platform::writeStandardError("replay departs from the log: " + departure + "\n");
    }

    // An event as the log has it, its data cut short.
    static std::string describe(const diagnostics::LogEvent& event) {
        std::string text = event.name;
        for (const auto& [key, value] : event.fields) {
            if (key == "us" || key == "id") continue;
            text += " " + key + "=" + (value.size() > 80 ? value.substr(0, 80) + "..." : value);
        }
        return text;
    }

    const diagnostics::LogEvent* next(std::deque<const diagnostics::LogEvent*>& calls,
                                      const char* name, const std::string& asked) {
        if (!departure.empty()) return nullptr;
        if (calls.empty()) {
            depart(nullptr, asked);
            return nullptr;
        }
        const diagnostics::LogEvent* event = calls.front();
        if (event->name != name) {
            depart(event, asked);
            return nullptr;
        }
        calls.pop_front();
        return event;
    }

    // The calling thread's calls: those of the log's thread it stands for.
    std::deque<const diagnostics::LogEvent*>& callsOfThisThread() {
        thread_local const State* claimedFor = nullptr;
        thread_local std::uint32_t claimed = 0;
        if (claimedFor != this) {
            claimedFor = this;
            claimed = 0;  // a thread the log does not have: it has no calls
            if (!unclaimedThreads.empty()) {
                claimed = unclaimedThreads.front();
                unclaimedThreads.pop_front();
            }
        }
        return threadCalls[claimed];
    }

    // Completes a read as the log's end of it says (data, or the substitute page without); a
    // read the log never saw end was ended by the library's cancel.
    static void complete(OverlappedRead& read, const diagnostics::LogEvent* end, void* buffer,
                         std::uint32_t length) {
        std::uint32_t transferred = 0;
        IoStatus status = IoStatus::Cancelled;
        if (end != nullptr) {
            status = loggedStatus(*end);
            transferred = static_cast<std::uint32_t>(
                std::min<std::uint64_t>(end->number("transferred").value_or(0), length));
            const auto data = end->bytes("data");
            if (data) {
                const std::size_t copied = std::min<std::size_t>(data->size(), transferred);
                if (copied != 0) std::memcpy(buffer, data->data(), copied);
            } else if (transferred != 0) {
                std::memset(buffer, kSubstitutePageLevel, transferred);
            }
        }
        read.transferred = transferred;
        read.status = status;
        read.completed.store(1, std::memory_order_release);
        read.event.set();
    }
};

ReplayDriver::ReplayDriver(diagnostics::SessionLog log)
    : state_(std::make_unique<State>(std::move(log))) {}

ReplayDriver::~ReplayDriver() = default;

EnumStatus ReplayDriver::interfacePath(std::uint32_t member, std::string& path) {
    std::lock_guard lock(state_->mutex);
    const std::string asked = "enum member=" + std::to_string(member);
    const diagnostics::LogEvent* event = state_->next(state_->callsOfThisThread(), "enum", asked);
    if (event == nullptr) return EnumStatus::NoMoreItems;
    if (event->number("member") != member) {
        state_->depart(event, asked);
        return EnumStatus::NoMoreItems;
    }
    const std::string status = event->text("status").value_or("");
    if (status == "ok") {
        path = event->text("path").value_or("");
        return EnumStatus::Ok;
    }
    return status == "none" ? EnumStatus::NoMoreItems : EnumStatus::Failed;
}

DeviceHandle ReplayDriver::open(const std::string& path, bool overlapped) {
    std::lock_guard lock(state_->mutex);
    std::string asked = "open path=" + path + " overlapped=" + (overlapped ? "1" : "0");
    const diagnostics::LogEvent* event = state_->next(state_->callsOfThisThread(), "open", asked);
    if (event == nullptr) return kInvalidHandle;
    if (event->text("path") != path || event->number("overlapped") != (overlapped ? 1u : 0u)) {
        state_->depart(event, asked);
        return kInvalidHandle;
    }
    return static_cast<DeviceHandle>(event->number("handle").value_or(kInvalidHandle));
}

bool ReplayDriver::close(DeviceHandle handle) {
    std::lock_guard lock(state_->mutex);
    const std::string asked = "close handle=" + hexNumber(handle);
    const diagnostics::LogEvent* event = state_->next(state_->callsOfThisThread(), "close", asked);
    return event != nullptr && event->number("ok").value_or(0) != 0;
}

IoStatus ReplayDriver::ioControl(DeviceHandle handle, std::uint32_t code, const void* in,
                                 std::uint32_t inLength, void* out, std::uint32_t outLength,
                                 std::uint32_t* bytesReturned) {
    std::lock_guard lock(state_->mutex);
    if (bytesReturned != nullptr) *bytesReturned = 0;
    const std::string asked = "ioctl handle=" + hexNumber(handle) + " code=" + hexNumber(code) +
                              " in=" + hexOf(in, in != nullptr ? inLength : 0) +
                              " outlen=" + std::to_string(outLength);
    const diagnostics::LogEvent* event = state_->next(state_->callsOfThisThread(), "ioctl", asked);
    if (event == nullptr) return IoStatus::Failed;
    const auto loggedIn = event->bytes("in");
    const std::size_t inSize = in != nullptr ? inLength : 0;
    if (event->number("code") != code) {
        state_->depart(event, asked + " (code " + hexNumber(code) + ", log " +
                                  hexNumber(event->number("code").value_or(0)) + ")");
        return IoStatus::Failed;
    }
    if (!loggedIn || loggedIn->size() != inSize ||
        (inSize != 0 && std::memcmp(loggedIn->data(), in, inSize) != 0)) {
        state_->depart(event, asked + (loggedIn ? firstDifference(*loggedIn, in, inSize) : ""));
        return IoStatus::Failed;
    }
    if (event->number("outlen") != outLength) {
        state_->depart(event, asked + " (out length " + std::to_string(outLength) + ", log " +
                                  std::to_string(event->number("outlen").value_or(0)) + ")");
        return IoStatus::Failed;
    }
    const auto loggedOut = event->bytes("out").value_or(std::vector<std::uint8_t>{});
    const std::size_t copied = std::min<std::size_t>(loggedOut.size(), outLength);
    if (copied != 0 && out != nullptr) std::memcpy(out, loggedOut.data(), copied);
    if (bytesReturned != nullptr)
        *bytesReturned = static_cast<std::uint32_t>(
            std::min<std::uint64_t>(event->number("returned").value_or(0), outLength));
    return loggedStatus(*event);
}

IoStatus ReplayDriver::startRead(DeviceHandle handle, void* buffer, std::uint32_t length,
                                 OverlappedRead& read) {
    std::lock_guard lock(state_->mutex);
    read.completed.store(0, std::memory_order_relaxed);
    read.transferred = 0;
    read.status = IoStatus::Failed;
    read.event.reset();
    state_->pending.erase(&read);
    const std::string asked = "read handle=" + hexNumber(handle) + " length=" + std::to_string(length);
    auto& calls = state_->callsOfThisThread();
    if (calls.empty() && state_->departure.empty()) {
        // The session had not asked for this read when it ended the scan: the data never
        // arrived, and the read is in flight until the library gives up on it.
        state_->inFlight(read, nullptr, buffer, length, State::kOnlyCancelled);
        return IoStatus::Ok;
    }
    const diagnostics::LogEvent* event = state_->next(calls, "read", asked);
    if (event == nullptr) return IoStatus::Failed;
    if (event->number("length") != length) {
        state_->depart(event, asked + " (log length " +
                                  std::to_string(event->number("length").value_or(0)) + ")");
        return IoStatus::Failed;
    }
    if (event->number("started").value_or(0) == 0) return loggedStatus(*event, true);
    const std::uint64_t id = event->number("id").value_or(0);
    const auto end = state_->readEnds.find(id);
    const diagnostics::LogEvent* ending = end == state_->readEnds.end() ? nullptr : end->second;
    if (ending == nullptr || state_->cancelledFirst[id]) {
        // In flight until the library gives up on it, as it was in the session.
        state_->inFlight(read, ending, buffer, length, State::kOnlyCancelled);
    } else if (const std::uint64_t took = ending->number("us").value_or(0); took == 0) {
        State::complete(read, ending, buffer, length);
    } else {
        state_->inFlight(read, ending, buffer, length, platform::monotonicUs() + took);
    }
    return IoStatus::Ok;
}

void ReplayDriver::cancelRead(DeviceHandle, OverlappedRead& read) {
    std::lock_guard lock(state_->mutex);
    const auto found = state_->pending.find(&read);
    if (found == state_->pending.end()) return;
    State::complete(read, found->second.end, found->second.buffer, found->second.length);
    state_->pending.erase(found);
}

IoStatus ReplayDriver::overlappedResult(DeviceHandle handle, OverlappedRead& read,
                                        std::uint32_t* transferred, bool wait) {
    if (read.completed.load(std::memory_order_acquire) == 0) {
        bool inFlight = false;
        {
            std::lock_guard lock(state_->mutex);
            inFlight = state_->pending.count(&read) != 0;
        }
        // A wait for a read that only a cancel ends would never end: it ends as cancelled.
        if (!wait || !inFlight) {
            if (transferred != nullptr) *transferred = 0;
            return IoStatus::Failed;
        }
        cancelRead(handle, read);
    }
    if (transferred != nullptr) *transferred = read.transferred;
    return read.status;
}

std::string ReplayDriver::departure() const {
    std::lock_guard lock(state_->mutex);
    return state_->departure;
}

void ReplayDriver::announceDepartures() {
    std::lock_guard lock(state_->mutex);
    state_->announce = true;
}

std::vector<std::string> ReplayDriver::callsLeftBesideReadsAhead() const {
    std::lock_guard lock(state_->mutex);
    std::vector<std::string> left;
    for (const auto& [thread, calls] : state_->threadCalls)
        for (const diagnostics::LogEvent* event : calls)
            if (event->name != "read")
                left.push_back("line " + std::to_string(event->line) + ": " + State::describe(*event));
    return left;
}

std::size_t ReplayDriver::callsLeft() const {
    std::lock_guard lock(state_->mutex);
    std::size_t left = 0;
    for (const auto& [thread, calls] : state_->threadCalls) left += calls.size();
    return left;
}

KernelDriver& replayKernelDriver(const std::string& path) {
    static platform::NeverDestroyed<ReplayDriver> driver([&path] {
        diagnostics::SessionLog log;
        std::string error;
        if (!diagnostics::readSessionLog(path, log, error))
            platform::writeStandardError("replay cannot read its log: " + error + "\n");
        return log;
    }());
    driver.get().announceDepartures();
    return driver.get();
}

}  // namespace rmspi::usb
