// rmscan: command-line host of the scanner library; loads it and drives it as an imaging host does.
#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host_platform.h"
#include "image_file.h"
#include "rmspi.h"
#include "rmspi_host.hpp"

namespace {

namespace host = rmscan::host;
namespace lib = rmspi::host;

// What a command came to; main turns it into the exit status.
enum class Outcome {
    Done,          // exit status 0
    Failed,        // 1: the library or the scanner failed; the reason is on standard error
    BadArguments,  // 2: the usage is shown
    Cancelled,     // 130, as a shell reports an interrupted program: the user stopped it
};

using Library = lib::ScannerLibrary;

void fail(const std::string& message) { std::fprintf(stderr, "rmscan: %s\n", message.c_str()); }

// A whole decimal number within [low, high], or nothing.
std::optional<long> parseNumber(const char* text, long low, long high) {
    // A null text is allowed and gives nothing, so runService can pass a missing VALUE straight in
    // and have request 30 refused.
    if (text == nullptr || *text == '\0') return std::nullopt;
    // strtol sets errno on overflow but does not clear it on success, so a value left by an
    // earlier call would make a good number look out of range.
    errno = 0;
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    // Text after the digits is refused: "12x" leaves `end` at the x. Text without digits leaves
    // `end` at the start, so "abc" fails the same test.
    if (errno != 0 || *end != '\0' || value < low || value > high) return std::nullopt;
    return value;
}

// Loads the library beside this program, else wherever the loader finds it. It stays until
// the process ends, which ends it as it ends any library of the program.
bool loadLibrary(Library& library) {
    if (library.load(lib::programFolder(), RMSPI_LIBRARY_NAME, lib::Unloading::Never)) return true;
    fail(library.error());
    return false;
}

// ---- Why an open failed -------------------------------------------------------------------

// What the library reports after _Open failed tells why (rmspi_host.hpp), so that it holds for
// any scanner, the real one on Windows included. Closes what the calls opened.
void explainOpenFailure(const Library& library) {
    // Without a directory from the library, the placeholder merely completes the path for the
    // message: no file is looked at and the firmware counts as missing.
    const auto directory = lib::libraryWindowsDirectory(library);
    const std::string image = lib::firmwarePath(directory.value_or(lib::kUnknownWindowsDirectory));
    const lib::OpenFailure failure = lib::explainOpenFailure(library, [&] {
        return directory ? lib::lookAtFirmwareFile(image) : lib::FirmwareFile::Missing;
    });
    fail(lib::openFailureMessage(failure, image));
}

// ---- Commands -----------------------------------------------------------------------------

using Arguments = std::span<char* const>;

// Opens the scanner for the life of a command and closes it again.
class OpenScanner {
public:
    explicit OpenScanner(const Library& library) : library_(library) {
        opened_ = library_.open() != 0;
        // A failed open may still have left the data pipe open; it is released. A cancel
        // made during the open is said by the caller.
        if (!opened_ && host::cancelRequested()) library_.close();
        else if (!opened_) explainOpenFailure(library_);
    }
    ~OpenScanner() {
        // After a failed open the constructor has already had everything closed, so a second close
        // here would not pair with an open.
        if (opened_) library_.close();
    }
    OpenScanner(const OpenScanner&) = delete;
    OpenScanner& operator=(const OpenScanner&) = delete;
    bool opened() const { return opened_; }

private:
    const Library& library_;
    bool opened_ = false;
};

std::string statusText(std::uint16_t status) {
    if (status == StatusOk) return "0 (open)";
    if (status == StatusNotOpen) return std::to_string(status) + " (not open)";
    return std::to_string(status);
}

Outcome runInfo(const Library& library, Arguments arguments) {
    // Stray arguments are refused before the scanner is opened, so a mistyped command line does
    // not touch the device.
    if (!arguments.empty()) return Outcome::BadArguments;
    OpenScanner scanner(library);
    if (!scanner.opened()) return Outcome::Failed;

    // The records start zeroed, so a number that the library leaves unwritten prints as 0 and not
    // as stray memory.
    RmspiVersionInfo version{};
    library.getVersionInfo(&version);
    RmspiDeviceInfo device{};
    library.getDeviceInfo(&device);
    RmspiDeviceStatus status{};
    library.getDeviceStatus(&status);
    RmspiGammaInfo gamma{};
    library.getGammaInfo(&gamma);

    std::printf("library: RMspi %u.%u\n", unsigned{version.major}, unsigned{version.minor});
    std::printf("firmware: %s\n", lib::firmwareVersionText(device).c_str());
    std::printf("device status: %s\n", statusText(status.status).c_str());
    std::printf("gamma: %u bits in, %u bits out\n", unsigned{gamma.bitsIn}, unsigned{gamma.bitsOut});
    return Outcome::Done;
}

Outcome runHome(const Library& library, Arguments arguments) {
    if (!arguments.empty()) return Outcome::BadArguments;
    OpenScanner scanner(library);
    if (!scanner.opened()) return Outcome::Failed;
    RmspiStatusRecord record{};
    // A result of 0 is the failure sign; the contents of the status record are not looked at.
    if (library.carriageHome(&record) == 0) {
        fail("the carriage did not go home");
        return Outcome::Failed;
    }
    std::printf("carriage home: done\n");
    return Outcome::Done;
}

Outcome runPower(const Library& library, Arguments arguments) {
    if (!arguments.empty()) return Outcome::BadArguments;
    OpenScanner scanner(library);
    if (!scanner.opened()) return Outcome::Failed;
    RmspiPowerControl record{};
    record.request = 1;
    library.powerControl(&record);
    // The command counts as done once it is sent: the status is shown to the user but does not
    // change the exit status.
    std::printf("power command: sent (status %u)\n", unsigned{record.status});
    return Outcome::Done;
}

// Request 7 answers one byte, 30 takes a u16 and 31 a signed byte (none: plain read off);
// the others take no data.
Outcome runService(const Library& library, Arguments arguments) {
    if (arguments.empty() || arguments.size() > 2) return Outcome::BadArguments;
    // The bounds are those of the 32-bit request that testEntry takes, so the cast below keeps the
    // value even where long has 64 bits.
    const auto request = parseNumber(arguments[0], std::numeric_limits<std::int32_t>::min(),
                                     std::numeric_limits<std::int32_t>::max());
    if (!request) return Outcome::BadArguments;
    // Null stands for "no VALUE given". Each case below decides what that means: right for 7 and
    // the default, an error for 30, and a request to switch off for 31.
    const char* valueText = arguments.size() == 2 ? arguments[1] : nullptr;
    std::uint8_t answer = 0;
    std::uint16_t mode = 0;
    std::int8_t phase = 0;
    // Points at whichever local the request uses, or stays null. The locals are declared outside
    // the switch because the library reads or fills them in the testEntry call after it.
    void* data = nullptr;
    switch (*request) {
        case 7:
            if (valueText) return Outcome::BadArguments;
            data = &answer;
            break;
        case 30: {
            const auto value = parseNumber(valueText, 0, 0xFFFF);
            if (!value) return Outcome::BadArguments;
            mode = static_cast<std::uint16_t>(*value);
            data = &mode;
            break;
        }
        case 31:
            if (valueText) {
                // The range is that of a signed byte, so -1 reaches the library as -1. Without a
                // VALUE the data pointer stays null, which is how plain read is asked for.
                const auto value = parseNumber(valueText, -128, 127);
                if (!value) return Outcome::BadArguments;
                phase = static_cast<std::int8_t>(*value);
                data = &phase;
            }
            break;
        default:
            if (valueText) return Outcome::BadArguments;
            break;
    }
    const std::int32_t result = library.testEntry(static_cast<std::int32_t>(*request), data);
    // Request 1 leaves a scanner open that it opened itself.
    library.close();
    // The result is printed before it is judged, so standard output shows it for a failed request
    // too.
    std::printf("result: %d\n", result);
    if (*request == 7) std::printf("answer: %u\n", unsigned{answer});
    if (result == 0) {
        fail("service request " + std::to_string(*request) + " failed");
        return Outcome::Failed;
    }
    return Outcome::Done;
}

// ---- Scanning to a file -------------------------------------------------------------------

constexpr std::size_t kGammaEntries = 768;
// Lines asked for in one ReadScannedData call: the only image memory rmscan holds, whatever
// the page size. The library calls the progress routine on the first line of every call, so
// a cancel is seen within this many lines.
constexpr std::uint32_t kLinesPerRead = 64;

// One row ties a --mode name to the library's colour mode, the file's sample layout and the pixel
// size. The three must agree: runScan derives the image width from bitsPerPixel, while the file
// encoder goes by samples.
struct ScanMode {
    const char* name;
    std::uint16_t colourMode;
    rmscan::Samples samples;
    std::uint32_t bitsPerPixel;
};

// ScanOptions takes its default by position, the row at index 2 (colour), so a row inserted before
// it changes the default.
constexpr ScanMode kScanModes[] = {
    {"lineart", RmspiModeLineart, rmscan::Samples::Bilevel, 1},
    {"grey", RmspiModeGrey8, rmscan::Samples::Grey8, 8},
    {"colour", RmspiModeColour24, rmscan::Samples::Rgb24, 24},
    {"colour48", RmspiModeColour48, rmscan::Samples::Rgb48, 48},
};

// Where the document lies; the default window is its whole bed.
struct ScanSource {
    const char* name;
    const lib::Bed* bed;
};

// The first row is the default source in ScanOptions.
constexpr ScanSource kScanSources[] = {
    {"flatbed", &lib::kFlatbed},
    {"transparency", &lib::kTransparencyAdapter},
};

// printUsage prints this text as it stands. The defaults are written out by hand, so a change in
// ScanOptions has to be repeated here.
constexpr const char* kScanOptionsHelp =
    "      --mode lineart|grey|colour|colour48  (default colour)\n"
    "      --resolution DPI      50, 75, 150, 300 or 600; others are taken down to one of\n"
    "                            them (default 150)\n"
    "      --window L,T,R,B      edges in millimetres from the top-left corner (default the\n"
    "                            whole area: flatbed 215.9 x 297.18, transparency 127 x 228.6)\n"
    "      --source flatbed|transparency  (default flatbed)\n"
    "      --threshold N         lineart threshold 0..255 (default 128)\n"
    "      --gamma VALUE         gamma correction, e.g. 2.2 (default none)\n"
    "      --order rgb|bgr       colour order asked of the library; the file is the same\n"
    "      -o FILE               .png, or .pnm (.pbm lineart, .pgm grey, .ppm colour)\n";

// The pointers refer to rows of the constant tables above and hence stay valid. An absent window
// means the whole bed of the source, and an absent gamma means that no table is passed to the
// library.
struct ScanOptions {
    const ScanMode* mode = &kScanModes[2];
    std::uint16_t resolution = 150;
    std::optional<std::array<double, 4>> windowMillimetres;
    const ScanSource* source = &kScanSources[0];
    std::uint16_t threshold = 128;
    std::optional<double> gamma;
    bool blueFirst = false;
    std::string output;
};

// Looks for an exact match, case included, and returns the table's own entry, which the caller may
// keep as long as the table exists. Null when no name matches.
template <typename Entry, std::size_t N>
const Entry* findNamed(const Entry (&entries)[N], std::string_view name) {
    for (const Entry& entry : entries)
        if (name == entry.name) return &entry;
    return nullptr;
}

// A finite decimal number (C locale: a point, no thousands), or nothing.
std::optional<double> parseDecimal(const std::string& text) {
    // strtod would skip leading white space, so it is ruled out first: "0, 0,100,100" is refused
    // because of the space in its second field.
    if (text.empty() || std::isspace(static_cast<unsigned char>(text.front()))) return std::nullopt;
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    // The finite test refuses "inf" and "nan", and also a number too large for a double, which
    // strtod turns into infinity.
    if (*end != '\0' || !std::isfinite(value)) return std::nullopt;
    return value;
}

std::optional<std::array<double, 4>> parseWindow(const std::string& text) {
    std::array<double, 4> edges{};
    std::size_t begin = 0;
    for (std::size_t k = 0; k < edges.size(); ++k) {
        const std::size_t comma = text.find(',', begin);
        // A comma must follow each of the first three fields and none may follow the fourth.
        // "0,0,100" fails at k = 2, where the comma is missing; "1,2,3,4,5" fails at k = 3, where
        // one is found.
        if ((comma == std::string::npos) != (k == edges.size() - 1)) return std::nullopt;
        // For the last field `comma` is npos, so the count is larger than what remains and substr
        // stops at the end of the text.
        const auto edge = parseDecimal(text.substr(begin, comma - begin));
        if (!edge) return std::nullopt;
        edges[k] = *edge;
        begin = comma + 1;
    }
    return edges;
}

// Reads the scan options; false with the reason in `error` on anything it cannot use.
bool parseScanOptions(Arguments arguments, ScanOptions& options, std::string& error) {
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        std::string name = arguments[i];
        std::string value;
        const auto equals = name.find('=');
        // The name=value form holds for long options. "-o=x.png" is not split: it takes the next
        // argument as its value and ends as an unknown option.
        if (name.starts_with("--") && equals != std::string::npos) {
            value = name.substr(equals + 1);
            name.resize(equals);
        } else if (name.starts_with("-") && i + 1 < arguments.size()) {
            // The next argument is consumed whatever it looks like, so a value may begin with a
            // dash, as in "--window -1,0,50,50"; windowRecord then judges the range.
            value = arguments[++i];
        } else if (name.starts_with("-")) {
            error = name + " needs a value";
            return false;
        } else {
            error = "unexpected argument " + name;
            return false;
        }
        // Composes the message and returns false, so a branch can refuse its value in one
        // statement: "--threshold: a number from 0 to 255, not '300'".
        const auto bad = [&](const char* expected) {
            error = name + ": " + expected + ", not '" + value + "'";
            return false;
        };
        if (name == "-o" || name == "--output") {
            // A second output name is an error, while for the other options the last one given
            // wins.
            if (!options.output.empty()) {
                error = "only one output file can be named";
                return false;
            }
            // An empty name must be refused here, because an empty `output` means "not named yet"
            // to the test above and to the final one.
            if (value.empty()) return bad("a file name");
            options.output = value;
        } else if (name == "--mode") {
            options.mode = findNamed(kScanModes, value);
            if (options.mode == nullptr) return bad("lineart, grey, colour or colour48");
        } else if (name == "--resolution") {
            // The upper bound is the largest value of the 16-bit field, so the cast below loses
            // nothing. Which resolutions the scanner has is left to the library.
            const auto dpi = parseNumber(value.c_str(), 1, std::numeric_limits<std::uint16_t>::max());
            if (!dpi) return bad("dots per inch, 1 to 65535");
            options.resolution = static_cast<std::uint16_t>(*dpi);
        } else if (name == "--window") {
            options.windowMillimetres = parseWindow(value);
            if (!options.windowMillimetres) return bad("four numbers L,T,R,B in millimetres");
        } else if (name == "--source") {
            options.source = findNamed(kScanSources, value);
            if (options.source == nullptr) return bad("flatbed or transparency");
        } else if (name == "--threshold") {
            const auto threshold = parseNumber(value.c_str(), 0, 255);
            if (!threshold) return bad("a number from 0 to 255");
            options.threshold = static_cast<std::uint16_t>(*threshold);
        } else if (name == "--gamma") {
            options.gamma = parseDecimal(value);
            // Zero and negative values are refused because gammaTable divides by the value and
            // raises 0 to the resulting power.
            if (!options.gamma || *options.gamma <= 0) return bad("a number above 0");
        } else if (name == "--order") {
            if (value != "rgb" && value != "bgr") return bad("rgb or bgr");
            options.blueFirst = value == "bgr";
        } else {
            error = "unknown option " + name;
            return false;
        }
    }
    if (options.output.empty()) {
        error = "no output file: -o FILE is needed";
        return false;
    }
    return true;
}

