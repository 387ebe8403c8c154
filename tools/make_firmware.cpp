// Writes the virtual scanner's firmware image to the path given as the only argument.
#include <cstdio>
#include <fstream>

#include "virtual_scanner/firmware_image.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_firmware OUTPUT\n");
        return 2;
    }
    const auto image = vscan::firmware::buildImage();
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    out.close();
    if (!out) {
        std::fprintf(stderr, "make_firmware: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
