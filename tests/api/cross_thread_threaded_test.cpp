// Cross-thread interleavings of a host's calls, each run for many rounds with random delays: StopScan during ReadScannedData and around StartScan, fork() during another thread's delivery, GetParameters while SetParameters changes the plan.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "api/scan_export_support.h"
#include "platform/platform.h"

namespace {

using namespace rmspi;
using namespace rmspi::test;
using SteadyClock = std::chrono::steady_clock;
using std::chrono::microseconds;
using std::chrono::nanoseconds;

// ---- What every case uses ----

// An ideal scanner showing a page `height` pixels tall (1/600 inch each) on which every line
// differs from every other, so that a line delivered in another's place shows (on the ramp, or
// on the lid beyond a short page, all lines are alike). The page is narrow, the lid white
// beside it: a small page keeps the process small, which fork() copies. No trace: thousands
// of rounds would write hundreds of megabytes of it.
constexpr int kLinesPageWidth = 256;

void openQuietScanner(int height) {
    writeSettings("");
    const std::string page = writePage("lines.pnm", kLinesPageWidth, height, pageByte);
    useVirtualScanner("ideal=1;page=" + page + ";trace=/dev/null");
    ASSERT_NE(_Open(), 0);
}

// A page for the windows of a request, from the glass's first line to below the window.
int pageHeightFor(const ScanRequest& request) { return 2 * request.window.bottom + 200; }

// The random delays are spun on the real clock: a sleep would go through the library's clock,
// which on the simulated clock does not pass while the other side runs.
void spin(nanoseconds duration) {
    const auto end = SteadyClock::now() + duration;
    while (SteadyClock::now() < end) {
    }
}

class Jitter {
public:
    explicit Jitter(std::uint64_t seed) : engine_(seed) {}
    nanoseconds upTo(nanoseconds limit) {
        return nanoseconds(std::uniform_int_distribution<std::int64_t>(0, limit.count())(engine_));
    }
    int between(int low, int high) { return std::uniform_int_distribution<int>(low, high)(engine_); }

private:
    std::mt19937_64 engine_;
};

// A second host thread that makes its call `delay` after go(). Its own thread, not a
// TestThread: its spin must not hold the simulated clock (StartScan's pauses, the ring's
// hand-over waits go on meanwhile). It runs before go(), so that the two sides' delays start
// together rather than one of them after a thread's start-up.
class SecondThread {
public:
    template <typename Call>
    SecondThread(nanoseconds delay, Call call)
        : thread_([this, delay, call] {
              running_.store(true, std::memory_order_release);
              while (!go_.load(std::memory_order_acquire)) std::this_thread::yield();
              spin(delay);
              call();
          }) {
        while (!running_.load(std::memory_order_acquire)) std::this_thread::yield();
    }
    SecondThread(const SecondThread&) = delete;
    SecondThread& operator=(const SecondThread&) = delete;
    ~SecondThread() {
        if (thread_.joinable()) thread_.join();
    }
    void go() { go_.store(true, std::memory_order_release); }
    void join() { thread_.join(); }

private:
    std::atomic<bool> running_{false};
    std::atomic<bool> go_{false};
    std::thread thread_;
};

RmspiScanGeometry currentPlan() {
    RmspiScanGeometry plan{};
    plan.status = 0xFFFF;
    EXPECT_EQ(GetParameters(&plan), 1);
    return plan;
}

bool samePlan(const RmspiScanGeometry& a, const RmspiScanGeometry& b) {
    return a.status == b.status && a.resolutionX == b.resolutionX && a.resolutionY == b.resolutionY &&
           a.bytesPerLine == b.bytesPerLine && a.imageLines == b.imageLines;
}

std::string describe(const RmspiScanGeometry& plan) {
    return "status " + std::to_string(plan.status) + ", " + std::to_string(plan.resolutionX) + " x " +
           std::to_string(plan.resolutionY) + " dpi, " + std::to_string(plan.bytesPerLine) + " bytes x " +
           std::to_string(plan.imageLines) + " lines";
}

constexpr std::uint8_t kHostFill = 0xAA;  // what the host's buffer holds before a call

// A host's buffer for `wanted` lines, before the call.
Delivery hostBuffer(std::uint32_t wanted, std::uint32_t lineBytes) {
    Delivery d;
    d.bytes.assign(std::max<std::size_t>(std::size_t{wanted} * lineBytes, 1), kHostFill);
    return d;
}

// ReadScannedData as a host calls it, into a buffer of exactly the lines asked for.
void readInto(Delivery& d, std::uint32_t wanted) {
    RmspiReadScannedData record{};
    record.status = 0xFFFF;
    record.linesWanted = static_cast<std::uint16_t>(wanted);
    record.linesDelivered = 0xFFFF;
    record.buffer = d.bytes.data();
    d.result = ReadScannedData(&record);
    d.status = record.status;
    d.delivered = record.linesDelivered;
}

Delivery readLines(std::uint32_t wanted, std::uint32_t lineBytes) {
    Delivery d = hostBuffer(wanted, lineBytes);
    readInto(d, wanted);
    return d;
}

// The lines of an uninterrupted scan, which every interrupted one is compared with.
struct Reference {
    RmspiScanGeometry plan{};
    std::vector<std::uint8_t> bytes;
    std::uint32_t lines() const { return plan.imageLines; }
    const std::uint8_t* line(std::uint32_t i) const {
        return bytes.data() + std::size_t{i} * plan.bytesPerLine;
    }
};

// The first of the delivered lines that is not the reference's line `first + i`, or -1.
long firstWrongLine(const Delivery& d, const Reference& ref, std::uint32_t first) {
    const std::size_t lineBytes = ref.plan.bytesPerLine;
    for (std::uint32_t i = 0; i < d.delivered; ++i) {
        if (first + i >= ref.lines()) return i;
        if (std::memcmp(d.bytes.data() + i * lineBytes, ref.line(first + i), lineBytes) != 0) return i;
    }
    return -1;
}

// What a counted line that is not the scan's holds: the kind of a finding.
std::string wrongLine(const Delivery& d, long i, std::uint32_t lineBytes) {
    const std::uint8_t* line = d.bytes.data() + static_cast<std::size_t>(i) * lineBytes;
    const auto all = [&](std::uint8_t v) { return std::all_of(line, line + lineBytes, [v](std::uint8_t b) { return b == v; }); };
    if (all(kHostFill)) return "a counted line the library never wrote (the host's fill)";
    if (all(0)) return "a counted line of zeros";
    return "a counted line that is not the scan's";
}

std::string where(const Delivery& d, long wrong) {
    return (wrong >= 0 ? "line " + std::to_string(wrong) + " of " : "") + std::to_string(d.delivered) +
           " lines counted, status " + std::to_string(d.status) + ", result " + std::to_string(d.result);
}

// SetParameters, StartScan, every line in one call, StopScan, as a host scans without a second
// thread; empty when each answered as it should, else what went wrong.
std::string scanWhole(const ScanRequest& request, Reference& out) {
    RmspiScanParameters parameters = parametersRecord(request);
    if (SetParameters(&parameters) == 0 || parameters.status != StatusOk)
        return "SetParameters refused, status " + std::to_string(parameters.status);
    out.plan = currentPlan();
    const Outcome started = startScan();
    if (started.result != 1 || started.status != StatusScanStarting)
        return "StartScan answered " + std::to_string(started.result) + ", status " + std::to_string(started.status);
    const Delivery d = readLines(out.plan.imageLines, out.plan.bytesPerLine);
    const Outcome stopped = stopScan();
    if (d.result != 1 || d.status != StatusOk || d.delivered != out.plan.imageLines)
        return "the read delivered " + std::to_string(d.delivered) + " of " + std::to_string(out.plan.imageLines) +
               " lines, status " + std::to_string(d.status);
    if (stopped.result != 1 || stopped.status != StatusOk) return "StopScan answered " + std::to_string(stopped.result);
    out.bytes.assign(d.bytes.begin(), d.bytes.begin() + std::size_t{d.delivered} * out.plan.bytesPerLine);
    return {};
}

// The same scan again, which must give the reference's lines.
std::string scanAgain(const ScanRequest& request, const Reference& ref) {
    Reference again;
    std::string problem = scanWhole(request, again);
    if (problem.empty() && again.bytes != ref.bytes) problem = "its lines differ from the uninterrupted scan's";
    return problem;
}

// Wrong answers over the rounds by kind: how many times each came, and the first of them.
class Findings {
public:
    void add(const std::string& kind, int round, const std::string& detail = {}) {
        std::lock_guard lock(mutex_);
        Kind& k = kinds_[kind];
        if (k.times++ == 0) k.first = "round " + std::to_string(round) + (detail.empty() ? "" : ": " + detail);
    }
    bool none() const {
        std::lock_guard lock(mutex_);
        return kinds_.empty();
    }
    std::string report() const {
        std::lock_guard lock(mutex_);
        std::string text;
        for (const auto& [kind, k] : kinds_)
            text += "\n  " + kind + ": " + std::to_string(k.times) + " times (first in " + k.first + ")";
        return text;
    }

private:
    struct Kind {
        long times = 0;
        std::string first;
    };
    mutable std::mutex mutex_;
    std::map<std::string, Kind> kinds_;
};

// How the rounds fell (where the interleaving landed), printed and recorded with the test.
class Landings {
public:
    void add(const std::string& landing, long count = 1) { counts_[landing] += count; }
    void record(const char* what) const {
        std::string text;
        for (const auto& [landing, count] : counts_)
            text += (text.empty() ? "" : "; ") + landing + ": " + std::to_string(count);
        ::testing::Test::RecordProperty(what, text);
        std::printf("%s: %s\n", what, text.c_str());
    }

private:
    std::map<std::string, long> counts_;
};

// Ends the process when the rounds stop moving for a minute of real time, naming the round
// that hangs: a hang is a finding, and where it happened is the evidence.
class Watchdog {
public:
    explicit Watchdog(std::string what) : what_(std::move(what)), thread_([this] { watch(); }) {}
    ~Watchdog() {
        {
            std::lock_guard lock(mutex_);
            ended_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;
    void at(int round) {
        round_.store(round, std::memory_order_relaxed);
        moves_.fetch_add(1, std::memory_order_relaxed);
    }

private:
    static constexpr auto kStall = std::chrono::seconds(60);
    void watch() {
        std::unique_lock lock(mutex_);
        long seen = moves_.load(std::memory_order_relaxed);
        while (!changed_.wait_for(lock, kStall, [this] { return ended_; })) {
            const long now = moves_.load(std::memory_order_relaxed);
            if (now == seen) {
                std::fprintf(stderr, "%s: round %d has not ended in %lld s\n", what_.c_str(),
                             round_.load(std::memory_order_relaxed), static_cast<long long>(kStall.count()));
                std::abort();
            }
            seen = now;
        }
    }
    std::string what_;
    std::atomic<int> round_{-1};
    std::atomic<long> moves_{0};
    std::mutex mutex_;
    std::condition_variable changed_;
    bool ended_ = false;
    std::thread thread_;
};

// ---- The table ----

enum class Interleaving {
    StopDuringRead,      // a Cancel button's StopScan while the worker's ReadScannedData delivers
    StopAroundStart,     // the same StopScan just before, during or just after StartScan
    ForkDuringDelivery,  // fork() while another thread's ReadScannedData delivers
    QueryDuringSet,      // GetParameters on other threads while SetParameters changes the plan
};

struct Case {
    const char* name;
    Interleaving kind;
    ScanRequest request;
    ScanRequest other;  // the second plan of QueryDuringSet; the child's own scan of ForkDuringDelivery
    int rounds;                 // under AddressSanitizer and without a sanitizer
    int threadSanitizerRounds;  // what fits the CI's time under ThreadSanitizer, many times slower
};

// RMSPI_CROSS_THREAD_ROUNDS overrides the table, for a longer hunt than CI has time for.
int roundsOf(const Case& c) {
    if (const char* rounds = std::getenv("RMSPI_CROSS_THREAD_ROUNDS")) return std::atoi(rounds);
#if defined(__SANITIZE_THREAD__)
    return c.threadSanitizerRounds;
#else
    return c.rounds;
#endif
}

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

// ---- StopScan from another thread during ReadScannedData ----
//
// rmspi.h: StopScan from another thread "stops the scan under ReadScannedData, which answers
// status 29 after the lines it had delivered". So every line the call counts is the scan's
// line (the same as an uninterrupted scan's), and the call answers 29, with result 1 once it
// has delivered a line (no line delivered: the stop may have come before the call looked, and
// result 0 is what a read of an already failed scan answers). A stop that lands only after the
// call had every line it asked for leaves nothing to cut: that call may answer 0. Then the
// scan is over and the next SetParameters and StartScan work, whether or not the host calls
// StopScan itself once more.
//
// Simulated clock: every StartScan shades (two captures with a 100 ms pause each), which on
// the real clock would cost 200 ms a round; nothing here is about real time.

// On the simulated clock the sleep ends only once every thread that takes part waits: the
// acquisition thread then waits for a free slot, the ring full (each scan is taller than it).
void waitUntilTheRingIsFull() { platform::sleepMs(500); }

// What is wrong with a read that another thread's StopScan cut, or empty.
std::string judgeStoppedRead(const Delivery& d, std::uint32_t wanted, const Reference& ref) {
    if (d.delivered > wanted) return "more lines counted than asked for";
    if (const long wrong = firstWrongLine(d, ref, 0); wrong >= 0) return wrongLine(d, wrong, ref.plan.bytesPerLine);
    if (d.status == StatusOk) return d.delivered == wanted && d.result == 1 ? "" : "status 0 with lines missing";
    if (d.status != StatusAcquisitionFailed) return "status " + std::to_string(d.status);
    if (d.delivered > 0 && d.result != 1) return "result 0 after lines";
    return {};
}

void stopDuringRead(const Case& c, int rounds, Findings& findings, Landings& landings) {
    ASSERT_NO_FATAL_FAILURE(openQuietScanner(pageHeightFor(c.request)));
    Reference ref;
    ASSERT_EQ(scanWhole(c.request, ref), "");  // the first StartScan calibrates
    const std::uint32_t lines = ref.lines();
    const std::uint32_t lineBytes = ref.plan.bytesPerLine;

    // The stops are spread over as long as an uninterrupted call takes from a full ring.
    nanoseconds callTime{0};
    for (int i = 0; i < 3; ++i) {
        ASSERT_NO_FATAL_FAILURE(setScanParameters(c.request));
        ASSERT_EQ(startScan().result, 1);
        waitUntilTheRingIsFull();
        Delivery d = hostBuffer(lines, lineBytes);
        const auto before = SteadyClock::now();
        readInto(d, lines);
        callTime = std::max(callTime, nanoseconds(SteadyClock::now() - before));
        ASSERT_EQ(d.delivered, lines);
        ASSERT_EQ(firstWrongLine(d, ref, 0), -1);
        ASSERT_EQ(stopScan().result, 1);
    }
    ::testing::Test::RecordProperty("stopsSpreadOverMicroseconds", std::to_string(callTime.count() / 1000));

    Jitter jitter(0x5170u);
    Watchdog watchdog(c.name);
    for (int round = 0; round < rounds; ++round) {
        watchdog.at(round);
        RmspiScanParameters parameters = parametersRecord(c.request);
        if (SetParameters(&parameters) == 0 || parameters.status != StatusOk) {
            findings.add("SetParameters after the stop refused", round, "status " + std::to_string(parameters.status));
            continue;
        }
        const Outcome started = startScan();
        if (started.result != 1 || started.status != StatusScanStarting) {
            findings.add("StartScan after the stop failed", round,
                         std::to_string(started.result) + ", status " + std::to_string(started.status));
            (void)stopScan();
            continue;
        }
        waitUntilTheRingIsFull();

        Outcome stop;
        SecondThread canceller(jitter.upTo(callTime), [&stop] { stop = stopScan(); });
        Delivery d = hostBuffer(lines, lineBytes);
        canceller.go();
        readInto(d, lines);
        canceller.join();

        if (const std::string problem = judgeStoppedRead(d, lines, ref); !problem.empty())
            findings.add("ReadScannedData stopped from another thread: " + problem, round,
                         where(d, firstWrongLine(d, ref, 0)));
        landings.add("status " + std::to_string(d.status) + (d.delivered == lines ? " after every line"
                                                             : d.delivered == 0   ? " before the first line"
                                                                                  : " part-way"));
        if (stop.result != 1 || stop.status != StatusOk)
            findings.add("the other thread's StopScan", round,
                         std::to_string(stop.result) + ", status " + std::to_string(stop.status));
        // A host may stop once more after its Cancel button did, or go straight on.
        if (round % 2 == 1) {
            const Outcome again = stopScan();
            if (again.result != 1 || again.status != StatusOk)
                findings.add("the host's own StopScan after the stop", round, std::to_string(again.result));
        }
    }
    EXPECT_EQ(scanAgain(c.request, ref), "") << "the scan after the rounds";
}

// ---- StopScan from another thread around StartScan ----
//
// rmspi.h: StopScan from another thread while StartScan runs cancels it: StartScan answers 0
// with status 42. A stop that comes before StartScan has begun is an ordinary StopScan, after
// which StartScan refuses with 46 (no SetParameters since the last StopScan); one that comes
// after StartScan has answered (nonzero, status 43) stops the scan it started, whose reads
// then deliver the scan's lines and answer 29 once the stop has ended it. Nothing else: no
// other status, no crash. Whatever StartScan answered, once the host has called StopScan the
// next scan starts and delivers every line (no start is left behind without its thread, no
// cancel is left over for a later StartScan).
//
// Simulated clock, as above. The stop comes from an eighth of a StartScan before it to half a
// StartScan after its end, as long as StartScan takes on this machine.

void stopAroundStart(const Case& c, int rounds, Findings& findings, Landings& landings) {
    ASSERT_NO_FATAL_FAILURE(openQuietScanner(pageHeightFor(c.request)));
    Reference ref;
    ASSERT_EQ(scanWhole(c.request, ref), "");  // the first StartScan calibrates
    nanoseconds startTime{0};
    for (int i = 0; i < 3; ++i) {
        ASSERT_NO_FATAL_FAILURE(setScanParameters(c.request));
        const auto before = SteadyClock::now();
        ASSERT_EQ(startScan().result, 1);
        startTime = std::max(startTime, nanoseconds(SteadyClock::now() - before));
        ASSERT_EQ(stopScan().result, 1);
    }
    ::testing::Test::RecordProperty("startMicroseconds", std::to_string(startTime.count() / 1000));

    Jitter jitter(0x57A27u);
    Watchdog watchdog(c.name);
    for (int round = 0; round < rounds; ++round) {
        watchdog.at(round);
        RmspiScanParameters parameters = parametersRecord(c.request);
        if (SetParameters(&parameters) == 0 || parameters.status != StatusOk) {
            findings.add("SetParameters refused", round, "status " + std::to_string(parameters.status));
            continue;
        }
        // Every other round the stop comes close to the start's beginning, where a stop that
        // finds no start to cancel meets a start that has not yet made itself cancellable.
        const nanoseconds lead = jitter.upTo(startTime / 8);
        const nanoseconds delay = jitter.upTo(round % 2 == 0 ? startTime / 8 : startTime * 3 / 2);
        Outcome stop;
        SecondThread canceller(delay, [&stop] { stop = stopScan(); });
        canceller.go();
        spin(lead);
        const Outcome started = startScan();
        canceller.join();

        if (started.result == 0 && started.status == StatusCancelled) {
            landings.add("cancelled (0, 42)");
        } else if (started.result == 0 && started.status == StatusParametersNeeded) {
            landings.add("the stop came first (0, 46)");
        } else if (started.result != 0 && started.status == StatusScanStarting) {
            const Delivery d = readLines(ref.lines(), ref.plan.bytesPerLine);
            const bool whole = d.status == StatusOk && d.delivered == ref.lines();
            landings.add(whole ? "started, every line read" : "started, then stopped");
            if (const long wrong = firstWrongLine(d, ref, 0); wrong >= 0)
                findings.add("a started scan's read: " + wrongLine(d, wrong, ref.plan.bytesPerLine), round, where(d, wrong));
            else if (d.delivered > ref.lines())
                findings.add("a started scan's read: more lines counted than asked for", round, where(d, -1));
            else if (!whole && d.status != StatusAcquisitionFailed)
                findings.add("a started scan's read ended with status " + std::to_string(d.status), round,
                             std::to_string(d.delivered) + " of " + std::to_string(ref.lines()) + " lines");
        } else {
            findings.add("StartScan answered " + std::to_string(started.result) + ", status " + std::to_string(started.status),
                         round);
        }
        if (stop.result != 1 || stop.status != StatusOk)
            findings.add("the other thread's StopScan", round,
                         std::to_string(stop.result) + ", status " + std::to_string(stop.status));
        const Outcome stopped = stopScan();
        if (stopped.result != 1 || stopped.status != StatusOk)
            findings.add("the host's StopScan after the start", round, std::to_string(stopped.result));
        if (const std::string problem = scanAgain(c.request, ref); !problem.empty())
            findings.add("the next scan", round, problem);
    }
}

// ---- fork() while another thread's ReadScannedData delivers ----
//
// rmspi.h: "A child process made by fork() has no acquisition thread: a scan it inherited
// delivers the lines already read and then answers 29; StopScan ends it there without
// waiting." The child's first read gets, in order and each the scan's own, the lines after
// those the parent had taken, as far as the library had read them, then 29 (status 0 only
// when that was every line asked for); a read after it gets none and 29. A delivery of the
// parent's thread inherited in the middle is nobody's in the child: it does not make the
// child's reads answer 47. The child then scans again: SetParameters, StartScan, a whole small
// scan, StopScan.
//
// How many lines the library had read is bounded from below by what the scanner had sent
// before the fork: all of it but the ten lead-in lines ahead of the image and the few reads
// the library keeps in flight (32 lines leave room for both).
//
// Real clock: the child has no simulated clock to go on with (it counts the parent's threads,
// which the child does not have, so its pauses would never end). A child's StartScan then
// pauses 200 ms of real time: the children run side by side, and each parent scan, tall,
// serves dozens of rounds. Not under ThreadSanitizer, whose runtime does not carry a
// multi-threaded process into a forked child.

constexpr std::uint32_t kLinesNotYetInTheRing = 32;
constexpr std::size_t kChildrenAtOnce = 24;

// Exit codes of a child: what it found.
enum ChildExit : int {
    kForkedInsideTheCall = 0,   // all as it should be; the parent's reader was inside its call
    kForkedOutsideTheCall = 1,  // all as it should be; the fork came before or after the call
    kRefusedAsDelivering = 20,
    kFirstReadWrongLines = 21,
    kFirstReadWrongStatus = 22,
    kFirstReadTooFewLines = 23,
    kSecondReadDelivered = 24,
    kInheritedStopFailed = 25,
    kSetParametersFailed = 26,
    kStartScanFailed = 27,
    kNewScanWrong = 28,
    kNewStopFailed = 29,
};

std::string childFinding(int code) {
    switch (code) {
        case kRefusedAsDelivering: return "the child's first read answered 47 (another thread delivering)";
        case kFirstReadWrongLines: return "the child's first read counted lines that are not the scan's next ones";
        case kFirstReadWrongStatus: return "the child's first read did not answer 29 after its lines";
        case kFirstReadTooFewLines: return "the child's first read gave fewer lines than the library had read";
        case kSecondReadDelivered: return "the child's second read did not answer 29 without lines";
        case kInheritedStopFailed: return "the child's StopScan of the inherited scan";
        case kSetParametersFailed: return "the child's SetParameters";
        case kStartScanFailed: return "the child's StartScan";
        case kNewScanWrong: return "the child's new scan did not deliver its lines";
        case kNewStopFailed: return "the child's StopScan of its new scan";
        default: return "the child exited with " + std::to_string(code);
    }
}

// What the child knows of the round, in its copy of the parent's memory.
struct ForkRound {
    std::uint32_t taken = 0;   // lines the parent had taken before the call in progress
    std::uint32_t wanted = 0;  // lines that call asked for
    std::uint64_t sent = 0;    // raw lines (one per line in grey) the scanner had sent before the fork
};

// The parent's reader: inside its call, held in the progress routine or not.
std::atomic<bool> inChild{false};
std::atomic<bool> holdInRoutine{false};
std::atomic<int> routine{0};  // 1: the reader waits in it; 2: let go
std::atomic<int> reader{0};  // 1: inside its call; 2: returned

std::int32_t RMSPI_CALL holdForTheFork(std::int32_t delivered) {
    if (delivered != 1 || inChild.load() || !holdInRoutine.load()) return 1;
    routine.store(1);
    while (routine.load() != 2) std::this_thread::yield();
    return 1;
}

int childRound(const ForkRound& round, const Reference& tall, const ScanRequest& own, const Reference& ownRef) {
    inChild.store(true);
    const bool inside = reader.load() == 1;
    const std::uint32_t left = tall.lines() - round.taken;
    const Delivery d = readLines(left, tall.plan.bytesPerLine);
    if (d.result == 0 && d.status == StatusScanRunning) return kRefusedAsDelivering;
    if (d.delivered > left) return kFirstReadWrongLines;
    // Where the parent's call stood at the fork: anywhere in the lines it asked for.
    std::uint32_t first = round.taken + round.wanted;
    if (d.delivered > 0) {
        bool found = false;
        for (std::uint32_t s = round.taken; s <= round.taken + round.wanted && !found; ++s) {
            if (firstWrongLine(d, tall, s) == -1) {
                first = s;
                found = true;
            }
        }
        if (!found) return kFirstReadWrongLines;
    }
    if (d.status == StatusOk ? d.delivered != left : d.status != StatusAcquisitionFailed) return kFirstReadWrongStatus;
    if (d.delivered > 0 && d.result != 1) return kFirstReadWrongStatus;
    const std::uint64_t certain =
        round.sent > first + std::uint64_t{kLinesNotYetInTheRing} ? round.sent - first - kLinesNotYetInTheRing : 0;
    if (d.delivered < std::min<std::uint64_t>(certain, tall.lines() - first)) return kFirstReadTooFewLines;
    const Delivery after = readLines(1, tall.plan.bytesPerLine);
    if (after.delivered != 0 || after.status != StatusAcquisitionFailed) return kSecondReadDelivered;
    if (stopScan().status != StatusOk) return kInheritedStopFailed;

    RmspiScanParameters parameters = parametersRecord(own);
    if (SetParameters(&parameters) == 0 || parameters.status != StatusOk) return kSetParametersFailed;
    const Outcome started = startScan();
    if (started.result != 1 || started.status != StatusScanStarting) return kStartScanFailed;
    const Delivery mine = readLines(ownRef.lines(), ownRef.plan.bytesPerLine);
    if (mine.status != StatusOk || mine.delivered != ownRef.lines() || firstWrongLine(mine, ownRef, 0) != -1)
        return kNewScanWrong;
    const Outcome stopped = stopScan();
    if (stopped.result != 1 || stopped.status != StatusOk) return kNewStopFailed;
    return inside ? kForkedInsideTheCall : kForkedOutsideTheCall;
}

// The children of the rounds, reaped as they end.
class Children {
public:
    Children(Findings& findings, Landings& landings) : findings_(findings), landings_(landings) {}
    void add(pid_t pid, int round) { running_.push_back({pid, round, SteadyClock::now()}); }
    // Reaps those that have ended; waits while `most` or more are still running.
    void reap(std::size_t most) {
        for (;;) {
            for (auto it = running_.begin(); it != running_.end();) {
                int status = 0;
                const pid_t ended = waitpid(it->pid, &status, WNOHANG);
                if (ended == 0 && SteadyClock::now() - it->forked < kHang) {
                    ++it;
                    continue;
                }
                if (ended == 0) {
                    kill(it->pid, SIGKILL);
                    (void)waitpid(it->pid, &status, 0);
                    findings_.add("the child hung", it->round);
                } else if (ended < 0 || !WIFEXITED(status)) {
                    findings_.add("the child crashed", it->round,
                                  WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status)) : "");
                } else if (WEXITSTATUS(status) == kForkedInsideTheCall) {
                    landings_.add("forked inside the reader's call");
                } else if (WEXITSTATUS(status) == kForkedOutsideTheCall) {
                    landings_.add("forked outside the reader's call");
                } else {
                    findings_.add(childFinding(WEXITSTATUS(status)), it->round);
                }
                it = running_.erase(it);
            }
            if (running_.size() < most) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

private:
    static constexpr auto kHang = std::chrono::seconds(30);
    struct Child {
        pid_t pid;
        int round;
        SteadyClock::time_point forked;
    };
    Findings& findings_;
    Landings& landings_;
    std::vector<Child> running_;
};

void forkDuringDelivery(const Case& c, int rounds, Findings& findings, Landings& landings) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "fork() of a multi-threaded process under ThreadSanitizer";
#endif
#if defined(__SANITIZE_ADDRESS__)
    // GCC 12's AddressSanitizer does not lock its allocator around fork(): a child made while
    // another thread refilled its allocation cache inherits that lock taken, and hangs in its
    // own first refill (seen: the child's acquisition thread stuck starting, about once in a
    // thousand rounds). The Release tree runs this case (label "fork"), where the C
    // library's allocator is made safe across fork().
    GTEST_SKIP() << "fork() of a multi-threaded process under AddressSanitizer";
#endif
    useRealClock();
    ASSERT_NO_FATAL_FAILURE(openQuietScanner(pageHeightFor(c.request)));
    Reference tall;
    Reference own;
    ASSERT_EQ(scanWhole(c.request, tall), "");  // the first StartScan calibrates
    ASSERT_EQ(scanWhole(c.other, own), "");
    const std::uint32_t lineBytes = tall.plan.bytesPerLine;

    Jitter jitter(0xF02Cu);
    Watchdog watchdog(c.name);
    Children children(findings, landings);
    std::uint32_t taken = tall.lines();  // no scan yet
    for (int round = 0; round < rounds; ++round) {
        watchdog.at(round);
        // Even rounds fork while the reader waits in its progress routine after the call's
        // first line; odd ones at a random moment of a longer call, the conversion included.
        const bool hold = round % 2 == 0;
        const auto wanted = static_cast<std::uint32_t>(hold ? jitter.between(1, 4) : jitter.between(8, 24));
        if (taken + wanted + 1 > tall.lines()) {
            // A new parent scan; the ring fills while the host looks away.
            (void)stopScan();
            RmspiScanParameters parameters = parametersRecord(c.request);
            ASSERT_NE(SetParameters(&parameters), 0);
            ASSERT_EQ(startScan(holdForTheFork).result, 1);
            taken = 0;
        }
        ForkRound r{taken, wanted, 0};
        holdInRoutine.store(hold);
        routine.store(0);
        Delivery parentRead = hostBuffer(wanted, lineBytes);
        reader.store(0);
        TestThread readerThread([&] {
            reader.store(1);
            readInto(parentRead, wanted);
            reader.store(2);
        });
        if (hold) {
            while (routine.load() != 1) std::this_thread::yield();
            spin(jitter.upTo(microseconds(50)));
        } else {
            while (reader.load() == 0) std::this_thread::yield();
            spin(jitter.upTo(microseconds(40)));
        }
        r.sent = vscan::status().linesThisScan;
        const pid_t child = fork();
        if (child == 0) _exit(childRound(r, tall, c.other, own));
        routine.store(2);
        readerThread.join();
        ASSERT_GE(child, 0) << "fork() failed";
        children.add(child, round);

        if (parentRead.status != StatusOk || parentRead.delivered != wanted || firstWrongLine(parentRead, tall, taken) != -1)
            findings.add("the parent's read during the fork", round,
                         std::to_string(parentRead.delivered) + " of " + std::to_string(wanted) + " lines, status " +
                             std::to_string(parentRead.status));
        taken += wanted;
        children.reap(kChildrenAtOnce);
    }
    children.reap(1);
    (void)stopScan();
    EXPECT_EQ(scanAgain(c.other, own), "") << "the parent's scan after the rounds";
}

// ---- GetParameters on other threads while SetParameters changes the plan ----
//
// rmspi.h: GetParameters "may be called from any thread at any time". An answer describes one
// plan: the one before a SetParameters or the one after it, never resolutions of one and
// bytesPerLine or imageLines of the other.
//
// Real clock: nothing here pauses or waits on a limit, so a simulated clock has nothing to
// spare, and the readers, never waiting, should not have to keep one going.

constexpr int kReaders = 2;

void queryDuringSet(const Case& c, int rounds, Findings& findings, Landings& landings) {
    useRealClock();
    ASSERT_NO_FATAL_FAILURE(openQuietScanner(kLinesPageWidth));
    ASSERT_NO_FATAL_FAILURE(setScanParameters(c.request));
    const RmspiScanGeometry first = currentPlan();
    ASSERT_NO_FATAL_FAILURE(setScanParameters(c.other));
    const RmspiScanGeometry second = currentPlan();
    ASSERT_FALSE(samePlan(first, second));

    std::atomic<bool> done{false};
    std::atomic<int> round{0};
    std::atomic<long> answers[2] = {0, 0};
    std::vector<std::thread> readers;
    for (int k = 0; k < kReaders; ++k) {
        readers.emplace_back([&, k] {
            Jitter jitter(0x9E7u + k);
            while (!done.load(std::memory_order_acquire)) {
                spin(jitter.upTo(microseconds(2)));
                RmspiScanGeometry plan{};
                plan.status = 0xFFFF;
                const std::int32_t result = GetParameters(&plan);
                if (result == 1 && samePlan(plan, first)) {
                    ++answers[0];
                } else if (result == 1 && samePlan(plan, second)) {
                    ++answers[1];
                } else {
                    findings.add("GetParameters answered a plan that is neither", round.load(),
                                 "result " + std::to_string(result) + ", " + describe(plan));
                }
            }
        });
    }
    Jitter jitter(0x5E7u);
    {
        Watchdog watchdog(c.name);
        for (int r = 0; r < rounds; ++r) {
            watchdog.at(r);
            round.store(r);
            RmspiScanParameters parameters = parametersRecord(r % 2 == 0 ? c.request : c.other);
            if (SetParameters(&parameters) == 0 || parameters.status != StatusOk)
                findings.add("SetParameters refused", r, "status " + std::to_string(parameters.status));
            spin(jitter.upTo(microseconds(5)));
        }
    }
    done.store(true, std::memory_order_release);
    for (std::thread& reader : readers) reader.join();
    landings.add("GetParameters answered the first plan", answers[0].load());
    landings.add("GetParameters answered the second plan", answers[1].load());
    EXPECT_GT(answers[0].load() + answers[1].load(), 0);
}

class CrossThread : public ::testing::TestWithParam<Case> {};

TEST_P(CrossThread, EveryRoundKeepsTheContract) {
    const Case& c = GetParam();
    const int rounds = roundsOf(c);
    Findings findings;
    Landings landings;
    switch (c.kind) {
        case Interleaving::StopDuringRead: stopDuringRead(c, rounds, findings, landings); break;
        case Interleaving::StopAroundStart: stopAroundStart(c, rounds, findings, landings); break;
        case Interleaving::ForkDuringDelivery: forkDuringDelivery(c, rounds, findings, landings); break;
        case Interleaving::QueryDuringSet: queryDuringSet(c, rounds, findings, landings); break;
    }
    if (IsSkipped()) return;
    landings.record("landings");
    EXPECT_TRUE(findings.none()) << rounds << " rounds:" << findings.report();
}

// Small windows at low resolution where the case allows; the colour read keeps a ring full of
// long lines (a whole bed's width at 300 dpi), where the converters run flat out when the
// stop comes. Ten thousand rounds where a round is cheap; where each round starts a scan (a
// shading calibration and the ring allocated and cleared: milliseconds under
// AddressSanitizer, tens of them under ThreadSanitizer) or forks, as many as fit the CI's
// time.
const Case kCases[] = {
    {"StopDuringColourReadOfLongLines", Interleaving::StopDuringRead,
     {.mode = RmspiModeColour24, .resolution = 300, .window = {0, 0, 2550, 150}}, {}, 600, 150},
    {"StopDuringGreyRead", Interleaving::StopDuringRead,
     {.mode = RmspiModeGrey8, .resolution = 75, .window = {30, 20, 330, 620}}, {}, 3000, 800},
    {"StopDuring48BitRead", Interleaving::StopDuringRead,
     {.mode = RmspiModeColour48, .resolution = 75, .window = {30, 20, 330, 620}}, {}, 2000, 300},
    {"StopAroundStartScan", Interleaving::StopAroundStart,
     {.mode = RmspiModeGrey8, .resolution = 50, .window = {30, 20, 330, 140}}, {}, 4000, 500},
    {"ForkDuringAnotherThreadsDelivery", Interleaving::ForkDuringDelivery,
     {.mode = RmspiModeGrey8, .resolution = 75, .window = {30, 20, 330, 3020}},
     {.mode = RmspiModeGrey8, .resolution = 50, .window = {30, 20, 330, 140}}, 600, 0},
    {"GetParametersWhileSetParametersChangesThePlan", Interleaving::QueryDuringSet,
     {.mode = RmspiModeColour24, .resolution = 600, .window = {0, 0, 2550, 3510}},
     {.mode = RmspiModeLineart, .resolution = 50, .window = {0, 0, 300, 300}}, 10000, 10000},
};

INSTANTIATE_TEST_SUITE_P(Interleavings, CrossThread, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
