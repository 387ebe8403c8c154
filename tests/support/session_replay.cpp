// Plays the host's side of a session log against the library.
#include "support/session_replay.h"

#include <cstring>
#include <list>
#include <map>
#include <vector>

#include "api/call_log.h"
#include "rmspi.h"
#include "state/scanner_state.h"
#include "testing/test_hooks.h"
#include "usb/driver/replay_driver.h"

namespace rmspi::test {

namespace {

// The bytes of a line the next delivery writes: those of the run it reads, as the session
// log takes them.
std::uint32_t currentLineBytes() { return api::deliveryLineBytes(); }

// Declared ahead for the pointer below. The progress routine receives nothing but the delivered
// count, so it has to find its replay through a global.
class Replayer;
// The replay whose ReadScannedData is running, for the progress routine; one at a time.
Replayer* activeReplay = nullptr;
std::int32_t RMSPI_CALL progressAsLogged(std::int32_t delivered);

// A key the event lacks gives 0, and a value too wide for T is cut to its width.
template <typename T>
T field(const diagnostics::LogEvent& event, const char* key) {
    return static_cast<T>(event.number(key).value_or(0));
}

// The fields of `record` as the log writes a returned record, by key.
template <typename Record>
std::map<std::string, std::string> returnedFields(const Record& record, std::int32_t result,
                                                  const RmspiReadScannedData* read = nullptr,
                                                  std::uint32_t lineBytes = 0) {
    // The record is written by the library's own log functions and parsed back, so that its values
    // have the same text form as those of the log they are compared with.
    diagnostics::Event event("return", true);
    event.signedNumber("result", result);
    api::recordFields(event, record, false);
    if (read != nullptr) api::recordDelivery(event, *read, lineBytes);
    diagnostics::SessionLog parsed;
    std::string error;
    std::map<std::string, std::string> fields;
    // The parser wants a whole log, hence the header line in front of the single event. If parsing
    // fails the map stays empty, and compare() then shows each logged field as "(none)".
    if (diagnostics::parseSessionLog(std::string(diagnostics::kLogHeader) + " 1\n" + event.line(),
                                     parsed, error) &&
        parsed.events.size() == 1)
        for (const auto& [key, value] : parsed.events[0].fields) fields[key] = value;
    return fields;
}

// Makes the host's calls again in log order and notes where the results differ. run() collects the
// host thread's events, makeNextCall() pairs a call with its return, make() performs it and
// compare() checks the outcome. The library may call progress() in the middle of a call; it moves
// the same cursor_ and may make further calls, so makeNextCall() can be entered again before the
// outer call is finished.
class Replayer {
public:
    Replayer(const diagnostics::SessionLog& log, const HostInputs& inputs, SessionReplay& out)
        : log_(log), inputs_(inputs), out_(out) {
        // The last "log" event decides. Below level 2 the "lines" field is left out of the
        // comparison.
        for (const auto& event : log.events)
            if (event.name == "log") imageData_ = event.number("level").value_or(0) >= 2;
    }

    void run() {
        std::uint32_t hostThread = 0;
        for (const auto& event : log_.events) {
            if (event.name != "call" && event.name != "return" && event.name != "progress") continue;
            // The thread of the first call is taken as the host's. Returns and progress answers of
            // other threads are dropped, while a call from another thread ends the replay.
            if (hostThread == 0 && event.name == "call") hostThread = event.thread;
            if (event.thread == hostThread) {
                host_.push_back(&event);
            } else if (event.name == "call") {
                // Reached while events are still being collected, so no call has been made yet and
                // the replay ends with this one difference.
                out_.differences.push_back("line " + std::to_string(event.line) +
                                           ": calls from several threads are not made again");
                return;
            }
        }
        activeReplay = this;
        while (cursor_ < host_.size()) {
            if (host_[cursor_]->name != "call") {
                ++cursor_;  // a progress answer or a return outside any call: nothing to make
                continue;
            }
            // False means that a call has no return; the cursor is then already at the end.
            if (!makeNextCall()) break;
        }
        activeReplay = nullptr;
    }

