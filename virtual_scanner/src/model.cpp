// The virtual scanner as a whole: configuration, members, handles, the pacing thread, and the
// public calls of virtual_scanner.h.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#include <pthread.h>
#endif

#include "bed.h"
#include "config.h"
#include "device.h"
#include "sensor_model.h"
#include "trace.h"
#include "platform/clock_seam.h"
#include "platform/platform.h"
#include "virtual_scanner/virtual_scanner.h"

namespace vscan {

namespace {

constexpr std::uint32_t kWriteCodes[3] = {0x228040, 0x228048, 0x228050};
constexpr std::uint32_t kReadCodes[3] = {0x228044, 0x22804C, 0x228054};
constexpr std::uint32_t kFirmwareCode = 0x228024;
constexpr std::uint32_t kMaxFirmware = 16320;
constexpr const char* kGuid = "{a7e7beb7-8099-11d2-bebb-0080c8938c65}";
constexpr const char* kPipeSuffix = "\\PIPE00";

bool equalNoCase(const std::string& a, std::size_t at, const std::string& b) {
    if (a.size() < at + b.size()) return false;
    for (std::size_t i = 0; i < b.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[at + i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// Member and kind of a path: `\\?\usb#vscan#M#{guid}` with an optional `\PIPE00`.
bool parsePath(const std::string& path, std::uint32_t& member, bool& pipe) {
    const std::string prefix = "\\\\?\\usb#vscan#";
    if (!equalNoCase(path, 0, prefix)) return false;
    std::size_t at = prefix.size();
    std::uint64_t m = 0;
    const std::size_t digits = at;
    while (at < path.size() && std::isdigit(static_cast<unsigned char>(path[at])) && at - digits < 6)
        m = m * 10 + static_cast<std::uint64_t>(path[at++] - '0');
    if (at == digits || (path[digits] == '0' && at - digits > 1)) return false;
    const std::string guidPart = std::string("#") + kGuid;
    if (!equalNoCase(path, at, guidPart)) return false;
    at += guidPart.size();
    if (at == path.size()) {
        pipe = false;
    } else if (path.size() - at == std::strlen(kPipeSuffix) && equalNoCase(path, at, kPipeSuffix)) {
        pipe = true;
    } else {
        return false;
    }
    member = static_cast<std::uint32_t>(m);
    return true;
}

struct HandleInfo {
    std::uint32_t member = 0;
    std::uint32_t generation = 0;
    bool pipe = false;
    bool overlapped = false;
};

class Model {
public:
    std::mutex mutex;

    bool configureLocked(const std::string& text);
    void ensureConfiguredLocked() {
        if (configured_) return;
        const char* value = std::getenv("RMSPI_VIRTUAL_SCANNER");
        configureLocked(value != nullptr ? value : "");
    }
    bool configured() const { return configured_; }

    ListResult interfacePath(std::uint32_t index, std::string& path);
    Handle open(const std::string& path, bool overlapped);
    bool close(Handle handle);
    bool ioControl(Handle handle, std::uint32_t code, const void* in, std::uint32_t inLength, void* out,
                   std::uint32_t outLength, std::uint32_t* bytesReturned);
    bool startRead(Handle handle, void* buffer, std::uint32_t length, CompletionRoutine routine, void* context);
    void cancelRead(void* context);
    bool readInFlight(void* context) const;
    bool deviceGone(Handle handle);
    DeviceStatus status(std::uint32_t member) const;
    Bed& bed() { return *bed_; }

private:
    // The device behind a live handle, or null when the handle is unknown or its device gone.
    Device* liveDevice(const HandleInfo& info) {
        if (info.member >= devices_.size()) return nullptr;
        Device* d = devices_[info.member].get();
        return d->present() && d->generation() == info.generation ? d : nullptr;
    }
    void afterChange();
    void pacerLoop();
    void ensurePacer();

public:
#if !defined(_WIN32)
    // In a child made by fork(): the pacing thread is the parent's and does not exist here,
    // and its condition variable may still count it as a waiter. Both are made anew (without
    // the parent's thread being joined or destroyed); the child's next change starts its own
    // pacer. The reads in flight are the parent's threads' too, and are set aside.
    void forgetParentThreads();
#endif

private:

public:
    // Ends the pacing thread and waits for it: the library is being unloaded (or the process
    // ends), and no thread may be left running in code that goes away with it.
    void stopPacer();

private:

    bool configured_ = false;
    Config config_;
    std::unique_ptr<Bed> bed_;
    std::unique_ptr<SensorModel> sensor_;
    TraceWriter trace_;
    std::vector<std::unique_ptr<Device>> devices_;
    std::map<Handle, HandleInfo> handles_;
    Handle nextHandle_ = 0x1000;
    std::condition_variable pacer_;
    std::thread pacerThread_;  // started by the first configuration that paces, then kept
    bool pacerStopping_ = false;
};

// Never destroyed: the library may still call the driver while static objects are torn down.
std::atomic<Model*> instance{nullptr};

#if !defined(_WIN32)
// The device and its kernel driver live outside a real host's process: a child it forks finds
// them as the parent left them, and reaches them as the parent does. The model stands in for
// them inside the process, so a fork while another thread is inside the model (the acquisition
// thread completing a read) would leave the child a model locked for ever. The model's lock
// is taken around fork(), so that the child gets it free, with the model in one piece.
void lockForFork() { instance.load(std::memory_order_acquire)->mutex.lock(); }
void unlockAfterFork() { instance.load(std::memory_order_acquire)->mutex.unlock(); }
void unlockInChild() {
    Model* m = instance.load(std::memory_order_acquire);
    m->forgetParentThreads();
    m->mutex.unlock();
}
#endif

Model& model() {
    static Model* const created = [] {
        auto* m = new Model;
        instance.store(m, std::memory_order_release);
#if !defined(_WIN32)
        (void)pthread_atfork(lockForFork, unlockAfterFork, unlockInChild);
#endif
        return m;
    }();
    return *created;
}

// Ends the pacing thread when the module holding the model is unloaded or the process ends.
// Reads still waiting for their time then complete only through calls that pump the model,
// or through cancellation, which is how a stopping scan ends them. A model never used is not
// created for this.
struct PacerStop {
    ~PacerStop() {
        // At the exit of a Windows process the pacing thread is already gone, and a thread
        // ended inside the model may hold its lock for ever.
        if (rmspi::platform::processEnding()) return;
        if (Model* m = instance.load(std::memory_order_acquire)) m->stopPacer();
    }
} pacerStop;

bool Model::configureLocked(const std::string& text) {
    configured_ = true;
    for (auto& d : devices_) d->failAllReads();
    devices_.clear();
    handles_.clear();
    std::string error;
    auto parsed = parseConfig(text, error);
    std::unique_ptr<Page> page, taPage;
    if (parsed) {
        page = makePage(parsed->page, error);
        if (page) taPage = makePage(parsed->taPage, error);
        if (!page || !taPage) parsed.reset();
    }
    // Pacing runs on the real clock: against a library on a simulated clock its limits would
    // pass long before a paced line comes.
    if (parsed && parsed->realtime && !rmspi::platform::clock::realTime()) {
        error = "speed=realtime on the simulated clock of a test";
        parsed.reset();
    }
    if (parsed && !trace_.open(parsed->trace, parsed->traceBulk)) {
        error = "cannot open trace file '" + parsed->trace + "'";
        parsed.reset();
    }
    if (!parsed) {
        std::fprintf(stderr, "virtual scanner: %s in RMSPI_VIRTUAL_SCANNER; no scanner is present\n",
                     error.c_str());
        trace_.closeFile();
        config_ = Config{};
        config_.scanners = 0;
        bed_ = std::make_unique<Bed>(makeChartPage(), makeChartPage(), config_.seed);
        sensor_.reset();
        return false;
    }
    config_ = *parsed;
    bed_ = std::make_unique<Bed>(std::move(page), std::move(taPage), config_.seed);
    sensor_ = config_.ideal ? nullptr : std::make_unique<SensorModel>(config_.seed);
    const Environment env{&config_, bed_.get(), sensor_.get(), &trace_};
    for (std::uint32_t m = 0; m < config_.scanners; ++m) {
        devices_.push_back(std::make_unique<Device>(m, env));
        devices_.back()->plugIn(true);
    }
    if (config_.realtime) ensurePacer();
    pacer_.notify_all();
    return true;
}

void Model::ensurePacer() {
    if (!pacerThread_.joinable() && !pacerStopping_)
        pacerThread_ = std::thread([this] { pacerLoop(); });
}

#if !defined(_WIN32)
void Model::forgetParentThreads() {
    if (pacerThread_.joinable()) new (&pacerThread_) std::thread();
    new (&pacer_) std::condition_variable();
    // A read in flight was started by a thread of the parent and completes there; left
    // queued here, it would hold up every read the child makes behind it.
    for (auto& d : devices_) d->setReadsAside();
}
#endif

// Completes reads whose time has come (speed=realtime). Waits on the model's condition
// variable until the earliest time a device waits for, or until something changes.
void Model::pacerLoop() {
    std::unique_lock lock(mutex);
    while (!pacerStopping_) {
        const auto now = Clock::now();
        std::optional<Clock::time_point> next;
        for (auto& d : devices_) {
            if (d->deadline() && *d->deadline() <= now) d->pump(now);
            if (auto when = d->deadline(); when && (!next || *when < *next)) next = when;
        }
        if (next) pacer_.wait_until(lock, *next);
        else pacer_.wait(lock);
    }
}

void Model::stopPacer() {
    {
        std::lock_guard lock(mutex);
        pacerStopping_ = true;
    }
    pacer_.notify_all();
    if (pacerThread_.joinable()) pacerThread_.join();
}

void Model::afterChange() {
    if (!config_.realtime) return;
    ensurePacer();  // a child made by fork() paces with a thread of its own
    pacer_.notify_all();
}

ListResult Model::interfacePath(std::uint32_t index, std::string& path) {
    if (config_.replug)
        for (auto& d : devices_)
            if (!d->present()) d->plugIn(false);
    std::uint32_t seen = 0;
    for (auto& d : devices_) {
        if (!d->present()) continue;
        if (seen++ == index) {
            path = memberPath(d->member());
            return ListResult::Ok;
        }
    }
    return ListResult::NoMoreItems;
}

Handle Model::open(const std::string& path, bool overlapped) {
    trace_.openCall(path);
    std::uint32_t member = 0;
    bool pipe = false;
    if (!parsePath(path, member, pipe) || member >= devices_.size()) return kNoHandle;
    Device& d = *devices_[member];
    if (!d.present() || config_.unopenable.count(member) != 0) return kNoHandle;
    const Handle handle = nextHandle_++;
    handles_[handle] = HandleInfo{member, d.generation(), pipe, overlapped};
    return handle;
}

bool Model::close(Handle handle) {
    auto it = handles_.find(handle);
    if (it == handles_.end()) return false;
    if (Device* d = liveDevice(it->second)) {
        d->cancelHandle(handle);
        d->pump(Clock::now());
    }
    handles_.erase(it);
    trace_.closeCall();
    afterChange();
    return true;
}

bool Model::ioControl(Handle handle, std::uint32_t code, const void* in, std::uint32_t inLength, void* out,
                      std::uint32_t outLength, std::uint32_t* bytesReturned) {
    if (bytesReturned != nullptr) *bytesReturned = 0;
    auto it = handles_.find(handle);
    if (it == handles_.end() || !it->second.pipe) return false;  // the interface carries no traffic
    Device* d = liveDevice(it->second);
    const auto* input = static_cast<const std::uint8_t*>(in);
    // Without a live device every call fails anyway; a failure it would have had is no fault.
    const bool failed = config_.failIoctl.count(code) != 0 && d != nullptr && d->takeFault(Fault::FailIoctl);
    for (int ch = 0; ch < 3; ++ch) {
        if (code == kWriteCodes[ch]) {
            std::uint8_t request[64] = {};
            if (input != nullptr) std::memcpy(request, input, std::min<std::uint32_t>(inLength, 64));
            if (d == nullptr || failed || input == nullptr || inLength != 64) {
                if (input != nullptr) trace_.control(ch, request, nullptr);
                return false;
            }
            d->channelWrite(ch, request, Clock::now());
            d->pump(Clock::now());
            afterChange();
            return true;
        }
        if (code == kReadCodes[ch]) {
            if (d == nullptr) return false;
            if (failed || out == nullptr || outLength != 64) {
                d->channelReadFailed(ch);
                return false;
            }
            if (!d->channelRead(ch, static_cast<std::uint8_t*>(out))) return false;
            if (bytesReturned != nullptr) *bytesReturned = 64;
            return true;
        }
    }
    if (code == kFirmwareCode) {
        if (d == nullptr || failed || input == nullptr || inLength == 0 || inLength % 64 != 0 ||
            inLength > kMaxFirmware)
            return false;
        d->firmwareTransfer(input, inLength);
        afterChange();
        return true;
    }
    return false;
}

bool Model::startRead(Handle handle, void* buffer, std::uint32_t length, CompletionRoutine routine, void* context) {
    auto it = handles_.find(handle);
    if (it == handles_.end() || !it->second.pipe || !it->second.overlapped) return false;
    Device* d = liveDevice(it->second);
    if (d == nullptr || routine == nullptr || context == nullptr || (buffer == nullptr && length > 0) ||
        readInFlight(context))
        return false;
    PendingRead read;
    read.handle = handle;
    read.buffer = static_cast<std::uint8_t*>(buffer);
    read.length = length;
    read.target = length;
    read.routine = routine;
    read.context = context;
    d->queueRead(read, Clock::now());
    afterChange();
    return true;
}

void Model::cancelRead(void* context) {
    for (auto& d : devices_) {
        if (d->cancelRead(context)) {
            d->pump(Clock::now());
            afterChange();
            return;
        }
    }
}

bool Model::deviceGone(Handle handle) {
    const auto it = handles_.find(handle);
    return it == handles_.end() || liveDevice(it->second) == nullptr;
}

bool Model::readInFlight(void* context) const {
    return std::any_of(devices_.begin(), devices_.end(), [&](const auto& d) { return d->hasRead(context); });
}

DeviceStatus Model::status(std::uint32_t member) const {
    if (member >= devices_.size()) return DeviceStatus{};
    return devices_[member]->status();
}

}  // namespace

// ---- Public calls --------------------------------------------------------------------------

bool configure(const std::string& text) {
    Model& m = model();
    std::lock_guard lock(m.mutex);
    return m.configureLocked(text);
}

void configureOnce(const std::optional<std::string>& environmentValue) {
    Model& m = model();
    std::lock_guard lock(m.mutex);
    if (!m.configured()) m.configureLocked(environmentValue.value_or(""));
}

ListResult interfacePath(std::uint32_t index, std::string& path) {
    Model& m = model();
    std::lock_guard lock(m.mutex);
    m.ensureConfiguredLocked();
    return m.interfacePath(index, path);
}

Handle open(const std::string& path, bool overlapped) {
    Model& m = model();
    std::lock_guard lock(m.mutex);
    m.ensureConfiguredLocked();
    return m.open(path, overlapped);
}

bool close(Handle handle) {
    Model& m = model();
    std::lock_guard lock(m.mutex);
    return m.close(handle);
}

bool ioControl(Handle handle, std::uint32_t code, const void* in, std::uint32_t inLength, void* out,
               std::uint32_t outLength, std::uint32_t* bytesReturned) {
    Model& m = model();
    std::lock_guard lock(m.mutex);
    return m.ioControl(handle, code, in, inLength, out, outLength, bytesReturned);
}

bool startRead(Handle handle, void* buffer, std::uint32_t length, CompletionRoutine routine, void* context) {
    Model& m = model();
    std::lock_guard lock(m.mutex);
    return m.startRead(handle, buffer, length, routine, context);
}

void cancelRead(Handle, void* context) {
    Model& m = model();
    std::lock_guard lock(m.mutex);
    m.cancelRead(context);
}

bool readInFlight(void* context) {
    Model& m = model();
    std::lock_guard lock(m.mutex);
    return m.readInFlight(context);
}

bool deviceGone(Handle handle) {
    Model& m = model();
    std::lock_guard lock(m.mutex);
    return m.deviceGone(handle);
}

std::string memberPath(std::uint32_t member) {
    return "\\\\?\\usb#vscan#" + std::to_string(member) + "#" + kGuid;
}

std::string pipePath(std::uint32_t member) { return memberPath(member) + kPipeSuffix; }

DeviceStatus status(std::uint32_t member) {
    Model& m = model();
    std::lock_guard lock(m.mutex);
    return m.status(member);
}

std::uint8_t pageValue(Colour colour, int pageX, int pageY, bool transparency) {
    Model& m = model();
    std::lock_guard lock(m.mutex);
    m.ensureConfiguredLocked();
    return m.bed().page(transparency).value(static_cast<int>(colour), pageX, pageY);
}

std::pair<int, int> pageSize(bool transparency) {
    Model& m = model();
    std::lock_guard lock(m.mutex);
    m.ensureConfiguredLocked();
    Page& p = m.bed().page(transparency);
    return {p.width(), p.height()};
}

std::uint8_t idealRaw(Colour colour, int sensorPixel, int motorLine, bool lampOn, bool transparency) {
    Model& m = model();
    std::lock_guard lock(m.mutex);
    m.ensureConfiguredLocked();
    if (!lampOn) return 0;
    return m.bed().value(static_cast<int>(colour), sensorPixel, motorLine, transparency);
}

std::vector<DustSpeck> dustSpecks() {
    Model& m = model();
    std::lock_guard lock(m.mutex);
    m.ensureConfiguredLocked();
    return m.bed().dust();
}

}  // namespace vscan
