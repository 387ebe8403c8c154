// One virtual scanner: what it answers on each channel and how it streams a scan.
#include "device.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <initializer_list>

#include "virtual_scanner/firmware_image.h"

namespace vscan {

namespace {

using Reply = std::array<std::uint8_t, 64>;

// Byte 0 of a reply carries one of these codes: the command was carried out, was put off and has
// to be sent again, or was turned down.
constexpr std::uint8_t kDone = 0;
constexpr std::uint8_t kBusy = 1;
constexpr std::uint8_t kRefused = 2;

constexpr std::array<std::uint8_t, 6> kPowerOnFrontEnd{32, 2, 32, 2, 32, 2};
constexpr std::array<std::uint16_t, 6> kPowerOnExposure{4, 325, 4, 325, 4, 325};

Reply answer(std::uint8_t code) {
    Reply r{};
    r[0] = code;
    return r;
}

// Low byte first: the bytes 0x28, 0x0A give 0x0A28, which is 2600.
std::uint16_t le16(const std::uint8_t* at) { return static_cast<std::uint16_t>(at[0] | at[1] << 8); }

// Channel 1 takes only the repeated-group form: eight groups of code, 1, six zeros.
bool isRepeatedGroup(const std::uint8_t* r) {
    for (int g = 0; g < 8; ++g) {
        const std::uint8_t* group = r + 8 * g;
        if (group[0] != r[0] || group[1] != 1) return false;
        for (int k = 2; k < 8; ++k)
            if (group[k] != 0) return false;
    }
    return true;
}

}  // namespace

Device::Device(std::uint32_t member, const Environment& environment) : member_(member), env_(environment) {}

// Only the first plug-in takes the flag and the running firmware from the configuration. A
// replugged device comes up with flag 0 and no firmware, so the host has to load it again. The
// generation and plug counters carry on; the other counters restart.
void Device::plugIn(bool firstPlug) {
    present_ = true;
    ++generation_;
    ++plugCount_;
    flag_ = firstPlug ? env_.config->flag : 0;
    firmwareRunning_ = firstPlug && env_.config->firmwareRunning;
    image_.clear();
    if (firmwareRunning_) image_ = firmware::buildImage();
    channels_ = {};
    busyLeft_ = env_.config->busy;
    // Without a fault_count the zeros do not matter, since takeFault() returns before it reads
    // them.
    faultsLeft_.fill(env_.config->faultCount.value_or(0));
    resetEngine();
    linesSincePlug_ = 0;
    linesThisScan_ = 0;
    scansStarted_ = 0;
    scansEnded_ = 0;
    firmwareTransfers_ = 0;
    commandsAnswered_ = 0;
}

// Also drops the window, so command 67 is refused until a new command 32. Queued reads stay where
// they are: a later pump() completes those with some bytes and leaves empty ones waiting.
void Device::resetEngine() {
    stream_.open = false;
    stream_.lineHeld = false;
    window_.reset();
    frontEnd_ = kPowerOnFrontEnd;
    exposure_ = kPowerOnExposure;
    adapterPosition_ = 0;
    misc_ = 0;
}

void Device::unplug() {
    if (!present_) return;
    present_ = false;
    env_.trace->unplug();
    stream_.open = false;
    stream_.lineHeld = false;
    // A reply not fetched yet is lost, and channelRead() then returns false.
    channels_ = {};
    failAllReads();
}

void Device::failAllReads() {
    // Reads set aside were queued earlier than those in reads_, so they end first. Each one is
    // copied and removed before its routine runs, so the queue no longer holds it by then.
    for (std::deque<PendingRead>* queue : {&setAside_, &reads_}) {
        while (!queue->empty()) {
            PendingRead read = queue->front();
            queue->pop_front();
            complete(read, ReadEnd::Gone);
        }
    }
    deadline_.reset();
}

// Each kind counts on its own: a busy, refused or failed reply is one firing, and so is a
// scan or capture in which the stream stalled or a read came up short.
bool Device::takeFault(Fault kind) {
    // With fault_count=2 each kind fires twice and then returns false for good until the next
    // plug-in. Callers test their own condition first, so that a fault which would not apply uses
    // up nothing.
    if (!env_.config->faultCount) return true;
    std::uint64_t& left = faultsLeft_[static_cast<std::size_t>(kind)];
    if (left == 0) return false;
    --left;
    return true;
}

void Device::complete(PendingRead& read, ReadEnd end) {
    // Cancelled reads and those cut off by an unplug leave no bulk entry in the trace.
    if (end == ReadEnd::Done) env_.trace->bulk(read.length, read.filled);
    read.routine(read.context, read.filled, end);
}

// ---- Channels ------------------------------------------------------------------------------

void Device::channelWrite(int channel, const std::uint8_t* request64, Clock::time_point now) {
    ChannelState& ch = channels_[channel];
    std::memcpy(ch.request.data(), request64, 64);
    // The command takes effect now, at the write, whether or not its reply is fetched. A second
    // write before the read replaces the reply.
    ch.reply = execute(channel, request64, now);
    ch.waiting = true;
}

bool Device::channelRead(int channel, std::uint8_t* reply64) {
    ChannelState& ch = channels_[channel];
    // One write gives one reply: a read without a waiting reply returns false and leaves the
    // buffer untouched.
    if (!ch.waiting) return false;
    std::memcpy(reply64, ch.reply.data(), 64);
    env_.trace->control(channel, ch.request.data(), ch.reply.data());
    ch.waiting = false;
    return true;
}

void Device::channelReadFailed(int channel) {
    ChannelState& ch = channels_[channel];
    if (!ch.waiting) return;
    env_.trace->control(channel, ch.request.data(), nullptr);
    // The reply is used up even though it did not arrive, so the next read cannot pick up a stale
    // one.
    ch.waiting = false;
}

void Device::firmwareTransfer(const std::uint8_t* image, std::uint32_t length) {
    // The boot loader takes the image: whatever ran stops until command 105 starts the new one.
    image_.assign(image, image + length);
    // The image is just stored here. Command 105 checks it, and until that succeeds
    // executeScanner() refuses the other codes.
    firmwareRunning_ = false;
    resetEngine();
    ++firmwareTransfers_;
    env_.trace->firmware(length, firmware::fnv1a32(image, length));
}

Reply Device::execute(int channel, const std::uint8_t* request, Clock::time_point now) {
    // With busy=2 the first two attempts answer busy and change nothing else; the third runs the
    // command and rearms the count for the next one. If the fault budget runs out sooner, the
    // command runs at once.
    if (busyLeft_ > 0 && takeFault(Fault::Busy)) {
        --busyLeft_;
        return answer(kBusy);
    }
    busyLeft_ = env_.config->busy;
    ++commandsAnswered_;
    const Config& config = *env_.config;
    const auto refused = [&](std::uint8_t code) {
        return config.refuse.count(code) != 0 && takeFault(Fault::Refuse);
    };
    // The refuse list and the state of the firmware play no part on this channel, but the busy
    // count above does.
    if (channel == 2) {
        // The driver's own flag: byte 0 = 0 reads it into reply byte 1, 1 writes request byte 2.
        if (request[1] != 1) return answer(kRefused);
        if (request[0] == 0) {
            Reply r = answer(kDone);
            r[1] = flag_;
            return r;
        }
        if (request[0] == 1) {
            flag_ = request[2];
            return answer(kDone);
        }
        return answer(kRefused);
    }
    if (channel == 1) {
        if (!isRepeatedGroup(request) || refused(request[0])) return answer(kRefused);
        Reply r = answer(kDone);
        // Answered without running firmware too, so a host can find out whether it has to load
        // one.
        if (request[0] == 112) r[2] = firmwareRunning_ ? 0xFF : 0;
        else if (request[0] == 116) r[2] = config.service;
        else return answer(kRefused);
        return r;
    }
    if (request[1] != 1 || refused(request[0])) return answer(kRefused);
    return executeScanner(request, now);
}

Reply Device::executeScanner(const std::uint8_t* request, Clock::time_point now) {
    const std::uint8_t code = request[0];
    if (!firmwareRunning_ && code != 105) return answer(kRefused);
    switch (code) {
        case 16:  // power
        case 18:  // carriage home, first part
        case 36:  // carriage home, second part
            return answer(kDone);
        case 32: {
            const ScanWindow window = ScanWindow::fromRequest(request);
            if (!windowProblem(window).empty()) {
                window_.reset();  // a refused window leaves no window to start
                return answer(kRefused);
            }
            // startScan() copies the window, so a new one set during a scan takes effect at the
            // next start.
            window_ = window;
            return answer(kDone);
        }
        case 34:
            // Six 6-bit registers: a byte above 63 fits none of them.
            if (std::any_of(request + 2, request + 8, [](std::uint8_t b) { return b > 63; }))
                return answer(kRefused);
            // Copied after all six were checked, so a refused request leaves the registers as they
            // were.
            std::copy(request + 2, request + 8, frontEnd_.begin());
            return answer(kDone);
        case 37: {
            // Miscellaneous control: argument byte 0 selects the setting; the device answers
            // with the 58 argument bytes it applied (reply bytes 2..59 = request bytes 2..59).
            misc_ = request[2];
            Reply r = answer(kDone);
            std::copy(request + 2, request + 60, r.begin() + 2);
            return r;
        }
        case 53:
            // Ready: busy while the carriage travels to the window after a start.
            if (stream_.open && !stream_.arrived) {
                // With ready_busy=3 three queries answer busy, the third of them calls arrive(),
                // and the fourth answers done. The count is at least 1 here, because startScan()
                // arrives at once when it is 0.
                if (--stream_.readyBusyLeft == 0) arrive(now);
                return answer(kBusy);
            }
            return answer(kDone);
        case 66:
            // The window stays, so command 67 can start the same scan again. The counter goes up
            // even when no scan was open.
            endScan();
            ++scansEnded_;
            return answer(kDone);
        case 67:
            if (!window_) return answer(kRefused);
            startScan(now);
            return answer(kDone);
        case 105:
            // The check comes before any change, so a refused image leaves the window, the
            // registers and the stream alone.
            if (!firmware::validateImage(image_.data(), image_.size())) return answer(kRefused);
            firmwareRunning_ = true;
            resetEngine();
            return answer(kDone);
        case 115: {
            Reply r = answer(kDone);
            std::copy(env_.config->info.begin(), env_.config->info.end(), r.begin() + 2);
            return r;
        }
        case 116:
            adapterPosition_ = le16(request + 2);
            return answer(kDone);
        case 118:
            // Six 16-bit values, taken from request bytes 2 to 13.
            for (int i = 0; i < 6; ++i) exposure_[i] = le16(request + 2 + 2 * i);
            return answer(kDone);
        default:
            return answer(kRefused);
    }
}

// ---- Scan stream ---------------------------------------------------------------------------

void Device::startScan(Clock::time_point now) {
    // The stream must be closed before pump(), which would otherwise go on filling reads with
    // lines of the old scan. Reads without any bytes stay queued for the new one.
    endScan();
    pump(now);  // a read left part-filled by the previous scan completes with what it has
    Stream& s = stream_;
    s.window = *window_;
    s.colours = s.window.colours();
    s.lineBytes = s.window.lineBytes;
    s.totalLines = s.window.rawLines;
    s.produced = 0;
    s.line.assign(s.lineBytes, 0);
    s.linePos = 0;
    s.lineHeld = false;
    s.selector = LineSelector(s.window.yOrigin, s.window.yResolution);
    // Serials start at 1 after a plug-in. pump() compares them with the one noted in a read to
    // count that read once per scan, and the noise of the scan starts from it too.
    s.serial = ++scansStarted_;
    s.readsServed = 0;
    s.stalled = false;
    s.exhausted = false;
    linesThisScan_ = 0;

    // Lamp, pixel positions and bed indices are fixed for the whole scan.
    s.adapter = s.window.adapterLamp();
    const auto offsets = selectedPixelOffsets(s.window.xResolution, s.lineBytes, nullptr);
    std::vector<std::int64_t> pixels(offsets.size());
    s.index.resize(offsets.size());
    for (std::size_t i = 0; i < offsets.size(); ++i) {
        pixels[i] = static_cast<std::int64_t>(s.window.xOrigin) + offsets[i];
        s.index[i] = env_.bed->indexOf(pixels[i], s.adapter);
    }
    // Leading pixels that sit side by side in the page row are copied in one go.
    s.run = s.index.empty() ? 0 : 1;
    while (s.run < s.index.size() && s.index[s.run] == s.index[0] + s.run) ++s.run;
    s.dust.clear();
    // Without a sensor model, lines carry plain page values: no dust, no noise and no analog
    // chain.
    if (env_.sensor != nullptr) {
        const AnalogSettings settings{frontEnd_, exposure_, !s.window.dark(), s.adapter ? Lamp::Adapter : Lamp::Leds};
        for (int c = 0; c < 3; ++c) env_.sensor->prepare(c, pixels, settings, s.setups[c]);
        s.noiseCursor = env_.sensor->noiseStart(s.serial);
        // Each speck is turned into positions within the line once per scan. At a coarse x
        // resolution a narrow speck can fall between the selected pixels and is then left out.
        for (const DustSpeck& speck : env_.bed->dust()) {
            Stream::DustHits hits{speck.y0, speck.y1, speck.transmission, {}};
            for (std::size_t i = 0; i < pixels.size(); ++i)
                if (pixels[i] >= speck.x0 && pixels[i] < speck.x1) hits.at.push_back(static_cast<std::uint32_t>(i));
            if (!hits.at.empty()) s.dust.push_back(std::move(hits));
        }
    }
    s.period = Clock::duration::zero();
    if (env_.config->realtime) {
        // The slower of bus and line time sets the pace. A line of 5100 bytes at 40 million bytes
        // per second takes 127.5 microseconds, less than the default line_us of 1500, so a line is
        // due every 1.5 ms.
        const double busSeconds = s.lineBytes / (env_.config->busMbps * 1e6);
        const double lineSeconds = env_.config->lineUs * 1e-6;
        s.period = std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(std::max(busSeconds, lineSeconds)));
    }
    s.open = true;
    s.arrived = false;
    s.readyBusyLeft = env_.config->readyBusy;
    if (s.readyBusyLeft == 0) arrive(now);
}