    // The replay's progress routine: the calls the host's routine made at this call of it,
    // then its answer. Past the answers the log holds it goes on (1), which is a difference.
    std::int32_t progress(std::int32_t delivered) {
        // The innermost call's return is the limit, so a routine called more often than in the
        // session cannot use up answers that belong to later calls.
        const std::size_t end = returns_.empty() ? host_.size() : returns_.back();
        while (cursor_ < end) {
            const diagnostics::LogEvent& event = *host_[cursor_];
            if (event.name == "call") {
                // Calls logged ahead of the answer were made by the host's routine, so they are
                // made now, before the answer is given.
                if (!makeNextCall()) return 1;
                continue;
            }
            ++cursor_;
            if (event.name != "progress") continue;
            // A missing "delivered" field also counts as a difference, since an empty optional
            // equals no number.
            if (event.number("delivered") != static_cast<std::uint64_t>(delivered))
                out_.differences.push_back("line " + std::to_string(event.line) +
                                           ": progress routine called with " + std::to_string(delivered) +
                                           ", the log " + std::to_string(event.number("delivered").value_or(0)));
            // Without an "answer" field the routine answers 1. The casts bring a negative answer
            // back from its unsigned form.
            return static_cast<std::int32_t>(static_cast<std::int64_t>(event.number("answer").value_or(1)));
        }
        out_.differences.push_back("progress routine called with " + std::to_string(delivered) +
                                   " where the log holds no call of it");
        return 1;
    }

private:
    // Makes the call at the cursor and leaves the cursor past its return; false when the log
    // holds no return for it.
    bool makeNextCall() {
        // Finds the return that belongs to the call by counting nested calls. For call A, call B,
        // return B, return A, the depth goes to 1 at call B and back to 0 at return B, so the
        // search stops at return A.
        const diagnostics::LogEvent& call = *host_[cursor_];
        std::size_t returned = cursor_ + 1;
        for (int depth = 0; returned < host_.size(); ++returned) {
            const std::string& name = host_[returned]->name;
            if (name == "call") ++depth;
            if (name == "return" && depth-- == 0) break;
        }
        if (returned >= host_.size()) {
            out_.differences.push_back("line " + std::to_string(call.line) + ": a call without its return");
            // Moving to the end stops run() as well, as nothing behind an unfinished call can be
            // paired reliably.
            cursor_ = host_.size();
            return false;
        }
        ++out_.calls;
        // The cursor must stand behind the call and the return must be on the stack before make()
        // runs, because progress() starts from the one and stops at the other.
        ++cursor_;
        returns_.push_back(returned);
        make(call, *host_[returned], out_);
        returns_.pop_back();
        // What the routine did inside this call in the session and not in the replay.
        for (; cursor_ < returned; ++cursor_)
            if (host_[cursor_]->name == "progress" || host_[cursor_]->name == "call")
                out_.differences.push_back("line " + std::to_string(host_[cursor_]->line) + ": " +
                                           host_[cursor_]->name + " in the log, not made again");
        cursor_ = returned + 1;
        return true;
    }

    // Walks the logged fields, so a field that only the replay produced is not reported. The
    // outcome text holds the replay's own values, for example "StopScan result=1 status=0". A
    // nested call is finished first, so its outcome comes before that of the call around it.
    void compare(const diagnostics::LogEvent& returned, const std::map<std::string, std::string>& got,
                 SessionReplay& out) {
        const std::string name = returned.text("name").value_or("?");
        std::string outcome = name;
        for (const auto& [key, value] : returned.fields) {
            if (key == "name") continue;
            if (key == "lines" && !imageData_) continue;  // the replay substituted the page
            const auto found = got.find(key);
            const std::string mine = found == got.end() ? "(none)" : found->second;
            if (key == "result" || key == "status") outcome += " " + key + "=" + mine;
            if (mine != value)
                out.differences.push_back("line " + std::to_string(returned.line) + ": " + name +
                                          " " + key + " " + mine + ", the log " + value);
        }
        out.outcomes.push_back(outcome);
    }

    template <typename Record, typename Call>
    void simple(Record& record, Call call, const diagnostics::LogEvent& returned, SessionReplay& out) {
        const std::int32_t result = call(&record);
        compare(returned, returnedFields(record, result), out);
    }