// The window in the library's 1/300 inch, rounded to the nearest unit and checked against
// the source's area.
std::optional<RmspiScanParameters> windowRecord(const ScanOptions& options, std::string& error) {
    const ScanSource& source = *options.source;
    const lib::Bed& bed = *source.bed;
    // The record starts zeroed, so without a --window the left and top edges are already 0 and the
    // bed's size completes the rectangle. runScan fills in the remaining fields before use.
    RmspiScanParameters record{};
    if (!options.windowMillimetres) {
        record.right = bed.width;
        record.bottom = bed.height;
        return record;
    }
    std::array<long, 4> units{};
    // In the order of the edges, L,T,R,B: left and right are held against the width, top and
    // bottom against the height.
    const std::array<long, 4> limits{bed.width, bed.height, bed.width, bed.height};
    for (std::size_t k = 0; k < units.size(); ++k) {
        const double mm = (*options.windowMillimetres)[k];
        const double exact = lib::millimetresToUnits(mm);
        // Values far outside are pinned just beyond the limits before rounding, because lround has
        // no defined result for a number that does not fit a long. Pinned values still fail the
        // check below. For example, 100 mm is 1181.1 units and becomes 1181, while an edge a
        // fraction of a unit below 0 becomes -1 and is refused.
        units[k] = exact < 0 ? -1 : exact > limits[k] + 1 ? limits[k] + 1 : std::lround(exact);
        if (units[k] < 0 || units[k] > limits[k]) {
            char area[64];
            std::snprintf(area, sizeof area, "%g x %g mm", bed.widthMillimetres(), bed.heightMillimetres());
            error = std::string("--window: the window must lie within the ") + source.name +
                    " area, 0,0 to " + area;
            return std::nullopt;
        }
    }
    // Compared after rounding, so a window thinner than one unit is refused too: edges at 10.00
    // and 10.03 mm are 118.11 and 118.46 units, and both become 118.
    if (units[0] >= units[2] || units[1] >= units[3]) {
        error = "--window: the left edge must lie left of the right edge and the top above "
                "the bottom";
        return std::nullopt;
    }
    record.left = static_cast<std::uint16_t>(units[0]);
    record.top = static_cast<std::uint16_t>(units[1]);
    record.right = static_cast<std::uint16_t>(units[2]);
    record.bottom = static_cast<std::uint16_t>(units[3]);
    return record;
}

