// The virtual scanner: an in-process model of the scanner and its USB kernel driver.
//
// Two groups of calls live here. The driver calls (interfacePath .. cancelRead) are what the
// kernel-driver adapter of the library forwards; they behave like the real driver with the
// same buffers and results. The test calls (configure, status, pageValue, idealRaw,
// dustSpecks) let tests set the model up and look inside it.
//
// Threads: every call may be made from any thread at any time; one mutex guards the model.
// Nothing here blocks on the device: control calls complete before they return, reads
// complete later through their completion routine (from the calling thread of some later
// call, or from the model's pacing thread with speed=realtime).
//
// Device behaviour worth knowing when reading a test against it:
// - Channel writes are executed when written; the reply waits for the channel's read. A
//   reply that is never read is dropped by the next write on that channel.
// - `busy=N` answers N busy replies (not executed) before every real reply, on all channels.
// - Command 53 after a start answers busy `ready_busy` times while the carriage travels; the
//   scan's data flows only once it has arrived (at once with ready_busy=0), so reads started
//   earlier stay pending until then.
// - A firmware transfer stops the running firmware until command 105 starts the new image.
// - The front end and exposure in force at the start command apply to the whole scan. A
//   front-end command (34) carrying a register byte above 63 is refused and changes nothing.
// - A scan window is refused (status 2, and no window is left to start) when its fields
//   disagree with each other, when it reaches past the sensor (a selected pixel at or past
//   kSensorPixels before the raw line's last packet of 64 pixels: the last packet may run on
//   past the sensor's end, reading 0 there, as a window that ends at the edge is padded to
//   whole packets) or past the bed (y origin + lines spanned > kBedLines), or when it
//   has no lines (lines spanned 0 or raw lines 0) or no pixels. Raw lines asked beyond the span
//   carry on down the bed (past its end the lid is seen).
// - Light: the dark bit (byte 21 bit 0) turns the lamp off; ScanWindow::adapterLamp() says
//   which lamp lights a window, and with it whether the sensor sees the page by reflection or
//   the transparency by transmission.
// - Physics (sensor_model.cpp has the equations and values): 5184 pixels in 12 chips with a
//   per-pixel response and dark signal, LEDs of different strength per colour (blue weakest),
//   an adapter lamp of its own colour balance (stronger blue), exposure linear in stop minus
//   start, a front end whose 6-bit offset DAC acts before the amplifier and whose 6-bit gain
//   runs from 1x to 6x, noise, and dust specks anywhere on the strip, within what a sound
//   calibration rejects (dustSpecks()). A page value v reflects (or passes) v/255 of what
//   the clean white strip (or clear film) does, so a perfectly calibrated 8-bit scan of
//   `grey:N` reads N. With default calibration settings the library's calibration
//   converges on every seed, at the flatbed's and at the adapter's calibration position.
// - `ideal=1` is a perfect device instead: every raw sample is the page value of idealRaw()
//   (the strip 255, lamp off 0, the adapter's clear film 255), whatever the front end and
//   exposure; there is no analog chain, dust or noise.
// - The bulk stream of a scan is a byte stream of its raw lines: a read takes the next bytes,
//   across line boundaries. When the stream has ended (all raw lines produced, end scan 66, or
//   a new start 67) a read that has some bytes completes with them; a read with none stays
//   pending until cancelled or until the next scan's data. A stall (`stall_after`) does not
//   end the stream: reads wait. After `short_read_at`, the stream goes on where the short read
//   stopped.
// - Trace (`trace=`): "open PATH" for every open call, also one that fails; "close" for every
//   close of a known handle; "ctl CH REQ REP" when a channel reply is read, "ctl CH REQ fail"
//   when the write or the read of the pair fails; "fw LENGTH HASH" (eight hex digits) for every
//   accepted firmware transfer; "bulk ASKED GOT" for every read that completes successfully
//   (with trace_bulk=1); "unplug" when a device disappears.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vscan {

// ---- Configuration -----------------------------------------------------------------------

// (Re)configures the model from text in the form of RMSPI_VIRTUAL_SCANNER: `key=value;...`,
// or `@PATH` naming a file with one `key=value` per line (`#` starts a comment there). Every
// member is plugged in afresh as configured; handles opened before are dead and reads still in
// flight complete unsuccessfully. An empty text gives the defaults. On an unknown key, a
// malformed value, an unreadable page file or trace file it writes a message to standard
// error, no scanner is present, and it returns false.
bool configure(const std::string& text);

// Configures from the value of RMSPI_VIRTUAL_SCANNER (nothing: unset) unless the model has
// already been configured, by this call or by configure(). The adapter calls it before the
// first listing or open, so the variable is read once per process.
void configureOnce(const std::optional<std::string>& environmentValue);

