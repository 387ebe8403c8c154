/* RMspi: driver library of a USB contact-image-sensor flatbed scanner.
 *
 * A host drives the scanner through the fifteen functions below. Each takes a pointer to a
 * byte-packed, little-endian record whose first 16-bit field is the status word (TestEntry
 * takes a request code and a data pointer; _Open and _Close take nothing) and returns a
 * 32-bit integer: 1 for the queries, nonzero for success for the functions that run device
 * operations. A null record pointer is answered with 0 and touches nothing.
 *
 * Address fields are as wide as a pointer: on a 32-bit build every record has its classic
 * size; on a 64-bit build each address widens in place to 8 bytes and later fields move on.
 *
 * Threads. The library drives one scanner for the whole process, in one session whose
 * exports the host calls one at a time (from any thread, one call after the other). Beside
 * that:
 * - StopScan may be called from another thread while StartScan or ReadScannedData runs. It
 *   cancels StartScan, which ends at its next exchange with the scanner and answers 0 with
 *   status 42 (StopScan is then called after it, as after any failed StartScan); it stops the
 *   scan under ReadScannedData, which answers status 29 after the lines it had delivered.
 * - GetVersionInfo, GetDeviceInfo, GetGammaInfo, GetDeviceStatus, GetKeyStatus and
 *   GetParameters may be called from any thread at any time.
 * - ReadScannedData while another thread's ReadScannedData delivers is refused: result 0,
 *   status 47, no line taken (no line is ever delivered twice or lost to the other call).
 * - Anything else at the same time from several threads (two sessions on two threads) is not
 *   supported: there is one scanner and one state.
 * - A child process made by fork() has no acquisition thread: a scan it inherited delivers
 *   the lines already read and then answers 29; StopScan ends it there without waiting.
 */
#ifndef RMSPI_H
#define RMSPI_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32) && !defined(_WIN64)
#define RMSPI_CALL __stdcall
#else
#define RMSPI_CALL
#endif

#if defined(_WIN32)
#define RMSPI_API
#else
#define RMSPI_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Status codes written into the records' status words. */
enum RmspiStatus {
    StatusOk = 0,
    StatusNoDevice = 17,          /* SetParameters: reconnect found no scanner */
    StatusNoMemory = 25,          /* StartScan: the line ring or the correction tables cannot
                                     be allocated; SetParameters: the library's own gamma
                                     table cannot. Other memory running out gives result 0
                                     with the function's usual status (StartScan 43), or 29
                                     from ReadScannedData when the acquisition thread ran out */
    StatusAcquisitionFailed = 29, /* ReadScannedData: the acquisition has failed (the stream
                                     stalled past the read limit, a read came back short, the
                                     scanner went away); the lines before the failure have
                                     been delivered, none after it. Also (result 1): the call
                                     asked for lines past the scan's last (a scan delivers
                                     the imageLines GetParameters reported, no more; the
                                     lines left have been delivered), or its progress routine
                                     stopped or replaced the scan (see the routine below) */
    StatusNotOpen = 37,           /* GetDeviceStatus: no scanner is open */
    StatusCancelled = 42,         /* ReadScannedData: the progress routine answered 0.
                                     StartScan (result 0): StopScan was called from another
                                     thread while it ran; call StopScan after it as after
                                     any failed StartScan */
    StatusScanStarting = 43,      /* StartScan: written when it begins, stays on success */
    StatusInvalidMode = 44,       /* SetParameters: colour mode other than 0, 1, 2 or 10;
                                     nothing of the earlier selection is changed */
    StatusInvalidWindow = 45,     /* SetParameters: left edge right of the right edge, top
                                     edge below the bottom edge, or a left or top edge of
                                     32768 or more (its 600-dpi value does not fit 16 bits);
                                     nothing is changed. A window that only reaches past the
                                     sensor or the bed is not refused: it is cut at the
                                     sensor's end, and a window past the bed is refused by
                                     the scanner when StartScan starts it */
    StatusParametersNeeded = 46,  /* StartScan: no SetParameters since the last StopScan (or
                                     ever); nothing is allocated or sent */
    StatusScanRunning = 47        /* StartScan: the previous scan was not stopped (its
                                     acquisition still runs); call StopScan first.
                                     SetParameters: the acquisition thread is still reading;
                                     nothing is changed. ReadScannedData (result 0): another
                                     thread's ReadScannedData is delivering; nothing was
                                     taken */
};