    // Rebuilds the host's record from the logged input fields, makes the call and compares what
    // came back. Fields the log does not hold are 0.
    void make(const diagnostics::LogEvent& call, const diagnostics::LogEvent& returned,
              SessionReplay& out) {
        const std::string name = call.text("name").value_or("");
        if (name == "_Open" || name == "_Close") {
            const std::int32_t result = name == "_Open" ? _Open() : _Close();
            compare(returned, returnedFields(api::NoRecord{}, result), out);
        } else if (name == "GetVersionInfo") {
            RmspiVersionInfo r{field<std::uint16_t>(call, "status"), field<std::uint8_t>(call, "major"),
                               field<std::uint8_t>(call, "minor")};
            simple(r, GetVersionInfo, returned, out);
        } else if (name == "GetDeviceInfo") {
            RmspiDeviceInfo r{};
            r.status = field<std::uint16_t>(call, "status");
            simple(r, GetDeviceInfo, returned, out);
        } else if (name == "GetGammaInfo") {
            RmspiGammaInfo r{field<std::uint16_t>(call, "status"), field<std::uint16_t>(call, "colourMode"),
                             field<std::uint16_t>(call, "bitsIn"), field<std::uint16_t>(call, "bitsOut")};
            simple(r, GetGammaInfo, returned, out);
        } else if (name == "GetDeviceStatus") {
            RmspiDeviceStatus r{};
            r.status = field<std::uint16_t>(call, "status");
            const auto reserved = call.bytes("reserved").value_or(std::vector<std::uint8_t>{});
            // Copies no more than the smaller of the two sizes, so a short field leaves the
            // remaining bytes 0 and a long one is cut.
            std::memcpy(r.reserved, reserved.data(), std::min(reserved.size(), sizeof r.reserved));
            simple(r, GetDeviceStatus, returned, out);
        } else if (name == "GetKeyStatus") {
            RmspiKeyStatus r{field<std::uint8_t>(call, "key")};
            simple(r, GetKeyStatus, returned, out);
        } else if (name == "PowerControl") {
            RmspiPowerControl r{field<std::uint16_t>(call, "status"), field<std::uint8_t>(call, "request")};
            simple(r, PowerControl, returned, out);
        } else if (name == "CarriageHome" || name == "StopScan") {
            RmspiStatusRecord r{field<std::uint16_t>(call, "status")};
            simple(r, name == "StopScan" ? StopScan : CarriageHome, returned, out);
        } else if (name == "SetParameters") {
            RmspiScanParameters r{};
            r.status = field<std::uint16_t>(call, "status");
            r.left = field<std::uint16_t>(call, "left");
            r.top = field<std::uint16_t>(call, "top");
            r.right = field<std::uint16_t>(call, "right");
            r.bottom = field<std::uint16_t>(call, "bottom");
            r.resolution = field<std::uint16_t>(call, "resolution");
            r.colourMode = field<std::uint16_t>(call, "colourMode");
            r.threshold = field<std::uint16_t>(call, "threshold");
            r.windowFlag = field<std::uint8_t>(call, "windowFlag");
            r.source = field<std::uint8_t>(call, "source");
            if (const auto gamma = call.bytes("gamma")) {
                // The table lives until the replay ends and not just for this call, so the pointer
                // in the record stays valid if it is used after SetParameters has returned. It
                // holds 768 words, or 1536 bytes; shorter data leaves zeros at the end. Without a
                // "gamma" field the pointer stays null.
                auto& table = gammaTables_.emplace_back(768, std::uint16_t{0});
                std::memcpy(table.data(), gamma->data(), std::min(gamma->size(), table.size() * 2));
                r.gammaTable = table.data();
            }
            simple(r, SetParameters, returned, out);
        } else if (name == "GetParameters") {
            RmspiScanGeometry r{};
            r.status = field<std::uint16_t>(call, "status");
            simple(r, GetParameters, returned, out);
        } else if (name == "StartScan") {
            RmspiStartScan r{};
            r.status = field<std::uint16_t>(call, "status");
            // Only whether the value is zero matters: a logged routine is replaced by the replay's
            // own, which gives the logged answers.
            r.progress = call.number("progress").value_or(0) != 0 ? progressAsLogged : nullptr;
            simple(r, StartScan, returned, out);
        } else if (name == "ReadScannedData") {
            RmspiReadScannedData r{};
            r.status = field<std::uint16_t>(call, "status");
            r.colourOrder = field<std::uint16_t>(call, "colourOrder");
            r.linesWanted = field<std::uint16_t>(call, "linesWanted");
            r.linesDelivered = field<std::uint16_t>(call, "linesDelivered");
            // Taken once before the call, so that the buffer size, the logged delivery and the
            // final trim all rest on the same line length.
            const std::uint32_t lineBytes = currentLineBytes();
            // The extra byte keeps the buffer from being empty when no lines are wanted: 10 lines
            // of 300 bytes give 3001 bytes, and 0 lines give 1. Bytes the library does not write
            // stay 0xA5.
            std::vector<std::uint8_t> buffer(std::size_t{r.linesWanted} * lineBytes + 1, 0xA5);
            r.buffer = buffer.data();
            const std::int32_t result = ReadScannedData(&r);
            compare(returned, returnedFields(r, result, &r, lineBytes), out);
            // Has to follow the comparison, which is handed the record with its pointer into this
            // buffer. Only the delivered lines are kept: 4 lines of 300 bytes leave 1200.
            buffer.resize(std::size_t{r.linesDelivered} * lineBytes);
            out.deliveries.push_back(std::move(buffer));
        } else if (name == "TestEntry") {
            // What the host's data held is not in the log: the test says, or a zeroed block
            // stands in for it.
            std::vector<std::uint8_t> data(4096, 0);
            // Entries are used up in order by calls that carried data; a call without data takes
            // none. Input longer than 4096 bytes is cut, and once the entries run out the block
            // stays zero.
            if (call.number("data").value_or(0) != 0 && testEntryCalls_ < inputs_.testEntryData.size()) {
                const auto& given = inputs_.testEntryData[testEntryCalls_];
                std::memcpy(data.data(), given.data(), std::min(given.size(), data.size()));
            }
            if (call.number("data").value_or(0) != 0) ++testEntryCalls_;
            const auto request = static_cast<std::int32_t>(
                static_cast<std::int64_t>(call.number("request").value_or(0)));
            const bool withData = call.number("data").value_or(0) != 0;
            const std::int32_t result = TestEntry(request, withData ? data.data() : nullptr);
            compare(returned, returnedFields(api::TestEntryCall{request, withData}, result), out);
        } else {
            // No outcome is added and the replay goes on; makeNextCall() then reports calls and
            // progress answers logged inside this one as not made again.
            out.differences.push_back("line " + std::to_string(call.line) + ": an unknown call " + name);
        }
    }

