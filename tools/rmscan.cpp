// rmscan: command-line host of the scanner library; loads it and drives it as an imaging host does.
#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <string_view>

#include "rmspi.h"

namespace {

// What a command came to; main turns it into the exit status.
enum class Outcome {
    Done,          // exit status 0
    Failed,        // 1: the library or the scanner failed; the reason is on standard error
    BadArguments,  // 2: the usage is shown
    NotAvailable,  // 2: the command exists but cannot run yet
};

// Where the library looks for the firmware image, below its Windows-directory stand-in.
constexpr const char* kFirmwareSubpath = "/system32/drivers/rmfw.usb";
// The library forms the firmware path in a 256-byte buffer: a longer one is not used.
constexpr std::size_t kMaxFirmwarePath = 255;

// The loaded library and the exports this program uses.
struct Library {
    void* handle = nullptr;
    std::string path;
    decltype(&::_Open) open = nullptr;
    decltype(&::_Close) close = nullptr;
    decltype(&::GetVersionInfo) getVersionInfo = nullptr;
    decltype(&::GetDeviceInfo) getDeviceInfo = nullptr;
    decltype(&::GetGammaInfo) getGammaInfo = nullptr;
    decltype(&::GetDeviceStatus) getDeviceStatus = nullptr;
    decltype(&::PowerControl) powerControl = nullptr;
    decltype(&::CarriageHome) carriageHome = nullptr;
    decltype(&::TestEntry) testEntry = nullptr;
};

void fail(const std::string& message) { std::fprintf(stderr, "rmscan: %s\n", message.c_str()); }

// A whole decimal number within [low, high], or nothing.
std::optional<long> parseNumber(const char* text, long low, long high) {
    if (text == nullptr || *text == '\0') return std::nullopt;
    errno = 0;
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || value < low || value > high) return std::nullopt;
    return value;
}

std::string directoryOf(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

std::string executablePath() {
    char buffer[4096];
    const ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof buffer) return {};
    return std::string(buffer, static_cast<std::size_t>(length));
}

template <typename Function>
bool resolve(void* handle, const char* name, Function& function) {
    function = reinterpret_cast<Function>(dlsym(handle, name));
    if (function == nullptr) fail(std::string("the library has no export ") + name);
    return function != nullptr;
}

// Loads the library beside this program, else wherever the loader finds it.
bool loadLibrary(Library& library) {
    const std::string beside = directoryOf(executablePath()) + "/" + RMSPI_LIBRARY_NAME;
    const bool haveBeside = access(beside.c_str(), F_OK) == 0;
    library.handle = dlopen(haveBeside ? beside.c_str() : RMSPI_LIBRARY_NAME, RTLD_NOW | RTLD_LOCAL);
    if (library.handle == nullptr) {
        const char* error = dlerror();
        fail(std::string("cannot load ") + RMSPI_LIBRARY_NAME + ": " + (error ? error : "unknown"));
        return false;
    }
    link_map* module = nullptr;
    if (dlinfo(library.handle, RTLD_DI_LINKMAP, &module) == 0 && module && module->l_name)
        library.path = module->l_name;
    return resolve(library.handle, "_Open", library.open) &&
           resolve(library.handle, "_Close", library.close) &&
           resolve(library.handle, "GetVersionInfo", library.getVersionInfo) &&
           resolve(library.handle, "GetDeviceInfo", library.getDeviceInfo) &&
           resolve(library.handle, "GetGammaInfo", library.getGammaInfo) &&
           resolve(library.handle, "GetDeviceStatus", library.getDeviceStatus) &&
           resolve(library.handle, "PowerControl", library.powerControl) &&
           resolve(library.handle, "CarriageHome", library.carriageHome) &&
           resolve(library.handle, "TestEntry", library.testEntry);
}

// ---- Why an open failed -------------------------------------------------------------------

// The firmware image path as the library forms it: RMSPI_WINDIR, else the folder "windir"
// beside the library file; nothing when the path is too long for the library to use.
std::optional<std::string> firmwarePath(const Library& library, std::string& shown) {
    const char* configured = std::getenv("RMSPI_WINDIR");
    std::string directory = (configured != nullptr && configured[0] != '\0')
                                ? std::string(configured)
                                : directoryOf(library.path) + "/windir";
    while (directory.size() > 1 && directory.back() == '/') directory.pop_back();
    shown = directory + kFirmwareSubpath;
    if (shown.size() > kMaxFirmwarePath) return std::nullopt;
    return shown;
}

// The library reads the image and refuses an empty one.
bool firmwareReadable(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    char first = 0;
    return file.is_open() && file.read(&first, 1) && file.gcount() == 1;
}

std::string trimmed(std::string_view text) {
    const auto begin = text.find_first_not_of(" \t\r");
    if (begin == std::string_view::npos) return {};
    const auto end = text.find_last_not_of(" \t\r");
    return std::string(text.substr(begin, end - begin + 1));
}

// True when the virtual scanner's configuration (RMSPI_VIRTUAL_SCANNER: "key=value;..." or
// "@FILE" with one pair a line) asks for no scanner at all.
bool virtualScannerListsNone() {
    const char* config = std::getenv("RMSPI_VIRTUAL_SCANNER");
    if (config == nullptr) return false;
    std::string text = config;
    char separator = ';';
    if (!text.empty() && text.front() == '@') {
        std::ifstream file(text.substr(1));
        std::stringstream content;
        content << file.rdbuf();
        text = content.str();
        separator = '\n';
    }
    bool none = false;
    std::stringstream pairs(text);
    std::string pair;
    while (std::getline(pairs, pair, separator)) {
        pair = pair.substr(0, pair.find('#'));
        const auto equals = pair.find('=');
        if (equals != std::string::npos && trimmed(pair.substr(0, equals)) == "scanners")
            none = parseNumber(trimmed(pair.substr(equals + 1)).c_str(), 0, 0).has_value();
    }
    return none;
}

