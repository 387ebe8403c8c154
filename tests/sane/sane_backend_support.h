// Shared by the SANE backend tests: the built backend loaded as a frontend loads it, a test page on an ideal scanner, and the image a scan of it must give.
#pragma once

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sane/sane.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace rmspi::test {

// The backend's entry points, under the names SANE's dll backend looks up.
struct SaneBackend {
    void* handle = nullptr;
    decltype(&::sane_init) init = nullptr;
    decltype(&::sane_exit) exit = nullptr;
    decltype(&::sane_get_devices) getDevices = nullptr;
    decltype(&::sane_open) open = nullptr;
    decltype(&::sane_close) close = nullptr;
    decltype(&::sane_get_option_descriptor) getOptionDescriptor = nullptr;
    decltype(&::sane_control_option) controlOption = nullptr;
    decltype(&::sane_get_parameters) getParameters = nullptr;
    decltype(&::sane_start) start = nullptr;
    decltype(&::sane_read) read = nullptr;
    decltype(&::sane_cancel) cancel = nullptr;
    decltype(&::sane_set_io_mode) setIoMode = nullptr;
    decltype(&::sane_get_select_fd) getSelectFd = nullptr;
    decltype(&::sane_strstatus) strstatus = nullptr;

    template <typename Function>
    void resolve(const char* name, Function& function) {
        function = reinterpret_cast<Function>(dlsym(handle, name));
        ASSERT_NE(function, nullptr) << "the backend does not export " << name;
    }

    // Loads the backend in this process (sanitized along with the test in a sanitized build).
    void load() {
        handle = dlopen(RMSPI_TEST_SANE_BACKEND, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle, nullptr) << dlerror();
        resolve("sane_rmspi_init", init);
        resolve("sane_rmspi_exit", exit);
        resolve("sane_rmspi_get_devices", getDevices);
        resolve("sane_rmspi_open", open);
        resolve("sane_rmspi_close", close);
        resolve("sane_rmspi_get_option_descriptor", getOptionDescriptor);
        resolve("sane_rmspi_control_option", controlOption);
        resolve("sane_rmspi_get_parameters", getParameters);
        resolve("sane_rmspi_start", start);
        resolve("sane_rmspi_read", read);
        resolve("sane_rmspi_cancel", cancel);
        resolve("sane_rmspi_set_io_mode", setIoMode);
        resolve("sane_rmspi_get_select_fd", getSelectFd);
        resolve("sane_rmspi_strstatus", strstatus);
    }

    ~SaneBackend() {
        if (handle != nullptr) dlclose(handle);
    }
};

// Every pixel of the test page carries a hashed value per colour, so that a sample taken from
// a neighbouring pixel, line or colour reads differently almost always. The first rows are
// white: the 48-bit preparation takes them in with the calibration strip, and white keeps
// every pixel's white at 255.
inline constexpr int kPageWidth = 1200;
inline constexpr int kPageHeight = 1200;
inline constexpr int kWhiteRows = 16;

inline std::uint8_t pageValue(int colour, int x, int y) {
    if (x < 0 || y < kWhiteRows || x >= kPageWidth || y >= kPageHeight) return 255;
    std::uint32_t h = static_cast<std::uint32_t>(x) * 2654435761u ^ static_cast<std::uint32_t>(y) * 40503u ^
                      static_cast<std::uint32_t>(colour + 7) * 2246822519u;
    h ^= h >> 15;
    h *= 0x2c1b3c6du;
    h ^= h >> 12;
    return static_cast<std::uint8_t>(h);
}

// Writes the page (one pixel per 1/600 inch; red, green, blue) as a binary PNM; returns its path.
inline std::string writeTestPage() {
    const std::string header = "P6\n" + std::to_string(kPageWidth) + " " + std::to_string(kPageHeight) + "\n255\n";
    std::vector<std::uint8_t> bytes(header.begin(), header.end());
    bytes.reserve(bytes.size() + 3u * kPageWidth * kPageHeight);
    for (int y = 0; y < kPageHeight; ++y)
        for (int x = 0; x < kPageWidth; ++x)
            for (int c = 0; c < 3; ++c) bytes.push_back(pageValue(c, x, y));
    return writeScratchFile("page.pnm", bytes);
}

// The virtual scanner's configuration for an ideal scanner with the test page on the glass
// and in the transparency adapter.
inline std::string idealPageConfig(const std::string& extra = "") {
    const std::string page = writeTestPage();
    std::string config = "ideal=1;page=" + page + ";ta_page=" + page;
    if (!extra.empty()) config += ";" + extra;
    return config;
}

// Offset, in 1/600 inch, of the k-th pixel or line a resolution takes from its start.
inline int selectedOffset(int k, int resolution) { return (600 * k + resolution - 1) / resolution; }

// What a scan is asked for, as the options put it; the window in 1/300 inch.
struct ExpectedScan {
    std::string mode;  // "Lineart", "Gray", "Color"
    int depth = 8;
    int resolution = 150;
    int left = 0, top = 0;
    int threshold = 128;
    const std::vector<int>* grayGamma = nullptr;  // the gray curve, when custom
    const std::vector<int>* colourGamma[3] = {};   // red, green, blue curves, when custom
};

// Page pixel of host pixel j: the window's left edge plus the resolution's selection, which
// goes on past the window's right edge for the pixels that round a lineart line up to whole
// bytes. The raw line (the selection rounded up to 64 pixels) ends on a pixel that the device
// takes one base pixel after the one before it; a host line reaches it only when its pixels
// fill the raw line.
inline int pagePixelOf(const ExpectedScan& s, int j, int pixelsPerLine) {
    if (j > 0 && pixelsPerLine % 64 == 0 && j == pixelsPerLine - 1)
        return 2 * s.left + selectedOffset(j - 1, s.resolution) + 1;
    return 2 * s.left + selectedOffset(j, s.resolution);
}

inline int pageLineOf(const ExpectedScan& s, int h) { return 2 * s.top + selectedOffset(h, s.resolution); }

// A 16-bit sample of an ideal scan: the value's share of a white of 255, in single
// precision, times 65535 truncated.
inline std::uint16_t sample16(int value) {
    float share = static_cast<float>(value * 256) / static_cast<float>(256 * 255);
    if (share > 1.0f) share = 1.0f;
    return static_cast<std::uint16_t>(static_cast<double>(share) * 65535.0);
}

// The image, line by line as SANE frames it, that an ideal scan of the test page gives.
inline std::vector<std::uint8_t> expectedImage(const ExpectedScan& s, const SANE_Parameters& p) {
    std::vector<std::uint8_t> image(static_cast<std::size_t>(p.bytes_per_line) * p.lines, 0);
    for (int h = 0; h < p.lines; ++h) {
        std::uint8_t* line = image.data() + static_cast<std::size_t>(h) * p.bytes_per_line;
        const int y = pageLineOf(s, h);
        for (int j = 0; j < p.pixels_per_line; ++j) {
            const int x = pagePixelOf(s, j, p.pixels_per_line);
            if (s.mode == "Lineart") {
                // SANE's bit 1 is black: not brighter than the threshold.
                if (pageValue(1, x, y) <= s.threshold) line[j / 8] |= static_cast<std::uint8_t>(0x80 >> (j % 8));
            } else if (s.mode == "Gray") {
                const int v = pageValue(1, x, y);
                line[j] = static_cast<std::uint8_t>(s.grayGamma ? (*s.grayGamma)[v] : v);
            } else if (s.depth == 8) {
                for (int c = 0; c < 3; ++c) {
                    const int v = pageValue(c, x, y);
                    line[3 * j + c] = static_cast<std::uint8_t>(s.colourGamma[c] ? (*s.colourGamma[c])[v] : v);
                }
            } else {
                for (int c = 0; c < 3; ++c) {
                    const std::uint16_t v = sample16(pageValue(c, x, y));
                    std::memcpy(line + 6 * j + 2 * c, &v, 2);  // the machine's byte order
                }
            }
        }
    }
    return image;
}

// The first difference between two images, as "line L, byte B: got X, want Y", or empty.
inline std::string firstDifference(const std::vector<std::uint8_t>& got, const std::vector<std::uint8_t>& want,
                                   int bytesPerLine) {
    if (got.size() != want.size())
        return "size " + std::to_string(got.size()) + ", want " + std::to_string(want.size());
    for (std::size_t i = 0; i < got.size(); ++i)
        if (got[i] != want[i])
            return "line " + std::to_string(i / bytesPerLine) + ", byte " + std::to_string(i % bytesPerLine) +
                   ": got " + std::to_string(got[i]) + ", want " + std::to_string(want[i]);
    return {};
}


// A frontend's view of the backend: loaded, initialised, with the device open.
class SaneSession {
public:
    SaneBackend sane;
    SANE_Handle handle = nullptr;

    // Points the library at the virtual scanner `config`, then loads, initialises and opens.
    void openWith(const std::string& config) {
        useVirtualScanner(config);
        ASSERT_NO_FATAL_FAILURE(sane.load());
        SANE_Int version = 0;
        ASSERT_EQ(sane.init(&version, nullptr), SANE_STATUS_GOOD);
        EXPECT_EQ(SANE_VERSION_MAJOR(version), 1);
        ASSERT_EQ(sane.open("0", &handle), SANE_STATUS_GOOD);
    }

    ~SaneSession() {
        if (sane.exit != nullptr) {
            if (handle != nullptr) sane.close(handle);
            sane.exit();
        }
    }

    SANE_Int optionIndex(const std::string& name) {
        SANE_Int count = 0;
        EXPECT_EQ(sane.controlOption(handle, 0, SANE_ACTION_GET_VALUE, &count, nullptr), SANE_STATUS_GOOD);
        for (SANE_Int k = 1; k < count; ++k) {
            const SANE_Option_Descriptor* d = sane.getOptionDescriptor(handle, k);
            if (d != nullptr && d->name != nullptr && name == d->name) return k;
        }
        ADD_FAILURE() << "no option " << name;
        return -1;
    }

    SANE_Status setString(const std::string& name, const std::string& value, SANE_Int* info = nullptr) {
        std::vector<char> text(value.begin(), value.end());
        text.resize(std::max<std::size_t>(text.size() + 1, 64), '\0');
        return sane.controlOption(handle, optionIndex(name), SANE_ACTION_SET_VALUE, text.data(), info);
    }

    SANE_Status setWord(const std::string& name, SANE_Word value, SANE_Int* info = nullptr) {
        return sane.controlOption(handle, optionIndex(name), SANE_ACTION_SET_VALUE, &value, info);
    }

    SANE_Word getWord(const std::string& name) {
        SANE_Word value = -1;
        EXPECT_EQ(sane.controlOption(handle, optionIndex(name), SANE_ACTION_GET_VALUE, &value, nullptr),
                  SANE_STATUS_GOOD);
        return value;
    }

    std::string getString(const std::string& name) {
        char text[256] = {};
        EXPECT_EQ(sane.controlOption(handle, optionIndex(name), SANE_ACTION_GET_VALUE, text, nullptr),
                  SANE_STATUS_GOOD);
        return text;
    }

    // Sets the options of `s` and a window of `widthUnits` x `heightUnits` (1/300 inch).
    void configure(const ExpectedScan& s, int widthUnits, int heightUnits) {
        const auto mm = [](int units) { return SANE_FIX(units * 25.4 / 300.0); };
        ASSERT_EQ(setString("mode", s.mode), SANE_STATUS_GOOD);
        ASSERT_EQ(setWord("depth", s.depth), SANE_STATUS_GOOD);
        ASSERT_EQ(setWord("resolution", s.resolution), SANE_STATUS_GOOD);
        ASSERT_EQ(setWord("tl-x", mm(s.left)), SANE_STATUS_GOOD);
        ASSERT_EQ(setWord("tl-y", mm(s.top)), SANE_STATUS_GOOD);
        ASSERT_EQ(setWord("br-x", mm(s.left + widthUnits)), SANE_STATUS_GOOD);
        ASSERT_EQ(setWord("br-y", mm(s.top + heightUnits)), SANE_STATUS_GOOD);
        if (s.mode == "Lineart") {
            ASSERT_EQ(setWord("threshold", s.threshold), SANE_STATUS_GOOD);
        }
    }

    // Reads until sane_read stops answering SANE_STATUS_GOOD, `chunk` bytes asked at a time.
    SANE_Status readAll(std::vector<std::uint8_t>& image, int chunk) {
        std::vector<SANE_Byte> buffer(static_cast<std::size_t>(chunk));
        for (;;) {
            SANE_Int length = -1;
            const SANE_Status status = sane.read(handle, buffer.data(), chunk, &length);
            if (status != SANE_STATUS_GOOD) {
                EXPECT_EQ(length, 0);
                return status;
            }
            EXPECT_GE(length, 0);
            EXPECT_LE(length, chunk);
            image.insert(image.end(), buffer.begin(), buffer.begin() + length);
        }
    }
};

}  // namespace rmspi::test