// The host gamma table for an exponent: the same curve for red, green and blue.
std::array<std::uint16_t, kGammaEntries> gammaTable(double gamma) {
    std::array<std::uint16_t, kGammaEntries> table{};
    for (int i = 0; i < 256; ++i) {
        // The exponent is 1/gamma, so a gamma above 1 brightens the middle and leaves both ends in
        // place. With 2.2, entry 128 becomes 186, while 0 stays 0 and 255 stays 255.
        const auto value = static_cast<std::uint16_t>(std::lround(255.0 * std::pow(i / 255.0, 1.0 / gamma)));
        table[i] = value;
        table[256 + i] = value;
        table[512 + i] = value;
    }
    return table;
}

// The user's interrupt only raises the cancel request; the progress routine and the read loop
// act on it.
std::int32_t RMSPI_CALL keepDelivering(std::int32_t) { return host::cancelRequested() ? 0 : 1; }

// What SetParameters's status says about a refusal.
std::string parametersFailure(std::uint16_t status) {
    switch (status) {
        case StatusNoDevice: return "no scanner found (was it unplugged?)";
        case StatusInvalidMode: return "the library refused the colour mode";
        case StatusInvalidWindow: return "the library refused the scan window";
        case StatusNoMemory: return "out of memory";
        // runScan also comes here when the call returned 0, so StatusOk can accompany a failure.
        case StatusOk: return "the scanner's firmware could not be checked or loaded";
        // Includes the kStatusNotWritten that runScan puts in the record before the call, which is
        // still there when the library wrote no status.
        default: return "cannot open the scanner again";
    }
}