// ---- Driver calls ------------------------------------------------------------------------

using Handle = std::uint64_t;  // 0 is never a valid handle
inline constexpr Handle kNoHandle = 0;

enum class ListResult { Ok, NoMoreItems };

// Path of the index-th present interface of the scanner class. Unplugged members are not
// listed, so later members move up; with replug=1 an unplugged member is plugged in again
// (power-cycled) by this call. Does not block.
ListResult interfacePath(std::uint32_t index, std::string& path);

// Opens an interface path (presence check only: no traffic) or a data pipe (interface path +
// "\PIPE00"), compared without regard to case. kNoHandle when the path names no present
// member, or the member is configured unopenable. Handle values are never reused.
Handle open(const std::string& path, bool overlapped);

// Closes a handle; its reads still in flight complete unsuccessfully first. Closing a handle
// of an unplugged device still succeeds (it releases the handle). False for an unknown handle.
bool close(Handle handle);

// Device I/O control on a pipe handle: channel writes and reads, the firmware transfer.
// Completes before it returns. False when the driver fails the call (deviceGone tells
// whether the device behind the handle is still there).
bool ioControl(Handle handle, std::uint32_t code, const void* in, std::uint32_t inLength, void* out,
               std::uint32_t outLength, std::uint32_t* bytesReturned);

// How a bulk read ended: with its data (all or, after a short read, some of it), cancelled
// (cancelRead, or its handle closed) or with its device gone (unplugged).
enum class ReadEnd { Done, Cancelled, Gone };

// Completion routine of a bulk read: called exactly once per started read, with the model's
// mutex held, from whichever thread completes it. It must not call back into the model.
using CompletionRoutine = void (*)(void* context, std::uint32_t transferred, ReadEnd end);

// Starts a bulk read of `length` bytes into `buffer` on a pipe handle opened for overlapped
// I/O. `context` identifies the read (one read per context at a time). Reads of a device
// complete in the order they were started. False (and no completion) when the read cannot be
// started: unknown, dead or non-pipe handle, context already in flight, null buffer.
bool startRead(Handle handle, void* buffer, std::uint32_t length, CompletionRoutine routine,
               void* context);

// True when `handle` names a pipe or interface whose device has been unplugged since it was
// opened (or no open handle at all).
bool deviceGone(Handle handle);

// Cancels the read of `context` if it is still in flight: it completes unsuccessfully (with
// the bytes it had received so far) before this returns, and its buffer is never touched
// again. Does nothing for a read that has completed.
void cancelRead(Handle handle, void* context);

// True while the read of `context` is in flight.
bool readInFlight(void* context);

// ---- Test calls ----------------------------------------------------------------------------

// Interface and pipe path of member m (whether present or not).
std::string memberPath(std::uint32_t member);
std::string pipePath(std::uint32_t member);

// Geometry of the bed, in sensor pixels and motor lines (both 1/600 inch).
inline constexpr int kSensorPixels = 5184;  // 12 chips of 432 pixels
inline constexpr int kGlassLine = 120;      // first motor line of the glass; 0..119 the white strip
inline constexpr int kAdapterLeft = 1700;   // sensor pixel of the transparency's left edge
// Length of the bed: the built-in pages (7020 lines) below the strip, plus the lines a
// whole-page scan's carriage travels beyond them. A window reaching past it is refused.
inline constexpr int kBedLines = 7200;

// The fields of a scan window request (command 32), 16-bit fields little-endian on the wire.
struct ScanWindow {
    std::uint16_t yOrigin = 0;       // bytes 2, 3: first motor line (1/600 inch)
    std::uint16_t spannedLines = 0;  // bytes 4, 5
    std::uint16_t xOrigin = 0;       // bytes 6, 7: first sensor pixel
    std::uint16_t sensorPixels = 0;  // bytes 8, 9
    std::uint16_t format = 0;        // bytes 10, 11: colour code in bits 0..2, sample format...
    std::uint16_t xResolution = 0;   // bytes 12, 13
    std::uint16_t packets = 0;       // bytes 14, 15: (lineBytes x colours) / 64
    std::uint16_t lineBytes = 0;     // bytes 16, 17: pixels of a raw line at 8 bits
    std::uint16_t rawLines = 0;      // bytes 18, 19: raw lines delivered, lines x colours
    std::uint8_t flags20 = 0;        // byte 20: bit 1 adapter, bit 2 the calibration target's lamp
    std::uint8_t flags21 = 0;        // byte 21: bit 0 dark (lamp off), bit 3 adapter
    std::uint16_t yResolution = 0;   // bytes 22, 23
    std::uint16_t tail = 0;          // bytes 24, 25

