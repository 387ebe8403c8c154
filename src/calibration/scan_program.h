// One pass of the scanner over a window, written once: what a calibration capture, a pass of
// the 48-bit white reference and a scan send before their data, in the order each needs.
#pragma once

#include "protocol/command_set.h"
#include "protocol/front_end.h"
#include "protocol/scan_window.h"

namespace rmspi::calibration {

// The front end and the exposure go out in either order: a calibration capture sends the
// exposure first, the white reference and a scan the front end first.
enum class SettingsOrder { FrontEndFirst, ExposureFirst };

struct ScanProgram {
    protocol::ScanWindow window;
    protocol::FrontEnd frontEnd;  // gain codes: mapped onto the registers as they go out
    protocol::Exposure exposure;
    SettingsOrder order = SettingsOrder::FrontEndFirst;
};

// What each command of a program's start answered.
struct ProgramStart {
    bool window = false;
    bool frontEnd = false;
    bool exposure = false;
    bool start = false;
};

// Programs the window, the front end and the exposure (in the program's order) and sends the
// start command: each is sent whatever the one before answered (the device judges them).
// Nothing is sent once the target's cancel token is cancelled.
ProgramStart startProgram(const protocol::CommandTarget& target, const ScanProgram& program);

// Maps a gain code onto the front end's gain register (0..31 as they are, 32..51 to 44..63,
// 52 and above to 63).
std::uint8_t mapGainCode(std::uint8_t gainCode);

// Sends `frontEnd` with its gain codes mapped onto the registers and the offsets unchanged,
// and returns the command's result.
bool SetFrontEnd(const protocol::CommandTarget& target, const protocol::FrontEnd& frontEnd);

}  // namespace rmspi::calibration
