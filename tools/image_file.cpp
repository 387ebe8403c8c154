// Image files that rmscan writes: PNG or PNM, streamed row by row under a temporary name.
#include "image_file.h"

#include <fcntl.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csetjmp>
#include <cstring>
#include <string_view>
#include <utility>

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

// libpng reports an error by a long jump back to the setjmp of the call in progress, after
// the error routine has kept its text. The jump skips every frame in between, so no object
// with a destructor may live there: each use of libpng is a lambda of plain calls run here.
constexpr std::size_t kPngMessageSize = 160;

extern "C" void keepPngError(png_structp png, png_const_charp message) {
    auto* kept = static_cast<char*>(png_get_error_ptr(png));
    std::snprintf(kept, kPngMessageSize, "%s", message);
    png_longjmp(png, 1);
}

extern "C" void ignorePngWarning(png_structp, png_const_charp) {}

template <typename Calls>
bool runPng(png_structp png, const Calls& calls) {
    if (setjmp(png_jmpbuf(png)) != 0) return false;
    calls();
    return true;
}

}  // namespace

struct ImageFile::Png {
    png_structp png = nullptr;
    png_infop info = nullptr;
    char message[kPngMessageSize] = {};

    ~Png() { png_destroy_write_struct(&png, &info); }
};

std::optional<FileFormat> fileFormatFor(const std::string& path, Samples samples,
                                        std::string& error) {
    for (const Extension& extension : kExtensions) {
        if (!endsWithIgnoringCase(path, extension.suffix)) continue;
        if ((extension.accepted & samplesBit(samples)) == 0) {
            error = std::string("a ") + extension.suffix + " file holds " + extension.holds +
                    " images only (use .pnm or .png): " + path;
            return std::nullopt;
        }
        return extension.format;
    }
    error = "cannot tell the image format from the name " + path +
            " (use .png, .pnm, .pbm, .pgm or .ppm)";
    return std::nullopt;
}

std::unique_ptr<ImageFile> ImageFile::create(const std::string& path, FileFormat format,
                                             std::string& error) {
    struct stat target {};
    if (stat(path.c_str(), &target) == 0 && S_ISDIR(target.st_mode)) {
        error = "cannot write " + path + ": it is a folder";
        return nullptr;
    }
    const auto slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // A hidden name with our process id, so that a run beside ours or a file left by a run
    // that was killed is never overwritten.
    const std::string stem = folder + "." + name + "." + std::to_string(getpid());
    for (int attempt = 0; attempt < 100; ++attempt) {
        // Built in steps: g++ 12 at -O3 misreads the chained form.
        std::string temporary = stem;
        if (attempt != 0) {
            temporary += '-';
            temporary += std::to_string(attempt);
        }
        temporary += ".part";
        const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno == EEXIST) continue;
        if (fd < 0) {
            error = "cannot write " + path + ": " + std::strerror(errno);
            return nullptr;
        }
        std::FILE* file = fdopen(fd, "wb");
        if (file == nullptr) {
            error = "cannot write " + path + ": " + std::strerror(errno);
            close(fd);
            unlink(temporary.c_str());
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
    if (!committed_) unlink(temporaryPath_.c_str());
}

bool ImageFile::failWithErrno(const char* what) {
    const int saved = errno;
    // A write that failed inside libpng left errno as the system call set it; libpng's own
    // complaints (a bad row, no memory) leave only its message.
    const char* reason = saved != 0                              ? std::strerror(saved)
                         : png_ != nullptr && png_->message[0] ? png_->message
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

    png_ = std::make_unique<Png>();
    png_->png = png_create_write_struct(PNG_LIBPNG_VER_STRING, png_->message, keepPngError,
                                        ignorePngWarning);
    if (png_->png != nullptr) png_->info = png_create_info_struct(png_->png);
    if (png_->info == nullptr) {
        error_ = "cannot write " + path_ + ": out of memory";
        return false;
    }
    const int depth = samples == Samples::Bilevel ? 1 : samples == Samples::Rgb48 ? 16 : 8;
    Png& png = *png_;
    errno = 0;
    const bool written = runPng(png.png, [&] {
        png_init_io(png.png, file_);
        // PNG's one-bit grey is 1 = white, most significant bit first: the library's lineart.
        png_set_IHDR(png.png, png.info, width, height, depth,
                     colour ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
                     PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        png_write_info(png.png, png.info);
        // PNG samples are big-endian, the library's little-endian.
        if (depth == 16) png_set_swap(png.png);
    });
    if (!written) return failWithErrno("cannot write");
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
    Png& png = *png_;
    errno = 0;
    const bool written = runPng(png.png, [&] {
        for (std::uint32_t i = 0; i < count; ++i) png_write_row(png.png, rows + i * rowBytes);
    });
    if (!written) return failWithErrno("cannot write");
    return true;
}

bool ImageFile::commit() {
    if (png_ != nullptr) {
        Png& png = *png_;
        errno = 0;
        if (!runPng(png.png, [&] { png_write_end(png.png, nullptr); }))
            return failWithErrno("cannot write");
        png_.reset();
    }
    // On disk before it takes the name, so that the name never stands for a partial image.
    errno = 0;
    if (std::fflush(file_) != 0 || fsync(fileno(file_)) != 0) return failWithErrno("cannot write");
    std::FILE* file = std::exchange(file_, nullptr);
    if (std::fclose(file) != 0) return failWithErrno("cannot write");
    if (std::rename(temporaryPath_.c_str(), path_.c_str()) != 0)
        return failWithErrno("cannot rename the finished image to");
    committed_ = true;
    return true;
}

}  // namespace rmscan
