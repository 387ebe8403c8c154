// Internal test seam: calibration mistakes a test can inject to see that they show in a scan.
#include "calibration/calibration_faults.h"

namespace rmspi::calibration::testing {

CalibrationFaults& calibrationFaults() {
    static CalibrationFaults faults;
    return faults;
}

}  // namespace rmspi::calibration::testing