    int colourCode() const { return format & 7; }
    int colours() const { return colourCode() == 4 ? 3 : 1; }
    bool dark() const { return (flags21 & 1) != 0; }
    // The lamp rule: the transparency adapter's lamp lights the window (and the sensor sees the
    // adapter's view) when byte 20 bit 1 or byte 21 bit 3 is set, except when byte 20 bit 2 is
    // set as well and the window starts on the calibration strip (y origin below kGlassLine):
    // bit 2 asks for the lamp that belongs to the calibration target under the carriage, the
    // LEDs over the white strip and the adapter's lamp beyond it. Otherwise the LEDs light it.
    // (The library's front-end calibration sends bits 0..2 as 1 for its first capture and 7
    // for later ones, at the flatbed's and at the adapter's calibration position alike; the
    // adapter's shading capture sends 3 on the strip; scans set byte 20 bit 1 and the 48-bit
    // preparation byte 21 bit 3 for the adapter. Each of them thus sees the lamp it is meant
    // to, and an adapter calibration run on the strip calibrates against the LEDs.)
    bool adapterLamp() const {
        const bool adapter = (flags20 & 2) != 0 || (flags21 & 8) != 0;
        const bool targetsLamp = (flags20 & 4) != 0 && yOrigin < kGlassLine;
        return adapter && !targetsLamp;
    }

    static ScanWindow fromRequest(const std::uint8_t* request64);
    // The 64-byte request block of command 32 carrying these fields (byte 1 is 1).
    std::array<std::uint8_t, 64> toRequest() const;
};

// A snapshot of one member's state (`member` counts all configured members, present or not).
struct DeviceStatus {
    bool configured = false;       // the member exists in the configuration
    bool present = false;          // plugged in
    std::uint32_t plugCount = 0;   // 1 after configuration, +1 per replug
    bool firmwareRunning = false;
    std::uint8_t driverFlag = 0;
    std::optional<ScanWindow> window;            // last accepted window (reset by a refusal)
    std::array<std::uint8_t, 6> frontEnd{};      // command 34: R off, R gain, G off, G gain, B off, B gain
    std::array<std::uint16_t, 6> exposure{};     // command 118: R start, R stop, G.., B..
    std::uint16_t adapterPosition = 0;           // command 116 on channel 0
    std::uint8_t miscControl = 0;                // argument byte 0 of the last command 37
    std::uint64_t linesSincePlug = 0;            // raw lines delivered since plugged in
    std::uint64_t linesThisScan = 0;             // raw lines delivered in the current/last scan
    std::uint32_t scansStarted = 0;              // accepted start commands (67)
    std::uint32_t scansEnded = 0;                // end-scan commands (66)
    bool scanning = false;                       // a scan's stream is open
    std::uint32_t firmwareTransfers = 0;         // accepted 0x228024 transfers
    std::uint32_t commandsAnswered = 0;          // real (non-busy) replies on channels 0..2
};
DeviceStatus status(std::uint32_t member = 0);

enum class Colour { Red = 0, Green = 1, Blue = 2 };

// The document model. Page coordinates: one pixel per 1/600 inch from the page's top-left.
// Outside the page the lid reads white (255). `transparency` selects `ta_page`.
std::uint8_t pageValue(Colour colour, int pageX, int pageY, bool transparency = false);
// Page size in pixels.
std::pair<int, int> pageSize(bool transparency = false);

// The raw value an ideal scan (ideal=1) delivers for a sensor pixel and motor line: the
// calibration strip (motor lines 0..119) reads 255, the page lies from motor line 120 with its
// pixel (0,0) at sensor pixel 0, the lid beyond it reads 255; the lamp off reads 0; sensor
// pixels from 5184 on read 0. With `transparency` the adapter's view: the transparency's pixel
// (0,0) lies at sensor pixel kAdapterLeft and motor line kGlassLine, everything else is clear
// (255). Which view a window gets follows ScanWindow::adapterLamp().
std::uint8_t idealRaw(Colour colour, int sensorPixel, int motorLine, bool lampOn,
                      bool transparency = false);

// A speck of dust on the calibration strip: it lets `transmission` of the light through over
// sensor pixels [x0, x1) and motor lines [y0, y1). The non-ideal sensor sees it with either
// lamp.
struct DustSpeck {
    int x0 = 0, x1 = 0;
    int y0 = 0, y1 = 0;
    float transmission = 1.0f;
};
// The specks the configured seed scattered on the strip (how many, where and within what
// budget: bed.h, Bed::dust()).
std::vector<DustSpeck> dustSpecks();


}  // namespace vscan
