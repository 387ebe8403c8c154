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

namespace {

// The message for a file that cannot be made in `folder`: a folder that refuses new files is
// the folder's fault, whatever the target file allows.
std::string cannotCreate(const std::string& path, const std::string& folder, int error) {
    if (error == EACCES || error == EPERM || error == EROFS) {
        // The folder as the user named it, without the separator that ends it (the root "/"
        // keeps its own).
        const std::string shown = folder.empty()       ? std::string(".")
                                  : folder.size() == 1 ? folder
                                                       : folder.substr(0, folder.size() - 1);
        return "cannot write " + path + ": the folder " + shown + " does not allow new files (" +
               std::strerror(error) + ")";
    }
    return "cannot write " + path + ": " + std::strerror(error);
}

// A hidden name beside the target with our process id, so that a run beside ours or a file
// left by a run that was killed is never overwritten. Tries `make` on each until one is free.
template <typename Make>
std::string freeTemporaryName(const std::string& folder, const std::string& name, Make make) {
    const std::string stem = folder + "." + name + "." + std::to_string(host::processId());
    for (int attempt = 0; attempt < 100; ++attempt) {
        // Built in steps: g++ 12 at -O3 misreads the chained form.
        std::string temporary = stem;
        if (attempt != 0) {
            temporary += '-';
            temporary += std::to_string(attempt);
        }
        temporary += ".part";
        if (make(temporary)) return temporary;
        if (errno != EEXIST) return {};
    }
    errno = EEXIST;
    return {};
}

}  // namespace

std::unique_ptr<ImageFile> ImageFile::create(const std::string& path, FileFormat format,
                                             std::string& error) {
    if (host::isFolder(path)) {
        error = "cannot write " + path + ": it is a folder";
        return nullptr;
    }
    const auto separator = host::lastSeparator(path);
    const std::string folder = separator == std::string::npos ? "" : path.substr(0, separator + 1);
    const std::string name = separator == std::string::npos ? path : path.substr(separator + 1);
    // Where the system has them, a file without a name: whatever ends the program, even a
    // kill that no program can catch, nothing is left behind.
    bool unsupported = false;
    if (std::FILE* file = host::createUnnamedFile(folder, unsupported)) {
        return std::unique_ptr<ImageFile>(
            new ImageFile(path, folder, name, std::string(), format, file));
    }
    if (!unsupported) {
        error = cannotCreate(path, folder, errno);
        return nullptr;
    }
    std::FILE* file = nullptr;
    const std::string temporary = freeTemporaryName(folder, name, [&file](const std::string& t) {
        file = host::createNewFile(t);
        return file != nullptr;
    });
    if (temporary.empty()) {
        error = errno == EEXIST ? "cannot write " + path + ": no free temporary name beside it"
                                : cannotCreate(path, folder, errno);
        return nullptr;
    }
    // Removed by the interrupt's watcher should it end the program.
    host::holdPartialFile(temporary);
    return std::unique_ptr<ImageFile>(new ImageFile(path, folder, name, temporary, format, file));
}

ImageFile::ImageFile(std::string path, std::string folder, std::string name,
                     std::string temporaryPath, FileFormat format, std::FILE* file)
    : path_(std::move(path)), folder_(std::move(folder)), name_(std::move(name)),
      temporaryPath_(std::move(temporaryPath)), format_(format), file_(file) {}

ImageFile::~ImageFile() {
    png_.reset();
    if (file_ != nullptr) std::fclose(file_);
    if (!committed_ && !temporaryPath_.empty()) {
        host::removeFile(temporaryPath_);
        host::holdPartialFile("");
    }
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
    if (temporaryPath_.empty() && !linkUnnamed()) return false;
    std::FILE* file = std::exchange(file_, nullptr);
    if (std::fclose(file) != 0) return failWithErrno("cannot write");
    if (temporaryPath_.empty()) {
        committed_ = true;
        return true;
    }
    std::string reason;
    if (!host::replaceFile(temporaryPath_, path_, reason)) {
        error_ = "cannot rename the finished image to " + path_ + ": " + reason;
        return false;
    }
    committed_ = true;
    host::holdPartialFile("");
    return true;
}

// The unnamed file takes the target's name; an existing target is replaced in one step by a
// hidden name beside it and a rename, so that it stays whole until then.
bool ImageFile::linkUnnamed() {
    if (host::linkFile(file_, path_)) return true;
    if (errno != EEXIST) return failWithErrno("cannot write");
    temporaryPath_ = freeTemporaryName(folder_, name_, [this](const std::string& t) {
        return host::linkFile(file_, t);
    });
    if (temporaryPath_.empty()) {
        error_ = errno == EEXIST ? "cannot write " + path_ + ": no free temporary name beside it"
                                 : "cannot write " + path_ + ": " + std::strerror(errno);
        return false;
    }
    host::holdPartialFile(temporaryPath_);
    return true;
}

}  // namespace rmscan