    const diagnostics::SessionLog& log_;
    const HostInputs& inputs_;
    SessionReplay& out_;
    bool imageData_ = false;
    std::list<std::vector<std::uint16_t>> gammaTables_;
    std::size_t testEntryCalls_ = 0;
    // The host thread's calls, returns and progress answers in log order; the next to make.
    std::vector<const diagnostics::LogEvent*> host_;
    std::size_t cursor_ = 0;
    // Where in host_ each call being made returns, innermost last.
    std::vector<std::size_t> returns_;
};

// Defined after the class because it needs progress(). With no replay running it answers 1.
std::int32_t RMSPI_CALL progressAsLogged(std::int32_t delivered) {
    return activeReplay != nullptr ? activeReplay->progress(delivered) : 1;
}

}  // namespace

SessionReplay replaySession(const diagnostics::SessionLog& log, const HostInputs& inputs) {
    SessionReplay out;
    // The driver must outlive its time as the kernel driver: it is installed before the first call
    // and taken out again before this function returns and destroys it. Its counters are read
    // after the run, when the calls left over are final.
    usb::ReplayDriver driver(log);
    rmspi::testing::setKernelDriver(&driver);
    Replayer(log, inputs, out).run();
    rmspi::testing::setKernelDriver(nullptr);
    out.departure = driver.departure();
    out.deviceCallsLeft = driver.callsLeft();
    out.unaskedCalls = driver.callsLeftBesideReadsAhead();
    return out;
}

}  // namespace rmspi::test