/* Colour modes of SetParameters. */
enum RmspiColourMode {
    RmspiModeLineart = 0,
    RmspiModeGrey8 = 1,
    RmspiModeColour24 = 2,
    RmspiModeColour48 = 10
};

/* Host progress routine: lines delivered so far in the current ReadScannedData call (it is
 * called with 1, 101, 201, ...); returning 0 cancels the delivery (status 42), which is the
 * normal way to stop reading. The exports are not re-entrant otherwise: the host's thread
 * calls them one at a time. From inside the routine:
 * - StopScan, SetParameters and StartScan (when not refused) and ReadScannedData end the
 *   ReadScannedData call that called the routine as soon as the routine returns: result 1,
 *   status 29, the lines delivered before the routine was called and nothing written to its
 *   buffer after them. A scan started in the routine is read from its first line by the
 *   next call; a ReadScannedData in the routine takes the scan's next lines.
 * - StartScan and SetParameters refused with status 47 (the scan has not been stopped, its
 *   thread still reads) change nothing, and the call goes on.
 * - The queries, GetParameters, TestEntry, CarriageHome and PowerControl answer as they do
 *   between two calls, and the call goes on.
 * - _Close, or _Open (which opens the scanner afresh), stops the scan first as StopScan does:
 *   the call ends as after StopScan. */
typedef int32_t(RMSPI_CALL* RmspiProgressRoutine)(int32_t linesDelivered);

#pragma pack(push, 1)

typedef struct RmspiVersionInfo {
    uint16_t status; /* not written */
    uint8_t major;   /* 2 */
    uint8_t minor;   /* 4 */
} RmspiVersionInfo;

typedef struct RmspiDeviceInfo {
    uint16_t status;
    uint16_t word2;       /* 2 */
    uint16_t word4;       /* 0 */
    uint16_t word6;       /* 0 */
    uint16_t textLength;  /* 96 */
    const uint8_t* text;  /* 96-byte block: 32 zero bytes, then the firmware version text */
    uint8_t bytes[8];     /* 0, 0, 1, 8, 8, 0, 0, 0 */
} RmspiDeviceInfo;

typedef struct RmspiGammaInfo {
    uint16_t status;
    uint16_t colourMode; /* in */
    uint16_t bitsIn;     /* 8 */
    uint16_t bitsOut;    /* 8 */
} RmspiGammaInfo;

typedef struct RmspiDeviceStatus {
    uint16_t status; /* 0 open, StatusNotOpen otherwise */
    uint8_t reserved[4];
} RmspiDeviceStatus;

typedef struct RmspiKeyStatus {
    uint8_t key; /* 0: no key */
} RmspiKeyStatus;

typedef struct RmspiPowerControl {
    uint16_t status;
    uint8_t request; /* 1 sends the power command */
} RmspiPowerControl;

typedef struct RmspiStatusRecord {
    uint16_t status;
} RmspiStatusRecord;

typedef struct RmspiScanParameters {
    uint16_t status;
    uint16_t left;       /* window in 1/300 inch */
    uint16_t top;
    uint16_t right;
    uint16_t bottom;
    uint16_t resolution; /* in: dpi; out: the snapped resolution */
    uint16_t colourMode; /* RmspiColourMode */
    uint16_t threshold;  /* lineart threshold */
    uint8_t windowFlag;
    uint8_t source;      /* 1 or 2: transparency adapter; else flatbed */
    const uint16_t* gammaTable; /* 768 entries (red, green, blue) or null */
} RmspiScanParameters;

typedef struct RmspiScanGeometry {
    uint16_t status;
    uint16_t resolutionX;
    uint16_t resolutionY;
    uint32_t bytesPerLine;
    uint32_t imageLines;
} RmspiScanGeometry;

typedef struct RmspiStartScan {
    uint16_t status;
    RmspiProgressRoutine progress; /* or null */
} RmspiStartScan;

typedef struct RmspiReadScannedData {
    uint16_t status;
    uint16_t colourOrder;    /* 0: red, green, blue; other: blue, green, red */
    uint16_t linesWanted;
    uint16_t linesDelivered; /* out */
    uint8_t* buffer;         /* linesWanted x bytesPerLine bytes */
} RmspiReadScannedData;

#pragma pack(pop)

