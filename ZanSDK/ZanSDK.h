/* libzansdk: operate a cooled CCD camera attached by USB.
 *
 * Every camera function takes a HANDLE from zanOpen, turns its arguments into
 * one command message on bulk OUT endpoint 0x01 and, where the camera answers,
 * reads the reply from bulk IN endpoint 0x82. Results are plain values: 1 or 0
 * for "the transfer succeeded", or the decoded reply. Every call blocks until
 * its transfers end and has no time limit; a camera that never answers blocks
 * the caller. Calls on one handle must be serialised by the host, and zanOpen
 * must not run concurrently with anything. The library prints nothing and
 * allocates nothing.
 *
 * Usable from C99 and C++. */
#ifndef ZANSDK_H
#define ZANSDK_H

#include "sysdep.h"
#include "zansdk_config.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Room the host's handle array must have for zanOpen. */
#define ZAN_MAX_CAMERAS 20
/* Largest data count of one zanWriteSerialPort. */
#define ZAN_SERIAL_MAX_DATA 64
/* Largest count of zanReadSerialPort, zanWriteEEPROM and zanReadEEPROM: the
 * count travels in one header byte. */
#define ZAN_MAX_DATA_COUNT 255
/* Largest pixel count of one zanReadPixels: twice it must fit a USB transfer
 * length (a signed 32-bit integer). */
#define ZAN_MAX_PIXEL_COUNT 0x3FFFFFFFu

/* The camera's parameter record. Pixel sizes travel as 8.8 fixed point;
 * porches travel as one byte each. */
typedef struct t_zanccd_params {
  USHORT hfront_porch;
  USHORT hback_porch;
  USHORT width;
  USHORT vfront_porch;
  USHORT vback_porch;
  USHORT height;
  float pix_width;
  float pix_height;
  USHORT color_matrix;
  BYTE bits_per_pixel;
  BYTE num_serial_ports;
  BYTE extra_caps;
  BYTE vclk_delay;
} t_zanccd_params;

/* ---- Discovery and handles ---- */

/** Opens every attached camera (ZAN_USB_VENDOR_ID:ZAN_USB_PRODUCT_ID).
 *
 * `zanHandles` must have room for ZAN_MAX_CAMERAS entries; entries 0 to
 * result-1 receive the handles in libusb's list order, others are not written.
 * Each opened camera gets one model query. A camera that cannot be opened is
 * skipped. Returns the number opened (0 to 20); 0 also when USB cannot be
 * initialised, listed or a descriptor read fails (then nothing stays open). */
ZANSDK_API int zanOpen(HANDLE *zanHandles);

/** Closes a handle from zanOpen. Sends nothing to the camera. */
ZANSDK_API void zanClose(HANDLE zanHandle);

/* ---- Reset, identity and debug entry points ---- */

/** Sends reset (code 6). Returns 1 if the message was sent, else 0. */
ZANSDK_API LONG zanReset(HANDLE zanHandle);

/** Queries the 16-bit camera model (code 14). Bytes the camera did not send
 * count as 0, so a failed query returns 0. */
ZANSDK_API USHORT zanGetCameraModel(HANDLE zanHandle);

/** Sets the camera model number (code 14). Returns 1 if sent, else 0. */
ZANSDK_API ULONG zanSetCameraModel(HANDLE zanHandle, USHORT model);

/** Queries the 32-bit firmware version (code 255); 0 when the query fails. */
ZANSDK_API ULONG zanGetFirmwareVersion(HANDLE zanHandle);

/** Queries the 16-bit build number (code 19); 0 when the query fails. */
ZANSDK_API USHORT zanGetBuildNumber(HANDLE zanHandle);

/** Does nothing; kept as an entry point. */
ZANSDK_API void zanDebugInit(void);

/** Does nothing; kept as an entry point. */
ZANSDK_API void zanDebugClose(void);

/* ---- Exposure and pixel readout ---- */

/** Clears the pixels (code 1): `flags` whole, the low byte of `camIndex`.
 * Returns 1 if sent, else 0. */
ZANSDK_API LONG zanClearPixels(HANDLE zanHandle, USHORT flags, USHORT camIndex);

/** Latches a readout window (code 3): offsets and size whole, the low bytes of
 * the binning factors. Returns 1 if sent, else 0. */
ZANSDK_API LONG zanLatchPixels(HANDLE zanHandle, USHORT flags, USHORT camIndex,
                               USHORT xoffset, USHORT yoffset, USHORT width,
                               USHORT height, USHORT xbin, USHORT ybin);

/** Starts an exposure of `msec` milliseconds of a readout window (code 2).
 * Returns 1 if sent, else 0. */
ZANSDK_API LONG zanExposePixels(HANDLE zanHandle, USHORT flags, USHORT camIndex,
                                USHORT xoffset, USHORT yoffset, USHORT width,
                                USHORT height, USHORT xbin, USHORT ybin,
                                ULONG msec);