// Progress on standard error, only when a person is there to see it.
class ProgressBar {
public:
    ProgressBar() : shown_(host::standardErrorIsTerminal()) {}
    // Clears a line that is still drawn on any way out of the scan; after an earlier finish() it
    // does nothing.
    ~ProgressBar() { finish(); }
    ProgressBar(const ProgressBar&) = delete;
    ProgressBar& operator=(const ProgressBar&) = delete;

    void say(const char* text) {
        if (!shown_) return;
        host::showStatusLine(text);
        drawn_ = true;
    }
    void update(std::uint32_t done, std::uint32_t total) {
        // The test for zero protects the division below.
        if (!shown_ || total == 0) return;
        // The product is taken in 64 bits, as a large line count times 100 could wrap in 32.
        const auto percent = static_cast<int>(std::uint64_t{done} * 100 / total);
        // The line is redrawn when the whole percentage changes, not for each chunk. percent_
        // starts at -1, so that a first update at 0% is drawn as well.
        if (percent == percent_) return;
        percent_ = percent;
        constexpr int kWidth = 40;
        // At 50% this is 20 of the 40 cells: the format prints that many # signs and pads an empty
        // string to the other 20. The string of # signs must be at least kWidth long.
        const int filled = percent * kWidth / 100;
        char line[128];
        std::snprintf(line, sizeof line, "scanning [%.*s%*s] %3d%% %u/%u lines", filled,
                      "########################################", kWidth - filled, "", percent,
                      done, total);
        host::showStatusLine(line);
        drawn_ = true;
    }
    // Leaves the line free for what follows.
    void finish() {
        // The flag makes repeated calls harmless: runScan's failure and cancel paths call this,
        // and the destructor calls it again.
        if (drawn_) host::showStatusLine("");
        drawn_ = false;
    }

private:
    bool shown_;
    bool drawn_ = false;
    int percent_ = -1;
};

