// Image files that rmscan writes: PNG or PNM, streamed row by row under a temporary name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

namespace rmscan {

class PngStream;

// Sample layouts of the rows handed to ImageFile, as the library delivers its host lines in
// red, green, blue order: bilevel is one bit per pixel, most significant bit first, 1 =
// white; Rgb48 has little-endian 16-bit samples.
enum class Samples { Bilevel, Grey8, Rgb24, Rgb48 };

enum class FileFormat { Png, Pnm };

// The format that the extension of `path` asks for (case does not matter): .png, or .pnm,
// .pbm, .pgm, .ppm. The PNM kind follows the samples, so .pbm only takes bilevel, .pgm grey
// and .ppm colour samples; .pnm takes any. A build without PNG output refuses .png. Nothing,
// with the reason in `error`, otherwise.
std::optional<FileFormat> fileFormatFor(const std::string& path, Samples samples,
                                        std::string& error);

// One image file being written. Nothing appears under the target name until commit(): the
// rows go to a file without a name in the target's folder (Linux: O_TMPFILE), which commit()
// links in under the target's name (an existing target is replaced by a link to a hidden
// name and a rename) and which disappears with the process otherwise, however it ends. Where
// the system has no such files, the rows go to a hidden temporary file beside the target,
// which the destructor, or the interrupt's watcher, removes unless commit() has renamed it.
// Memory use is one row, whatever the image size.
class ImageFile {
public:
    // Creates the file without a name, or the temporary file. Nothing, with the reason in
    // `error`, when the target is a folder or the folder cannot take a new file.
    static std::unique_ptr<ImageFile> create(const std::string& path, FileFormat format,
                                             std::string& error);
    ~ImageFile();
    ImageFile(const ImageFile&) = delete;
    ImageFile& operator=(const ImageFile&) = delete;

    // Writes the header; call once, before the rows.
    bool begin(Samples samples, std::uint32_t width, std::uint32_t height);
    // Writes `count` rows of `rowBytes` bytes each, as the library lays out a host line.
    bool writeRows(const std::uint8_t* rows, std::uint32_t count, std::size_t rowBytes);
    // After the last row: completes the file and gives it its name.
    bool commit();

    // Why the last call failed.
    const std::string& error() const { return error_; }

private:
    ImageFile(std::string path, std::string folder, std::string name, std::string temporaryPath,
              FileFormat format, std::FILE* file);
    bool failWithErrno(const char* what);
    bool linkUnnamed();
    bool writePnmRow(const std::uint8_t* row, std::size_t rowBytes);

    std::string path_;
    std::string folder_;  // the target's folder with its separator, or empty
    std::string name_;    // the target's name in it
    // The named file the rows go to, or (empty) none: they go to a file without a name.
    std::string temporaryPath_;
    FileFormat format_;
    std::FILE* file_;
    Samples samples_ = Samples::Rgb24;
    std::unique_ptr<PngStream> png_;
    // One row in the PNM's layout when it differs from the library's (inverted bits,
    // big-endian samples).
    std::unique_ptr<std::uint8_t[]> pnmRow_;
    bool committed_ = false;
    std::string error_;
};

}  // namespace rmscan
