// PNG encoding where the build has no PNG library: none, and fileFormatFor refuses .png names.
#include "png_stream.h"

namespace rmscan {

bool pngOutputAvailable() { return false; }

std::unique_ptr<PngStream> PngStream::begin(std::FILE*, Samples, std::uint32_t, std::uint32_t,
                                            std::string& error) {
    error = "PNG output is not available in this build";
    return nullptr;
}

}  // namespace rmscan
