// One pass of the scanner over a window: window, front end, exposure, start.
#include "calibration/scan_program.h"

namespace rmspi::calibration {

// Registers 32..43 are skipped: code 31 stays 31 and code 32 becomes 44. Adding 12 brings code 51
// to 63, where higher codes stay, so a higher code never gives a lower register.
std::uint8_t mapGainCode(std::uint8_t gainCode) {
    if (gainCode <= 31) return gainCode;
    if (gainCode <= 51) return static_cast<std::uint8_t>(gainCode + 12);
    return 63;
}

bool SetFrontEnd(const protocol::CommandTarget& target, const protocol::FrontEnd& frontEnd) {
    // Works on a copy, so the caller keeps unmapped gain codes; mapping twice would turn 32 into
    // 44 and then 56.
    protocol::FrontEnd registers = frontEnd;
    registers.red.gain = mapGainCode(frontEnd.red.gain);
    registers.green.gain = mapGainCode(frontEnd.green.gain);
    registers.blue.gain = mapGainCode(frontEnd.blue.gain);
    return protocol::ProcessCommandSetAFEGain(target, registers);
}

ProgramStart startProgram(const protocol::CommandTarget& target, const ScanProgram& program) {
    ProgramStart answers;
    answers.window = protocol::ProcessCommandSetScanWindowN(target, program.window);
    if (program.order == SettingsOrder::ExposureFirst) {
        answers.exposure = protocol::ProcessCommandSetExposureTime(target, program.exposure);
        answers.frontEnd = SetFrontEnd(target, program.frontEnd);
    } else {
        answers.frontEnd = SetFrontEnd(target, program.frontEnd);
        answers.exposure = protocol::ProcessCommandSetExposureTime(target, program.exposure);
    }
    // Sent last in either order, so the scan starts after its settings have gone out.
    answers.start = protocol::ProcessCommandSetStartScan(target);
    return answers;
}

}  // namespace rmspi::calibration
