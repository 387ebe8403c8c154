// PNG encoding of rmscan's image files, row by row into an open file, where the build has a PNG
// library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "image_file.h"

namespace rmscan {

// False in a build without a PNG library (the Windows builds): .png files cannot be written.
bool pngOutputAvailable();

class PngStream {
public:
    // Writes the header of a PNG of `width` x `height` pixels of `samples` to `file`. Null when
    // it fails; errno is then set when the file refused a write, else `error` holds the PNG
    // library's complaint.
    static std::unique_ptr<PngStream> begin(std::FILE* file, Samples samples, std::uint32_t width,
                                            std::uint32_t height, std::string& error);
    virtual ~PngStream() = default;
    // Rows in the library's layout (see Samples). On failure as for begin, with the complaint
    // in message().
    virtual bool writeRows(const std::uint8_t* rows, std::uint32_t count, std::size_t rowBytes) = 0;
    // Completes the PNG after its last row.
    virtual bool end() = 0;
    virtual std::string message() const = 0;
};

}  // namespace rmscan
