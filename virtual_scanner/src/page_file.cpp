// Reads page image files: tells PNG from PNM, reads binary and plain PNM.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <iterator>
#include <vector>

#include "page.h"
#include "platform/platform.h"

namespace vscan {

namespace {

// The eight bytes every PNG file starts with.
constexpr std::uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

// Minimal PNM reader over a byte buffer.
class PnmReader {
public:
    // Keeps a reference, not a copy, so the vector must outlive the reader.
    explicit PnmReader(const std::vector<std::uint8_t>& bytes) : bytes_(bytes) {}

    // Header number: skips blanks and comments; false on anything else.
    bool number(std::uint64_t& value) {
        skipBlanks();
        if (pos_ >= bytes_.size() || !std::isdigit(bytes_[pos_])) return false;
        value = 0;
        // Stops on the first non-digit without consuming it, which leaves the blank after maxval
        // for endHeader(). The limit inside the loop keeps value * 10 far from overflowing 64 bits
        // however long the digit run is.
        while (pos_ < bytes_.size() && std::isdigit(bytes_[pos_])) {
            value = value * 10 + (bytes_[pos_++] - '0');
            if (value > 0xFFFFFFFFull) return false;
        }
        return true;
    }
    // The single blank that ends a binary header.
    bool endHeader() {
        // Takes exactly one blank: the next byte is already a sample, and a sample may have the
        // value of a blank or of '#'.
        if (pos_ >= bytes_.size() || !std::isspace(bytes_[pos_])) return false;
        ++pos_;
        return true;
    }
    std::size_t remaining() const { return bytes_.size() - pos_; }
    // Unchecked: loadPnm compares remaining() with the full sample size before the first call.
    std::uint8_t byte() { return bytes_[pos_++]; }

private:
    void skipBlanks() {
        while (pos_ < bytes_.size()) {
            if (std::isspace(bytes_[pos_])) ++pos_;
            else if (bytes_[pos_] == '#')
                while (pos_ < bytes_.size() && bytes_[pos_] != '\n') ++pos_;
            else break;
        }
    }
    const std::vector<std::uint8_t>& bytes_;
    // Starts past the two-byte magic, so the buffer must hold at least two bytes, or remaining()
    // would wrap.
    std::size_t pos_ = 2;
};

std::unique_ptr<Page> loadPnm(const std::string& path, const std::vector<std::uint8_t>& bytes,
                              std::string& error) {
    const char kind = static_cast<char>(bytes[1]);
    const bool colour = kind == '3' || kind == '6';
    const bool binary = kind == '5' || kind == '6';
    PnmReader in(bytes);
    std::uint64_t w = 0, h = 0, maxval = 0;
    // The order matters: the three numbers are consumed left to right, and only a binary file then
    // gives up its single blank.
    if (!in.number(w) || !in.number(h) || !in.number(maxval) || maxval == 0 || maxval > 65535 ||
        !pageSizeOk(w, h) || (binary && !in.endHeader())) {
        error = "malformed PNM header in page '" + path + "'";
        return nullptr;
    }
    const int channels = colour ? 3 : 1;
    const int sampleBytes = maxval > 255 ? 2 : 1;
    // Plain samples vary in length, so a short plain file shows up only when number() fails in the
    // loop.
    if (binary && in.remaining() < w * h * channels * sampleBytes) {
        error = "PNM page '" + path + "' is truncated";
        return nullptr;
    }
    auto page = std::make_unique<StoredPage>(static_cast<int>(w), static_cast<int>(h));
    for (std::uint64_t y = 0; y < h; ++y) {
        for (std::uint64_t x = 0; x < w; ++x) {
            for (int c = 0; c < channels; ++c) {
                std::uint64_t v = 0;
                if (binary) {
                    v = in.byte();
                    // Two-byte samples come most significant byte first.
                    if (sampleBytes == 2) v = v << 8 | in.byte();
                } else if (!in.number(v)) {
                    error = "malformed PNM samples in page '" + path + "'";
                    return nullptr;
                }
                // Without this a sample above maxval would scale past 255 and wrap in the cast.
                if (v > maxval) v = maxval;
                // Adding half of maxval rounds to nearest: with maxval 100, sample 50 gives (12750
                // + 50) / 100 = 128.
                const auto level = static_cast<std::uint8_t>((v * 255 + maxval / 2) / maxval);
                // A colour sample fills its own plane; a grey one is copied to all three. Only x
                // below w is written, so the row sentinels stay intact.
                for (int k = colour ? c : 0; k < (colour ? c + 1 : 3); ++k)
                    page->rowAt(k, static_cast<int>(y))[x] = level;
            }
        }
    }
    return page;
}

}  // namespace

std::unique_ptr<Page> loadPageFile(const std::string& path, std::string& error) {
    std::string contents;
    const auto problem = rmspi::platform::readRegularFile(path, kMaxPageFileBytes, contents);
    if (problem != rmspi::platform::FileProblem::None) {
        error = "page file '" + path + "' " +
                rmspi::platform::describeFileProblem(problem, kMaxPageFileBytes);
        return nullptr;
    }
    // The length test comes first so that the comparison cannot run past a short file.
    if (contents.size() >= 8 && std::equal(std::begin(kPngSignature), std::end(kPngSignature),
                                           reinterpret_cast<const std::uint8_t*>(contents.data())))
        return loadPngPage(path, contents, error);
    if (contents.size() >= 2 && contents[0] == 'P' && contents[1] >= '2' && contents[1] <= '6' &&
        contents[1] != '4') {
        const std::vector<std::uint8_t> bytes(contents.begin(), contents.end());
        // Drops the string's copy so that two copies of the file are not held while the page is
        // built.
        contents = std::string();
        return loadPnm(path, bytes, error);
    }
    error = "page file '" + path + "' is neither PNG nor PNM";
    return nullptr;
}

}  // namespace vscan