// StopScan is owed from the moment StartScan is called, whatever became of the start.
class StartedScan {
public:
    // Calls nothing itself: it takes on the duty to stop, so it has to be constructed before
    // startScan is called.
    explicit StartedScan(const Library& library) : library_(library) {}
    ~StartedScan() { stop(); }
    StartedScan(const StartedScan&) = delete;
    StartedScan& operator=(const StartedScan&) = delete;
    void stop() {
        if (stopped_) return;
        // Set before the call, so that the explicit stop at the end of a scan and the destructor
        // together make one StopScan.
        stopped_ = true;
        RmspiStatusRecord record{};
        library_.stopScan(&record);
    }

private:
    const Library& library_;
    bool stopped_ = false;
};

// The library writes blue first when asked to; the file is always red, green, blue.
void swapRedAndBlue(std::uint8_t* rows, std::size_t bytes, rmscan::Samples samples) {
    if (samples == rmscan::Samples::Rgb24) {
        // Red and blue are the first and third byte of a pixel; green stays. The bound on i + 2
        // keeps an incomplete last pixel untouched.
        for (std::size_t i = 0; i + 2 < bytes; i += 3) std::swap(rows[i], rows[i + 2]);
    } else if (samples == rmscan::Samples::Rgb48) {
        // A pixel is six bytes. The two bytes of red (0, 1) change places with those of blue (4,
        // 5) in the same order, so each sample stays little-endian.
        for (std::size_t i = 0; i + 5 < bytes; i += 6) {
            std::swap(rows[i], rows[i + 4]);
            std::swap(rows[i + 1], rows[i + 5]);
        }
    }
}

