// The virtual scanner's trace file: one line per driver event, written through as it happens.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

namespace vscan {

// Thread-safe: each line is written and flushed under the writer's own lock, so a test can
// read the file while the library is still running.
class TraceWriter {
public:
    TraceWriter() = default;
    ~TraceWriter();
    TraceWriter(const TraceWriter&) = delete;
    TraceWriter& operator=(const TraceWriter&) = delete;

    // Opens `path` for appending (nothing to trace when empty). False when it cannot be opened.
    bool open(const std::string& path, bool traceBulk);
    void closeFile();

    void openCall(const std::string& path);
    void closeCall();
    // A write+read pair on a channel; `reply` null: the write or the read failed.
    void control(int channel, const std::uint8_t* request64, const std::uint8_t* reply64);
    void firmware(std::uint32_t length, std::uint32_t hash);
    void bulk(std::uint32_t asked, std::uint32_t got);
    void unplug();

private:
    void writeLine(const std::string& line);

    std::mutex mutex_;
    std::FILE* file_ = nullptr;
    std::atomic<bool> traceBulk_{false};
};

}  // namespace vscan