void Device::arrive(Clock::time_point now) {
    stream_.arrived = true;
    // The first line is due one period after arrival, not after the start command.
    stream_.nextReady = now + stream_.period;
}

void Device::endScan() {
    // Whatever was not read yet is discarded; the stream has ended.
    stream_.open = false;
    // Drops the rest of a line that a read had taken only in part.
    stream_.lineHeld = false;
}

// False means no line now: the stream is closed, the carriage still travels, the lines ran out,
// the stream stalled or the next line is not due. Of the last four only running out sets
// `exhausted`, which lets pump() finish a part-filled read; otherwise that read keeps waiting.
bool Device::produceLine(Clock::time_point now) {
    Stream& s = stream_;
    if (!s.open || !s.arrived) return false;
    if (s.produced >= s.totalLines) {
        s.exhausted = true;
        return false;
    }
    // `stalled` holds the stall for the rest of the scan at the cost of one firing. Once the
    // budget is spent lines flow past this point. With stall_after=0 not even the first line
    // comes.
    if (env_.config->stallAfter && s.produced >= *env_.config->stallAfter &&
        (s.stalled || takeFault(Fault::Stall))) {
        s.stalled = true;
        return false;
    }
    if (env_.config->realtime && now < s.nextReady) {
        // Tells when a waiting read can get its next line; pump() clears it on entry and sets it
        // again through here if it still has to wait.
        deadline_ = s.nextReady;
        return false;
    }
    const int k = static_cast<int>(s.produced % s.colours);
    if (k == 0) s.motorLine = s.selector.next();
    const int colour = s.colours == 3 ? 2 - k : 1;  // blue, green, red; one colour: green
    std::uint8_t* out = s.line.data();
    if (env_.sensor == nullptr && s.window.dark()) {
        std::memset(out, 0, s.lineBytes);
    } else {
        // Page values first, then (non-ideal) the dust of this line and the analog chain.
        const std::uint8_t* row = env_.bed->row(colour, s.motorLine, s.adapter);
        std::memcpy(out, row + s.index[0], s.run);
        const std::uint32_t* index = s.index.data();
        // Pixels beyond the leading run are looked up one by one. Positions off the page point at
        // the sentinels 255 and 0 at the end of the row, so no range test is needed.
        for (std::uint32_t i = s.run; i < s.lineBytes; ++i) out[i] = row[index[i]];
        if (env_.sensor != nullptr) {
            // Dust dims the light before the sensor sees it, so it has to be applied ahead of
            // render().
            for (const auto& speck : s.dust) {
                if (s.motorLine < speck.y0 || s.motorLine >= speck.y1) continue;
                for (std::uint32_t i : speck.at)
                    out[i] = static_cast<std::uint8_t>(static_cast<float>(out[i]) * speck.transmission + 0.5f);
            }
            env_.sensor->render(s.setups[colour], out, s.lineBytes, s.noiseCursor);
        }
    }
    ++s.produced;
    s.linePos = 0;
    s.lineHeld = true;
    // Counted from the due time, not from `now`: after a late call several lines can follow at
    // once and the average rate holds.
    if (env_.config->realtime) s.nextReady += s.period;
    return true;
}