// Settles whatever needs no scanner first, then opens it, sets the parameters, writes the file
// header from the geometry reported back, and copies the lines chunk by chunk. Early returns rely
// on the destructors, which run in reverse order of declaration: StopScan, then close, then the
// bar, then the file, which gets its name in commit() alone. Keep that order of the locals when
// changing this.
Outcome runScan(const Library& library, Arguments arguments) {
    ScanOptions options;
    std::string error;
    if (!parseScanOptions(arguments, options, error)) {
        fail("scan: " + error);
        return Outcome::BadArguments;
    }
    auto parameters = windowRecord(options, error);
    const auto format = rmscan::fileFormatFor(options.output, options.mode->samples, error);
    if (!parameters || !format) {
        fail("scan: " + error);
        return Outcome::BadArguments;
    }
    // The library reads the host's gamma table until StopScan.
    std::array<std::uint16_t, kGammaEntries> gamma{};
    if (options.gamma) gamma = gammaTable(*options.gamma);

    // A target that cannot be written is found before the scanner moves.
    const auto file = rmscan::ImageFile::create(options.output, *format, error);
    if (!file) {
        fail(error);
        return Outcome::Failed;
    }
    host::setCancelMessage("scan cancelled");
    ProgressBar bar;
    // The progress line is cleared first, so the message does not land on the same terminal line.
    const auto failScan = [&bar](const std::string& message) {
        bar.finish();
        fail(message);
        return Outcome::Failed;
    };
    const auto cancelled = [&bar] {
        bar.finish();
        host::sayCancelled();
        return Outcome::Cancelled;
    };

    if (host::cancelRequested()) return cancelled();
    OpenScanner scanner(library);
    // Tested before opened(), because OpenScanner gives no reason for an open that failed during a
    // cancel; the message has to come from here.
    if (host::cancelRequested()) return cancelled();
    if (!scanner.opened()) return Outcome::Failed;

    parameters->status = lib::kStatusNotWritten;  // not written: the reconnect's open failed
    parameters->resolution = options.resolution;
    parameters->colourMode = options.mode->colourMode;
    parameters->threshold = options.threshold;
    parameters->source = options.source->bed->sourceByte;
    // The library keeps this pointer during the scan. The table lives in this frame and is
    // declared before StartedScan, so it outlasts the StopScan of any return.
    parameters->gammaTable = options.gamma ? gamma.data() : nullptr;
    // Either sign counts as a refusal: a result of 0, or a status other than StatusOk.
    if (library.setParameters(&*parameters) == 0 || parameters->status != StatusOk)
        return failScan(parametersFailure(parameters->status));

    // The size of the image is taken from the library and not computed from the window, because
    // the resolution may have been taken down and the settings file may shift the window.
    RmspiScanGeometry geometry{};
    library.getParameters(&geometry);
    const rmscan::Samples samples = options.mode->samples;
    const std::uint32_t lineBytes = geometry.bytesPerLine;
    const std::uint32_t lines = geometry.imageLines;
    // A line of 3825 bytes in 24-bit colour is 1275 pixels. In lineart 160 bytes are 1280 pixels,
    // so the width there is a multiple of 8.
    const std::uint32_t width =
        static_cast<std::uint32_t>(std::uint64_t{lineBytes} * 8 / options.mode->bitsPerPixel);
    if (lineBytes == 0 || lines == 0) {
        // The window asked for holds pixels and lines at this resolution, and the library
        // still reports none: the settings file's x offset (vkrm.ini) moved it off the
        // sensor. That is no fault of the arguments.
        const std::uint32_t dpi = geometry.resolutionX;
        const auto span = [](std::uint16_t low, std::uint16_t high) {
            return static_cast<std::uint32_t>(high - low);
        };
        // An edge length in 1/300 inch times the dpi reaches 300 when it covers one pixel: at 75
        // dpi 4 units are enough (300) and 3 are not (225). If both directions pass, the window
        // itself was large enough and the settings are to blame.
        if (span(parameters->left, parameters->right) * dpi >= lib::kHostUnitsPerInch &&
            span(parameters->top, parameters->bottom) * dpi >= lib::kHostUnitsPerInch)
            return failScan(std::string("the scanner's settings (vkrm.ini beside the library: ") +
                            (options.source->bed->sourceByte != 0 ? "TALEFTADD" : "LEFTADD") +
                            ") leave no pixel in the window");
        fail("scan: the window holds no whole pixel or line at " + std::to_string(dpi) + " dpi");
        return Outcome::BadArguments;
    }
    // The division above rounds down, and this finds a remainder: 3826 bytes at 24 bits give a
    // width of 1275, which accounts for 30600 of the 30608 bits.
    if (std::uint64_t{width} * options.mode->bitsPerPixel != std::uint64_t{lineBytes} * 8)
        return failScan("the library reports " + std::to_string(lineBytes) +
                        " bytes per line, not whole pixels");
    // The header needs the final size, so it cannot be written earlier. Writing it before
    // startScan lets a refused write end the command before the scan begins.
    if (!file->begin(samples, width, lines)) return failScan(file->error());

    if (host::cancelRequested()) return cancelled();
    bar.say("calibrating and starting the scan");
    // Declared after the scanner, so on every return StopScan runs while the library is still
    // open.
    StartedScan started(library);
    RmspiStartScan start{};
    start.progress = keepDelivering;
    if (library.startScan(&start) == 0) {
        // A cancel during calibration can surface as a failed start, so it is ruled out before the
        // failure is explained.
        if (host::cancelRequested()) return cancelled();
        return failScan(start.status == StatusNoMemory
                            ? "out of memory for the scan buffers"
                            : "the scan could not be started (calibration or device failure)");
    }

    const std::uint32_t chunk = std::min(kLinesPerRead, lines);
    // One buffer serves all reads. It is sized for the largest chunk, and an image shorter than
    // kLinesPerRead gets a smaller one.
    std::vector<std::uint8_t> buffer(std::size_t{chunk} * lineBytes);
    for (std::uint32_t done = 0; done < lines;) {
        if (host::cancelRequested()) return cancelled();
        RmspiReadScannedData read{};
        read.colourOrder = options.blueFirst ? 1 : 0;
        // The last read asks for the rest: 150 lines are read as 64, 64 and 22. The value is at
        // most kLinesPerRead, so it fits the 16-bit field.
        read.linesWanted = static_cast<std::uint16_t>(std::min(chunk, lines - done));
        read.buffer = buffer.data();
        const std::int32_t result = library.readScannedData(&read);
        // Checked before the failures, so that a read stopped by keepDelivering is not reported as
        // a device fault. A cancelled status without a request from the user falls through and is
        // reported as a failure.
        if (read.status == StatusCancelled && host::cancelRequested()) return cancelled();
        if (result == 0 || read.status == StatusAcquisitionFailed)
            return failScan("the scanner stopped delivering data after " +
                            std::to_string(done + read.linesDelivered) + " of " +
                            std::to_string(lines) + " lines");
        if (read.status != StatusOk)
            return failScan("reading the scan failed (status " + std::to_string(read.status) + ")");
        // A short read is treated as an error and not retried. Past this point linesDelivered is
        // at least 1, so `done` advances on each pass and the loop ends.
        if (read.linesDelivered != read.linesWanted)
            return failScan("the library delivered " + std::to_string(read.linesDelivered) +
                            " lines where " + std::to_string(read.linesWanted) +
                            " were asked for");
        const std::size_t bytes = std::size_t{read.linesDelivered} * lineBytes;
        // Swapped in place before writing; the next read overwrites the buffer anyway.
        if (options.blueFirst) swapRedAndBlue(buffer.data(), bytes, samples);
        if (!file->writeRows(buffer.data(), read.linesDelivered, lineBytes))
            return failScan(file->error());
        done += read.linesDelivered;
        bar.update(done, lines);
    }
    // Stopped explicitly, since the destructor would run only after the file is committed and the
    // result printed.
    started.stop();
    // Up to here a failure or a cancel leaves the target name untouched; an existing file there is
    // replaced by this call.
    if (!file->commit()) return failScan(file->error());
    bar.finish();
    std::printf("wrote %s: %u x %u pixels, %s, %u dpi\n", options.output.c_str(), width, lines,
                options.mode->name, unsigned{geometry.resolutionX});
    return Outcome::Done;
}