void explainOpenFailure(const Library& library) {
    if (virtualScannerListsNone()) {
        fail("no scanner found");
        return;
    }
    std::string shown;
    const auto path = firmwarePath(library, shown);
    if (!path || !firmwareReadable(*path)) {
        fail("firmware file missing or unreadable: " + shown);
        return;
    }
    fail("cannot open the scanner");
}

// ---- Commands -----------------------------------------------------------------------------

using Arguments = std::span<char* const>;

// Opens the scanner for the life of a command and closes it again.
class OpenScanner {
public:
    explicit OpenScanner(const Library& library) : library_(library) {
        opened_ = library_.open() != 0;
        if (!opened_) {
            // A failed open may still have left the data pipe open; release it.
            library_.close();
            explainOpenFailure(library_);
        }
    }
    ~OpenScanner() {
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

// The firmware version text starts 32 bytes into the device-information block.
std::string firmwareText(const RmspiDeviceInfo& info) {
    constexpr std::size_t kTextOffset = 32;
    if (info.text == nullptr || info.textLength <= kTextOffset) return {};
    const auto* text = reinterpret_cast<const char*>(info.text) + kTextOffset;
    return std::string(text, strnlen(text, info.textLength - kTextOffset));
}

Outcome runInfo(const Library& library, Arguments arguments) {
    if (!arguments.empty()) return Outcome::BadArguments;
    OpenScanner scanner(library);
    if (!scanner.opened()) return Outcome::Failed;

    RmspiVersionInfo version{};
    library.getVersionInfo(&version);
    RmspiDeviceInfo device{};
    library.getDeviceInfo(&device);
    RmspiDeviceStatus status{};
    library.getDeviceStatus(&status);
    RmspiGammaInfo gamma{};
    library.getGammaInfo(&gamma);

    std::printf("library: RMspi %u.%u\n", unsigned{version.major}, unsigned{version.minor});
    std::printf("firmware: %s\n", firmwareText(device).c_str());
    std::printf("device status: %s\n", statusText(status.status).c_str());
    std::printf("gamma: %u bits in, %u bits out\n", unsigned{gamma.bitsIn}, unsigned{gamma.bitsOut});
    return Outcome::Done;
}

Outcome runHome(const Library& library, Arguments arguments) {
    if (!arguments.empty()) return Outcome::BadArguments;
    OpenScanner scanner(library);
    if (!scanner.opened()) return Outcome::Failed;
    RmspiStatusRecord record{};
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
    std::printf("power command: sent (status %u)\n", unsigned{record.status});
    return Outcome::Done;
}

// Request 7 answers one byte, 30 takes a u16 and 31 a signed byte (none: plain read off);
// the others take no data.
Outcome runService(const Library& library, Arguments arguments) {
    if (arguments.empty() || arguments.size() > 2) return Outcome::BadArguments;
    const auto request = parseNumber(arguments[0], std::numeric_limits<std::int32_t>::min(),
                                     std::numeric_limits<std::int32_t>::max());
    if (!request) return Outcome::BadArguments;
    const char* valueText = arguments.size() == 2 ? arguments[1] : nullptr;
    std::uint8_t answer = 0;
    std::uint16_t mode = 0;
    std::int8_t phase = 0;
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
    std::printf("result: %d\n", result);
    if (*request == 7) std::printf("answer: %u\n", unsigned{answer});
    if (result == 0) {
        fail("service request " + std::to_string(*request) + " failed");
        return Outcome::Failed;
    }
    return Outcome::Done;
}

// Scanning to a file comes with its own options; until then the command says so.
Outcome runScan(const Library&, Arguments) {
    fail("scan: not available yet");
    return Outcome::NotAvailable;
}

struct Command {
    const char* name;
    const char* arguments;
    const char* summary;
    Outcome (*run)(const Library& library, Arguments arguments);
};

constexpr Command kCommands[] = {
    {"info", "", "show library, firmware and device information", runInfo},
    {"home", "", "move the carriage home", runHome},
    {"power", "", "send the power command", runPower},
    {"service", "REQUEST [VALUE]",
     "send a service request (7: query; 30: scan mode VALUE 0..65535; 31: read phase VALUE "
     "-128..127, none switches it off)",
     runService},
    {"scan", "[options] -o FILE", "scan to a PNG or PNM file", runScan},
};

void printUsage() {
    std::fprintf(stderr, "usage: rmscan COMMAND [ARGUMENTS]\n");
    for (const Command& command : kCommands)
        std::fprintf(stderr, "  rmscan %s%s%s\n      %s\n", command.name,
                     command.arguments[0] ? " " : "", command.arguments, command.summary);
}

const Command* findCommand(std::string_view name) {
    for (const Command& command : kCommands)
        if (name == command.name) return &command;
    return nullptr;
}

int exitStatus(Outcome outcome) {
    switch (outcome) {
        case Outcome::Done:
            return 0;
        case Outcome::Failed:
            return 1;
        case Outcome::BadArguments:
            printUsage();
            return 2;
        case Outcome::NotAvailable:
            return 2;
    }
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    const Command* command = argc >= 2 ? findCommand(argv[1]) : nullptr;
    if (command == nullptr) {
        if (argc >= 2) fail(std::string("unknown command: ") + argv[1]);
        return exitStatus(Outcome::BadArguments);
    }
    Library library;
    if (!loadLibrary(library)) return exitStatus(Outcome::Failed);
    return exitStatus(
        command->run(library, Arguments(argv + 2, static_cast<std::size_t>(argc - 2))));
}
