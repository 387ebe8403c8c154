// The words for a file that readRegularFile refused, the same on every platform.
#include "platform/platform.h"

namespace rmspi::platform {

std::string describeFileProblem(FileProblem problem, std::size_t limit) {
    switch (problem) {
        case FileProblem::None: return "was read";
        case FileProblem::CannotOpen: return "cannot be opened";
        case FileProblem::NotRegular: return "is not a regular file";
        case FileProblem::TooLarge: return "is larger than " + std::to_string(limit) + " bytes";
        case FileProblem::ReadFailed: return "cannot be read";
    }
    return "cannot be read";
}

}  // namespace rmspi::platform