// A row drives both the dispatch in main and the usage text. `details` has a default, so a command
// without options of its own leaves it out.
struct Command {
    const char* name;
    const char* arguments;
    const char* summary;
    Outcome (*run)(const Library& library, Arguments arguments);
    const char* details = "";
};

constexpr Command kCommands[] = {
    {"info", "", "show library, firmware and device information", runInfo},
    {"home", "", "move the carriage home", runHome},
    {"power", "", "send the power command", runPower},
    {"service", "REQUEST [VALUE]",
     "send a service request (7: query; 30: scan mode VALUE 0..65535; 31: read phase VALUE "
     "-128..127, none switches it off)",
     runService},
    {"scan", "[options] -o FILE", "scan to a PNG or PNM file", runScan, kScanOptionsHelp},
};

void printUsage() {
    std::fprintf(stderr, "usage: rmscan COMMAND [ARGUMENTS]\n");
    for (const Command& command : kCommands)
        std::fprintf(stderr, "  rmscan %s%s%s\n      %s\n%s", command.name,
                     command.arguments[0] ? " " : "", command.arguments, command.summary,
                     command.details);
}

const Command* findCommand(std::string_view name) {
    for (const Command& command : kCommands)
        if (name == command.name) return &command;
    return nullptr;
}

// Also shows the usage for bad arguments, so it should be called once, at the end, after the
// specific message has been printed.
int exitStatus(Outcome outcome) {
    switch (outcome) {
        case Outcome::Done:
            return 0;
        case Outcome::Failed:
            return 1;
        case Outcome::BadArguments:
            printUsage();
            return 2;
        case Outcome::Cancelled:
            return 130;
    }
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    // argv[1] exists when argc is at least 2. A missing command and an unknown one both end in the
    // usage, but the unknown one is named first.
    const Command* command = argc >= 2 ? findCommand(argv[1]) : nullptr;
    if (command == nullptr) {
        if (argc >= 2) fail(std::string("unknown command: ") + argv[1]);
        return exitStatus(Outcome::BadArguments);
    }
    // From here on an interrupt ends the program within a second, whatever it waits for.
    host::catchCancelRequests();
    Library library;
    if (!loadLibrary(library)) return exitStatus(Outcome::Failed);
    // A command was found, so argc is at least 2 and the count cannot go below zero; with exactly
    // 2 the command gets an empty list.
    Outcome outcome = command->run(library, Arguments(argv + 2, static_cast<std::size_t>(argc - 2)));
    host::ending();
    // Commands such as info and home do not test for a cancel themselves, so a failure that
    // coincides with one is turned into Cancelled here. A command that finished before the cancel
    // was noticed stays Done.
    if (outcome == Outcome::Failed && host::cancelRequested()) {
        host::sayCancelled();
        outcome = Outcome::Cancelled;
    }
    // What was printed must have reached standard output (a full disk, a closed pipe).
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        // Saved at once, because building the message may change errno.
        const int saved = errno;
        fail(std::string("cannot write standard output: ") +
             (saved != 0 ? std::strerror(saved) : "write error"));
        // A lost output line turns success into failure, but an outcome that already tells of a
        // problem keeps its own exit status.
        if (outcome == Outcome::Done) outcome = Outcome::Failed;
    }
    return exitStatus(outcome);
}
