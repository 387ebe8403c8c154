// PNG page files in builds without libpng: refused with the page forms that can be read.
#include "page.h"

namespace vscan {

std::unique_ptr<Page> loadPngPage(const std::string& path, const std::string&,
                                  std::string& error) {
    error = "PNG page '" + path +
            "' cannot be read: this build decodes no PNG; use a PNM page (P2, P3, P5 or P6) "
            "or a built-in page (chart, white, black, ramp, grey:N)";
    return nullptr;
}

}  // namespace vscan