// ---- Reads ---------------------------------------------------------------------------------

void Device::queueRead(const PendingRead& read, Clock::time_point now) {
    // The read can complete, and its routine run, before this returns if the scan already has the
    // bytes.
    reads_.push_back(read);
    pump(now);
}

bool Device::hasRead(void* context) const {
    const auto of = [&](const PendingRead& r) { return r.context == context; };
    return std::any_of(reads_.begin(), reads_.end(), of) || std::any_of(setAside_.begin(), setAside_.end(), of);
}

bool Device::cancelRead(void* context) {
    for (std::deque<PendingRead>* queue : {&reads_, &setAside_}) {
        for (auto it = queue->begin(); it != queue->end(); ++it) {
            if (it->context == context) {
                // The read is copied because erase() destroys the entry, and the loop is left
                // right afterwards because `it` is no longer valid.
                PendingRead read = *it;
                queue->erase(it);
                complete(read, ReadEnd::Cancelled);
                return true;
            }
        }
    }
    return false;
}

// pump() does not serve reads set aside, so they get no more data and end by a cancel or an
// unplug. Appending keeps them in the order they were queued.
void Device::setReadsAside() {
    setAside_.insert(setAside_.end(), reads_.begin(), reads_.end());
    reads_.clear();
    deadline_.reset();
}

