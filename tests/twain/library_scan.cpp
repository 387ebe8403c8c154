#include "library_scan.h"

#include <windows.h>

#include <algorithm>

#include "rmspi_host.hpp"

namespace twaintest {

namespace {

// The library loaded for one use, as a host loads it: its exports resolved, and on the way out
// unloaded and checked to be gone (a library left loaded would keep its session and its
// virtual scanner's history, and the source's scan would not start where this one did).
class LoadedLibrary : public rmspi::host::ScannerLibrary {
public:
    LoadedLibrary() {
        const std::string path = installedLibraryPath();
        const std::string folder = path.substr(0, path.find_last_of('\\') + 1);
        if (!load(rmspi::host::NativePath(folder.begin(), folder.end()), "RMspi.dll")) failure_ = error();
    }
    ~LoadedLibrary() { unload(); }
    LoadedLibrary(const LoadedLibrary&) = delete;
    LoadedLibrary& operator=(const LoadedLibrary&) = delete;

    const std::string& failure() const { return failure_; }

    // Unloads it; a failure when it stays loaded.
    std::string unload() {
        if (!loaded()) return {};
        ScannerLibrary::unload();
        if (GetModuleHandleA(installedLibraryPath().c_str()) != nullptr)
            return "the library stayed loaded after FreeLibrary";
        return {};
    }

private:
    std::string failure_;
};

RmspiScanParameters parametersOf(const LibraryRequest& request) {
    RmspiScanParameters parameters{};
    parameters.left = request.left;
    parameters.top = request.top;
    parameters.right = request.right;
    parameters.bottom = request.bottom;
    parameters.resolution = request.resolution;
    parameters.colourMode = request.mode;
    parameters.threshold = request.threshold;
    parameters.source = request.source;
    return parameters;
}

}  // namespace

std::string installedLibraryPath() {
    char folder[MAX_PATH];
    const UINT length = GetWindowsDirectoryA(folder, sizeof folder);
    // Wine's source manager loads a source of its own width from twain_32 or twain_64.
    return std::string(folder, length) + (sizeof(void*) == 8 ? "\\twain_64" : "\\twain_32") +
           "\\RMspi.dll";
}

LibraryImage scanWithLibrary(const LibraryRequest& request) {
    LibraryImage image;
    LoadedLibrary library;
    if (!library.failure().empty()) {
        image.failure = library.failure();
        return image;
    }
    if (library.open() == 0) {
        image.failure = "_Open failed";
        return image;
    }
    const auto started = std::chrono::steady_clock::now();
    RmspiScanParameters parameters = parametersOf(request);
    RmspiStartScan start{};
    RmspiStatusRecord stop{};
    if (library.setParameters(&parameters) == 0) {
        image.failure = "SetParameters failed, status " + std::to_string(parameters.status);
    } else if (image.resolution = parameters.resolution; library.getParameters(&image.geometry) == 0) {
        image.failure = "GetParameters failed";
    } else if (library.startScan(&start) == 0) {
        image.failure = "StartScan failed, status " + std::to_string(start.status);
        library.stopScan(&stop);
    } else {
        const std::size_t lineBytes = image.geometry.bytesPerLine;
        const std::uint32_t lines = image.geometry.imageLines;
        image.rows.assign(lineBytes * lines, 0);
        std::uint32_t delivered = 0;
        // Every call that delivers takes a line at least: the bound ends a scan that stalls.
        for (std::uint32_t call = 0; call <= lines && delivered < lines; ++call) {
            RmspiReadScannedData read{};
            read.linesWanted = static_cast<std::uint16_t>(std::min<std::uint32_t>(lines - delivered, 256));
            read.buffer = image.rows.data() + lineBytes * delivered;
            const std::int32_t result = library.readScannedData(&read);
            delivered += read.linesDelivered;
            if (result == 0 || read.linesDelivered == 0) break;
        }
        library.stopScan(&stop);
        if (delivered != lines)
            image.failure = "the library delivered " + std::to_string(delivered) + " of " +
                            std::to_string(lines) + " lines";
    }
    image.elapsed = std::chrono::steady_clock::now() - started;
    library.close();
    if (const std::string gone = library.unload(); !gone.empty() && image.failure.empty())
        image.failure = gone;
    return image;
}

std::uint16_t librarySnappedResolution(std::uint16_t dpi) {
    LoadedLibrary library;
    if (!library.failure().empty() || library.open() == 0) return 0;
    LibraryRequest request;
    request.left = request.top = 0;
    request.right = request.bottom = 300;
    request.resolution = dpi;
    RmspiScanParameters parameters = parametersOf(request);
    const std::uint16_t snapped = library.setParameters(&parameters) != 0 ? parameters.resolution : 0;
    library.close();
    return library.unload().empty() ? snapped : 0;
}

}  // namespace twaintest
