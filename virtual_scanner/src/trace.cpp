// Writes the virtual scanner's trace lines.
#include "trace.h"

namespace vscan {

namespace {

// Reads exactly 64 bytes, so the caller's buffer must be at least that long. The high nibble comes
// first: 0xa5 becomes "a5".
std::string hex64(const std::uint8_t* bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out(128, '0');
    for (int i = 0; i < 64; ++i) {
        out[2 * i] = kDigits[bytes[i] >> 4];
        out[2 * i + 1] = kDigits[bytes[i] & 15];
    }
    return out;
}

}  // namespace

TraceWriter::~TraceWriter() { closeFile(); }

bool TraceWriter::open(const std::string& path, bool traceBulk) {
    std::lock_guard lock(mutex_);
    if (file_ != nullptr) std::fclose(file_);
    // Cleared before any return, so an empty path leaves no stale pointer and writeLine() drops
    // every line.
    file_ = nullptr;
    traceBulk_ = traceBulk;
    if (path.empty()) return true;
    file_ = std::fopen(path.c_str(), "a");
    return file_ != nullptr;
}

void TraceWriter::closeFile() {
    std::lock_guard lock(mutex_);
    if (file_ != nullptr) std::fclose(file_);
    // The null makes a second close do nothing, as when the destructor runs after an explicit
    // closeFile().
    file_ = nullptr;
}

void TraceWriter::writeLine(const std::string& line) {
    // The mutex is not recursive, so callers must not already hold it.
    std::lock_guard lock(mutex_);
    if (file_ == nullptr) return;
    std::fputs(line.c_str(), file_);
    std::fputc('\n', file_);
    std::fflush(file_);
}

void TraceWriter::openCall(const std::string& path) { writeLine("open " + path); }

void TraceWriter::closeCall() { writeLine("close"); }

void TraceWriter::control(int channel, const std::uint8_t* request64, const std::uint8_t* reply64) {
    writeLine("ctl " + std::to_string(channel) + " " + hex64(request64) + " " +
              (reply64 != nullptr ? hex64(reply64) : std::string("fail")));
}

void TraceWriter::firmware(std::uint32_t length, std::uint32_t hash) {
    char text[16];
    // Zero-padded to eight digits: 0x1f gives "0000001f", which fits with its terminator.
    std::snprintf(text, sizeof text, "%08x", hash);
    writeLine("fw " + std::to_string(length) + " " + text);
}

void TraceWriter::bulk(std::uint32_t asked, std::uint32_t got) {
    // Read before writeLine() takes the lock, hence the atomic flag.
    if (!traceBulk_) return;
    writeLine("bulk " + std::to_string(asked) + " " + std::to_string(got));
}

void TraceWriter::unplug() { writeLine("unplug"); }

}  // namespace vscan
