// Image files that rmscan writes: PNG or PNM, streamed row by row under a temporary name.
#include "image_file.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>

#include "host_platform.h"
#include "png_stream.h"

namespace rmscan {

namespace {

constexpr unsigned samplesBit(Samples samples) { return 1u << static_cast<unsigned>(samples); }
constexpr unsigned kAnySamples = samplesBit(Samples::Bilevel) | samplesBit(Samples::Grey8) |
                                 samplesBit(Samples::Rgb24) | samplesBit(Samples::Rgb48);

struct Extension {
    const char* suffix;
    FileFormat format;
    unsigned accepted;  // samplesBit() of the samples the kind can hold
    const char* holds;  // what it holds when that is not everything
};

constexpr Extension kExtensions[] = {
    {".png", FileFormat::Png, kAnySamples, ""},
    {".pnm", FileFormat::Pnm, kAnySamples, ""},
    {".pbm", FileFormat::Pnm, samplesBit(Samples::Bilevel), "lineart"},
    {".pgm", FileFormat::Pnm, samplesBit(Samples::Grey8), "grey"},
    {".ppm", FileFormat::Pnm, samplesBit(Samples::Rgb24) | samplesBit(Samples::Rgb48), "colour"},
};

bool endsWithIgnoringCase(const std::string& text, std::string_view suffix) {
    if (text.size() < suffix.size()) return false;
    return std::equal(suffix.begin(), suffix.end(), text.end() - static_cast<long>(suffix.size()),
                      [](char a, char b) {
                          return std::tolower(static_cast<unsigned char>(a)) ==
                                 std::tolower(static_cast<unsigned char>(b));
                      });
}

}  // namespace

std::optional<FileFormat> fileFormatFor(const std::string& path, Samples samples,
                                        std::string& error) {
    const bool png = pngOutputAvailable();
    for (const Extension& extension : kExtensions) {
        if (!endsWithIgnoringCase(path, extension.suffix)) continue;
        if (extension.format == FileFormat::Png && !png) {
            error = "PNG output is not available in this build (no PNG library): use .pnm, "
                    ".pbm, .pgm or .ppm instead of " + path;
            return std::nullopt;
        }
        if ((extension.accepted & samplesBit(samples)) == 0) {
            error = std::string("a ") + extension.suffix + " file holds " + extension.holds +
                    " images only (use " + (png ? ".pnm or .png" : ".pnm") + "): " + path;
            return std::nullopt;
        }
        return extension.format;
    }
    error = "cannot tell the image format from the name " + path + " (use " +
            (png ? ".png, .pnm, .pbm, .pgm or .ppm" : ".pnm, .pbm, .pgm or .ppm") + ")";
    return std::nullopt;
}

std::unique_ptr<ImageFile> ImageFile::create(const std::string& path, FileFormat format,
                                             std::string& error) {
    if (host::isFolder(path)) {
        error = "cannot write " + path + ": it is a folder";
        return nullptr;
    }
    const auto separator = host::lastSeparator(path);
    const std::string folder = separator == std::string::npos ? "" : path.substr(0, separator + 1);
    const std::string name = separator == std::string::npos ? path : path.substr(separator + 1);
    // A hidden name with our process id, so that a run beside ours or a file left by a run
    // that was killed is never overwritten.
    const std::string stem = folder + "." + name + "." + std::to_string(host::processId());
    for (int attempt = 0; attempt < 100; ++attempt) {
        // Built in steps: g++ 12 at -O3 misreads the chained form.
        std::string temporary = stem;
        if (attempt != 0) {
            temporary += '-';
            temporary += std::to_string(attempt);
        }
        temporary += ".part";
        std::FILE* file = host::createNewFile(temporary);
        if (file == nullptr && errno == EEXIST) continue;
        if (file == nullptr) {
            error = "cannot write " + path + ": " + std::strerror(errno);
            return nullptr;
        }
        return std::unique_ptr<ImageFile>(
            new ImageFile(path, std::move(temporary), format, file));
    }
    error = "cannot write " + path + ": no free temporary name beside it";
    return nullptr;
}

ImageFile::ImageFile(std::string path, std::string temporaryPath, FileFormat format,
                     std::FILE* file)
    : path_(std::move(path)), temporaryPath_(std::move(temporaryPath)), format_(format),
      file_(file) {}

ImageFile::~ImageFile() {
    png_.reset();
    if (file_ != nullptr) std::fclose(file_);
    if (!committed_) host::removeFile(temporaryPath_);
}

bool ImageFile::failWithErrno(const char* what) {
    const int saved = errno;
    // A write that failed inside the PNG library left errno as the system call set it; the
    // library's own complaints (a bad row, no memory) leave only its message.
    const std::string complaint = png_ != nullptr ? png_->message() : "";
    const std::string reason = saved != 0            ? std::strerror(saved)
                               : !complaint.empty() ? complaint
                                                    : "write error";
    error_ = std::string(what) + " " + path_ + ": " + reason;
    return false;
}

bool ImageFile::begin(Samples samples, std::uint32_t width, std::uint32_t height) {
    samples_ = samples;
    const bool colour = samples == Samples::Rgb24 || samples == Samples::Rgb48;
    if (format_ == FileFormat::Pnm) {
        // P4 rows are bits, P5 and P6 rows bytes or big-endian 16-bit samples.
        const char* magic = samples == Samples::Bilevel ? "P4" : colour ? "P6" : "P5";
        std::string header = std::string(magic) + "\n" + std::to_string(width) + " " +
                             std::to_string(height) + "\n";
        if (samples != Samples::Bilevel)
            header += samples == Samples::Rgb48 ? "65535\n" : "255\n";
        if (samples == Samples::Bilevel || samples == Samples::Rgb48)
            pnmRow_ = std::make_unique<std::uint8_t[]>(
                samples == Samples::Bilevel ? (width + 7) / 8 : std::size_t{6} * width);
        errno = 0;
        if (std::fwrite(header.data(), 1, header.size(), file_) != header.size())
            return failWithErrno("cannot write");
        return true;
    }

    std::string complaint;
    errno = 0;
    png_ = PngStream::begin(file_, samples, width, height, complaint);
    if (png_ == nullptr) {
        const int saved = errno;
        error_ = "cannot write " + path_ + ": " +
                 (saved != 0 ? std::strerror(saved) : !complaint.empty() ? complaint : "write error");
        return false;
    }
    return true;
}

bool ImageFile::writePnmRow(const std::uint8_t* row, std::size_t rowBytes) {
    const std::uint8_t* out = row;
    if (samples_ == Samples::Bilevel) {
        // PBM's 1 is black, the library's 1 white.
        for (std::size_t i = 0; i < rowBytes; ++i) pnmRow_[i] = static_cast<std::uint8_t>(~row[i]);
        out = pnmRow_.get();
    } else if (samples_ == Samples::Rgb48) {
        for (std::size_t i = 0; i + 1 < rowBytes; i += 2) {
            pnmRow_[i] = row[i + 1];
            pnmRow_[i + 1] = row[i];
        }
        out = pnmRow_.get();
    }
    errno = 0;
    if (std::fwrite(out, 1, rowBytes, file_) != rowBytes) return failWithErrno("cannot write");
    return true;
}

bool ImageFile::writeRows(const std::uint8_t* rows, std::uint32_t count, std::size_t rowBytes) {
    if (format_ == FileFormat::Pnm) {
        for (std::uint32_t i = 0; i < count; ++i)
            if (!writePnmRow(rows + i * rowBytes, rowBytes)) return false;
        return true;
    }
    if (!png_->writeRows(rows, count, rowBytes)) return failWithErrno("cannot write");
    return true;
}

bool ImageFile::commit() {
    if (png_ != nullptr) {
        if (!png_->end()) return failWithErrno("cannot write");
        png_.reset();
    }
    // On disk before it takes the name, so that the name never stands for a partial image.
    errno = 0;
    if (!host::flushToDisk(file_)) return failWithErrno("cannot write");
    std::FILE* file = std::exchange(file_, nullptr);
    if (std::fclose(file) != 0) return failWithErrno("cannot write");
    std::string reason;
    if (!host::replaceFile(temporaryPath_, path_, reason)) {
        error_ = "cannot rename the finished image to " + path_ + ": " + reason;
        return false;
    }
    committed_ = true;
    return true;
}

}  // namespace rmscan
