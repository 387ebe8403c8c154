// PNG encoding of rmscan's image files through libpng, row by row into an open file.
#include "png_stream.h"

#include <png.h>

#include <cerrno>

namespace rmscan {

namespace {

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

class LibpngStream final : public PngStream {
public:
    ~LibpngStream() override { png_destroy_write_struct(&png_, &info_); }

    bool start(std::FILE* file, Samples samples, std::uint32_t width, std::uint32_t height,
               std::string& error) {
        png_ = png_create_write_struct(PNG_LIBPNG_VER_STRING, message_, keepPngError,
                                       ignorePngWarning);
        if (png_ != nullptr) info_ = png_create_info_struct(png_);
        if (info_ == nullptr) {
            errno = 0;
            error = "out of memory";
            return false;
        }
        const bool colour = samples == Samples::Rgb24 || samples == Samples::Rgb48;
        const int depth = samples == Samples::Bilevel ? 1 : samples == Samples::Rgb48 ? 16 : 8;
        errno = 0;
        const bool written = runPng(png_, [&] {
            png_init_io(png_, file);
            // PNG's one-bit grey is 1 = white, most significant bit first: the library's
            // lineart.
            png_set_IHDR(png_, info_, width, height, depth,
                         colour ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
                         PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
            png_write_info(png_, info_);
            // PNG samples are big-endian, the library's little-endian.
            if (depth == 16) png_set_swap(png_);
        });
        if (!written) error = message_;
        return written;
    }

    bool writeRows(const std::uint8_t* rows, std::uint32_t count, std::size_t rowBytes) override {
        errno = 0;
        return runPng(png_, [&] {
            for (std::uint32_t i = 0; i < count; ++i) png_write_row(png_, rows + i * rowBytes);
        });
    }

    bool end() override {
        errno = 0;
        return runPng(png_, [&] { png_write_end(png_, nullptr); });
    }

    std::string message() const override { return message_; }

private:
    png_structp png_ = nullptr;
    png_infop info_ = nullptr;
    char message_[kPngMessageSize] = {};
};

}  // namespace

bool pngOutputAvailable() { return true; }

std::unique_ptr<PngStream> PngStream::begin(std::FILE* file, Samples samples, std::uint32_t width,
                                            std::uint32_t height, std::string& error) {
    auto stream = std::make_unique<LibpngStream>();
    if (!stream->start(file, samples, width, height, error)) return nullptr;
    return stream;
}

}  // namespace rmscan