/** As zanExposePixels, gated (code 18). */
ZANSDK_API LONG zanExposePixelsGated(HANDLE zanHandle, USHORT flags,
                                     USHORT camIndex, USHORT xoffset,
                                     USHORT yoffset, USHORT width,
                                     USHORT height, USHORT xbin, USHORT ybin,
                                     ULONG msec);

/** Reads `count` 16-bit pixels, as the camera sends them, into `pixels` with
 * one ReadFile; waits as long as the camera takes. Returns 1 on success (also
 * when the camera sent fewer pixels; the rest of `pixels` is left as it was),
 * 0 on failure and, without a transfer, when `count` exceeds
 * ZAN_MAX_PIXEL_COUNT. */
ZANSDK_API LONG zanReadPixels(HANDLE zanHandle, USHORT *pixels, ULONG count);

/** Sets the camera timer in milliseconds (code 4). Returns 1 if sent. */
ZANSDK_API ULONG zanSetTimer(HANDLE zanHandle, ULONG msec);

/** Queries the camera timer (code 5); 0 when the query fails. */
ZANSDK_API ULONG zanGetTimer(HANDLE zanHandle);

/* ---- Parameter record ---- */

/** Sends a parameter record (code 7). Only reads `params`. Returns 1 if sent,
 * else 0. */
ZANSDK_API ULONG zanSetCameraParams(HANDLE zanHandle, USHORT camIndex,
                                    t_zanccd_params *params);

/** Fetches the parameter record (code 8) and fills every field of `params`
 * but `vclk_delay`. Returns 1 on success; 0 when the reply failed or was
 * short, and then `params` is left untouched. */
ZANSDK_API ULONG zanGetCameraParams(HANDLE zanHandle, USHORT camIndex,
                                    t_zanccd_params *params);

/* ---- Cooler, shutter and TOVRAN ---- */

/** Sets the cooler on (SetStatus nonzero) or off and its set point (code 30)
 * and reads the present temperature and status (1 or 0). Returns 1 when the
 * whole 3-byte answer arrived; otherwise 0, and the out-parameters are left
 * untouched. */
ZANSDK_API ULONG zanSetCooler(HANDLE zanHandle, UCHAR SetStatus, USHORT SetTemp,
                              UCHAR *RetStatus, USHORT *RetTemp);

/** Opens (state nonzero) or closes the shutter (code 32) and returns the
 * camera's 16-bit status; 0 when the command or the 2-byte answer failed. */
ZANSDK_API LONG zanSetShutter(HANDLE zanHandle, USHORT state);

/** Sends the TOVRAN setting (code 9). Returns 1 if sent, else 0. */
ZANSDK_API ULONG zanSetTOVRAN(HANDLE zanHandle, BYTE tovran);

/* ---- Serial ports and EEPROM ---- */

/** Sends nothing and returns 1. */
ZANSDK_API ULONG zanSetSerialPort(HANDLE zanHandle, USHORT portIndex,
                                  USHORT property, ULONG value);

/** Queries a serial port's 16-bit property (code 13); 0 when it fails. */
ZANSDK_API USHORT zanGetSerialPort(HANDLE zanHandle, USHORT portIndex,
                                   USHORT property);

/** Writes `count` bytes of `data` to a serial port (code 10) in one message.
 * Returns 1 if sent; 0 on failure and, without a transfer, when `count`
 * exceeds ZAN_SERIAL_MAX_DATA. */
ZANSDK_API ULONG zanWriteSerialPort(HANDLE zanHandle, USHORT portIndex,
                                    USHORT flush, USHORT count, BYTE *data);

/** Reads up to `count` bytes from a serial port (code 11) into `data`.
 * Returns 1 on success (also when fewer arrived; the rest of `data` is left as
 * it was), 0 on failure and, without a transfer, when `count` exceeds
 * ZAN_MAX_DATA_COUNT. */
ZANSDK_API ULONG zanReadSerialPort(HANDLE zanHandle, USHORT portIndex,
                                   USHORT count, BYTE *data);

/** Writes `count` bytes to the EEPROM at `address` (code 15); `admin_code`
 * travels to the camera unexamined. Returns 1 if sent; 0 on failure and,
 * without a transfer, when `count` exceeds ZAN_MAX_DATA_COUNT. */
ZANSDK_API ULONG zanWriteEEPROM(HANDLE zanHandle, USHORT address, USHORT count,
                                BYTE *data, USHORT admin_code);

/** Reads up to `count` EEPROM bytes at `address` (code 15) into `data`.
 * Returns as zanReadSerialPort. */
ZANSDK_API ULONG zanReadEEPROM(HANDLE zanHandle, USHORT address, USHORT count,
                               BYTE *data);

#ifdef __cplusplus
}
#endif

#endif /* ZANSDK_H */