RMSPI_API int32_t RMSPI_CALL _Open(void);
RMSPI_API int32_t RMSPI_CALL _Close(void);
RMSPI_API int32_t RMSPI_CALL GetVersionInfo(RmspiVersionInfo* record);
RMSPI_API int32_t RMSPI_CALL GetDeviceInfo(RmspiDeviceInfo* record);
RMSPI_API int32_t RMSPI_CALL GetGammaInfo(RmspiGammaInfo* record);
RMSPI_API int32_t RMSPI_CALL GetDeviceStatus(RmspiDeviceStatus* record);
RMSPI_API int32_t RMSPI_CALL GetKeyStatus(RmspiKeyStatus* record);
RMSPI_API int32_t RMSPI_CALL PowerControl(RmspiPowerControl* record);
RMSPI_API int32_t RMSPI_CALL CarriageHome(RmspiStatusRecord* record);
RMSPI_API int32_t RMSPI_CALL SetParameters(RmspiScanParameters* record);
RMSPI_API int32_t RMSPI_CALL GetParameters(RmspiScanGeometry* record);
RMSPI_API int32_t RMSPI_CALL StartScan(RmspiStartScan* record);
RMSPI_API int32_t RMSPI_CALL ReadScannedData(RmspiReadScannedData* record);
RMSPI_API int32_t RMSPI_CALL StopScan(RmspiStatusRecord* record);
/* request: low 16 bits used; data: one byte (7), one u16 (30), one signed byte (31). */
RMSPI_API int32_t RMSPI_CALL TestEntry(int32_t request, void* data);

#ifdef __cplusplus
} /* extern "C" */
#endif

/* Record layouts are part of the ABI. */
#ifdef __cplusplus
#define RMSPI_STATIC_ASSERT static_assert
#else
#define RMSPI_STATIC_ASSERT _Static_assert
#endif
#define RMSPI_PTR_EXTRA (sizeof(void*) - 4)
RMSPI_STATIC_ASSERT(sizeof(RmspiVersionInfo) == 4, "GetVersionInfo record");
RMSPI_STATIC_ASSERT(sizeof(RmspiDeviceInfo) == 22 + RMSPI_PTR_EXTRA, "GetDeviceInfo record");
RMSPI_STATIC_ASSERT(offsetof(RmspiDeviceInfo, text) == 10, "GetDeviceInfo text address");
RMSPI_STATIC_ASSERT(offsetof(RmspiDeviceInfo, bytes) == 14 + RMSPI_PTR_EXTRA, "GetDeviceInfo bytes");
RMSPI_STATIC_ASSERT(sizeof(RmspiGammaInfo) == 8, "GetGammaInfo record");
RMSPI_STATIC_ASSERT(sizeof(RmspiDeviceStatus) == 6, "GetDeviceStatus record");
RMSPI_STATIC_ASSERT(sizeof(RmspiKeyStatus) == 1, "GetKeyStatus record");
RMSPI_STATIC_ASSERT(sizeof(RmspiPowerControl) == 3, "PowerControl record");
RMSPI_STATIC_ASSERT(sizeof(RmspiStatusRecord) == 2, "status record");
RMSPI_STATIC_ASSERT(sizeof(RmspiScanParameters) == 22 + RMSPI_PTR_EXTRA, "SetParameters record");
RMSPI_STATIC_ASSERT(offsetof(RmspiScanParameters, windowFlag) == 16, "SetParameters window flag");
RMSPI_STATIC_ASSERT(offsetof(RmspiScanParameters, gammaTable) == 18, "SetParameters gamma address");
RMSPI_STATIC_ASSERT(sizeof(RmspiScanGeometry) == 14, "GetParameters record");
RMSPI_STATIC_ASSERT(offsetof(RmspiScanGeometry, imageLines) == 10, "GetParameters image lines");
RMSPI_STATIC_ASSERT(sizeof(RmspiStartScan) == 6 + RMSPI_PTR_EXTRA, "StartScan record");
RMSPI_STATIC_ASSERT(offsetof(RmspiStartScan, progress) == 2, "StartScan routine");
RMSPI_STATIC_ASSERT(sizeof(RmspiReadScannedData) == 12 + RMSPI_PTR_EXTRA, "ReadScannedData record");
RMSPI_STATIC_ASSERT(offsetof(RmspiReadScannedData, buffer) == 8, "ReadScannedData buffer");
#undef RMSPI_PTR_EXTRA

#endif /* RMSPI_H */