void Device::cancelHandle(Handle handle) {
    for (std::deque<PendingRead>* queue : {&reads_, &setAside_}) {
        for (auto it = queue->begin(); it != queue->end();) {
            if (it->handle == handle) {
                PendingRead read = *it;
                it = queue->erase(it);
                complete(read, ReadEnd::Cancelled);
            } else {
                ++it;
            }
        }
    }
}

// Serves the oldest read first, and lines and reads need not match in size. With lines of 5100
// bytes a read of 8192 takes one line and 3092 bytes of the next; the other 2008 stay held for the
// read after it.
void Device::pump(Clock::time_point now) {
    deadline_.reset();
    const Config& config = *env_.config;
    Stream& s = stream_;
    while (!reads_.empty()) {
        PendingRead& r = reads_.front();
        if (s.open && r.numberedInScan != s.serial) {
            r.numberedInScan = s.serial;
            // The count is at least 1 after the increment, so the fallback 0 matches no read. A
            // read of 16384 bytes is cut to 8192, but not below what it already holds, and still
            // ends as Done.
            if (++s.readsServed == config.shortReadAt.value_or(0) && takeFault(Fault::ShortRead))
                r.target = std::max(r.filled, r.length / 2);
        }
        // Tested before a line is produced, so a full read does not wait for a line it has no use
        // for.
        if (r.filled >= r.target) {
            PendingRead done = r;
            reads_.pop_front();
            complete(done, ReadEnd::Done);
            continue;
        }
        if (!s.lineHeld && !produceLine(now)) {
            // Like a short packet ending a transfer: once the stream has ended, a read that has
            // some bytes completes with them; one that has none waits for a next scan.
            const bool ended = !s.open || s.exhausted;
            if (ended && r.filled > 0) {
                PendingRead done = r;
                reads_.pop_front();
                complete(done, ReadEnd::Done);
                continue;
            }
            // The read stays at the front with its bytes, and a later pump() carries on from
            // there.
            break;
        }
        const std::uint32_t n = std::min(r.target - r.filled, s.lineBytes - s.linePos);
        std::memcpy(r.buffer + r.filled, s.line.data() + s.linePos, n);
        r.filled += n;
        s.linePos += n;
        if (s.linePos == s.lineBytes) {
            s.lineHeld = false;
            // Lines count when their last byte is handed over, not when they are produced.
            ++linesSincePlug_;
            ++linesThisScan_;
            if (config.unplugAfter && linesSincePlug_ >= *config.unplugAfter) {
                // A read that this very line filled still completes as Done; unplug() ends the
                // remaining ones as Gone.
                if (r.filled >= r.target) {
                    PendingRead done = r;
                    reads_.pop_front();
                    complete(done, ReadEnd::Done);
                }
                unplug();
                return;
            }
        }
    }
}

DeviceStatus Device::status() const {
    DeviceStatus st;
    st.configured = true;
    st.present = present_;
    st.plugCount = plugCount_;
    st.firmwareRunning = firmwareRunning_;
    st.driverFlag = flag_;
    st.window = window_;
    st.frontEnd = frontEnd_;
    st.exposure = exposure_;
    st.adapterPosition = adapterPosition_;
    st.miscControl = misc_;
    st.linesSincePlug = linesSincePlug_;
    // Keeps the count of the last scan after it has ended, until the next start or plug-in.
    st.linesThisScan = linesThisScan_;
    st.scansStarted = scansStarted_;
    st.scansEnded = scansEnded_;
    st.scanning = stream_.open;
    st.firmwareTransfers = firmwareTransfers_;
    st.commandsAnswered = commandsAnswered_;
    return st;
}

}  // namespace vscan
