// SPDX-License-Identifier: MIT
/* libzansdk: operate a cooled CCD camera attached by USB.
 *
 * Every camera function takes a HANDLE from zanOpen, turns its arguments into
 * one command message on bulk OUT endpoint 0x01 and, where the camera answers,
 * reads the reply from bulk IN endpoint 0x82. Results are plain values: 1 or 0
 * for "the transfer succeeded", or the decoded reply. Every call blocks until
 * its transfers end and, by default, has no time limit: a camera that never
 * answers blocks the caller, unless a limit is set with zanSetTimeout. After a
 * failed call, zanGetLastError tells why. Calls on one handle must be
 * serialised by the host, and zanOpen must not run concurrently with anything.
 * The library prints nothing and allocates nothing.
 *
 * The camera answers on one reply endpoint, in order. Once an exposure has
 * ended on the camera's clock, its pixels wait there: a command sent after
 * that point which expects an answer (any query, the parameter record, the
 * cooler or the shutter) reads pixel bytes as its answer, and the pixels are
 * lost. After zanExposePixels, read the image (zanReadPixels) before any
 * other query, or clear (zanClearPixels) before the exposure ends.
 *
 * The library passes the camera's numbers through as they travel; the
 * ZAN_ constants below say what they mean.
 *
 * Usable from C99 and C++. */
#ifndef ZANSDK_H
#define ZANSDK_H

#include "sysdep.h"
#include "zansdk_config.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Room the host's handle array must have for zanOpen, and the most cameras
 * it opens: with more attached, the first 20 in libusb's list order. */
#define ZAN_MAX_CAMERAS 20
/* Largest data count of one zanWriteSerialPort. */
#define ZAN_SERIAL_MAX_DATA 64
/* Largest count of zanReadSerialPort, zanWriteEEPROM and zanReadEEPROM: the
 * count travels in one header byte. */
#define ZAN_MAX_DATA_COUNT 255
/* Largest pixel count of one zanReadPixels: twice it must fit a USB transfer
 * length (a signed 32-bit integer). */
#define ZAN_MAX_PIXEL_COUNT 0x3FFFFFFFu
/* How this library reads (not the camera's vocabulary): ReadFile, and so
 * zanReadPixels, makes a longer read of USB transfers of at most this many
 * bytes, since the kernel caps the memory of all usbfs transfers in flight
 * (usbfs_memory_mb, 16 MiB by default, shared by every device). */
#define ZANSDK_READ_TRANSFER_BYTES 0x400000u

/* Codes of zanGetLastError. The negative codes up to -99 are libusb's own
 * (LIBUSB_ERROR_*), with the same values, so a host need not include
 * libusb.h; the codes from -1001 are the library's. */
#define ZAN_SUCCESS 0
#define ZAN_ERROR_IO (-1) /* also: camera held by another program */
#define ZAN_ERROR_INVALID_PARAM (-2)
#define ZAN_ERROR_ACCESS (-3)    /* no permission to open the device */
#define ZAN_ERROR_NO_DEVICE (-4) /* unplugged */
#define ZAN_ERROR_NOT_FOUND (-5)
#define ZAN_ERROR_BUSY (-6)
#define ZAN_ERROR_TIMEOUT (-7)  /* the limit of zanSetTimeout ran out */
#define ZAN_ERROR_OVERFLOW (-8) /* the camera sent more than was asked */
#define ZAN_ERROR_PIPE (-9)     /* endpoint stalled */
#define ZAN_ERROR_INTERRUPTED (-10)
#define ZAN_ERROR_NO_MEM (-11) /* also: transfer beyond the kernel's usbfs memory */
#define ZAN_ERROR_NOT_SUPPORTED (-12)
#define ZAN_ERROR_OTHER (-99)
/* Refused before any transfer: a count too large for its message, or a
 * required pointer that is NULL. */
#define ZAN_ERROR_INVALID_ARGUMENT (-1001)
/* The command or the answer moved fewer bytes than the call needs (a short
 * parameter record, cooler or shutter answer; a query answered in part). */
#define ZAN_ERROR_INCOMPLETE (-1002)
/* zanOpen has no room left to keep another handle: 1024 are open. */
#define ZAN_ERROR_NO_ROOM (-1003)

/* ---- What the camera's numbers mean ---- */

/* Temperatures (the cooler's set point and the temperature it reports) are
 * signed hundredths of a degree Celsius in 16 bits, two's complement:
 * -10.00 C is 0xFC18 (-1000), 20.00 C is 0x07D0 (2000). Degrees Celsius are
 * (double)(int16_t)value / ZAN_TEMPERATURE_UNITS_PER_CELSIUS. */
#define ZAN_TEMPERATURE_UNITS_PER_CELSIUS 100

/* The cooler command always carries a set point, so there is no separate
 * command to read the temperature. A set point of 0x8000 (-327.68 C, below
 * absolute zero) is the read-only cooler query: the camera answers with its
 * temperature and status and leaves its cooler's state and set point as they
 * were, whatever SetStatus says. */
#define ZAN_COOLER_QUERY_SET_POINT 0x8000u

/* The camera's cooler status byte. zanSetCooler reduces it to RetStatus 1
 * (nonzero: the cooler is on) or 0 (off). */
#define ZAN_COOLER_ON 0x01u           /* regulating; the byte is 0 when off */
#define ZAN_COOLER_AT_SET_POINT 0x02u /* within ZAN_COOLER_AT_SET_POINT_TOLERANCE */
/* The set point lies out of reach (above ambient, or further below it than
 * the cooler can pull): the cooler holds the nearest temperature it can. */
#define ZAN_COOLER_SET_POINT_OUT_OF_REACH 0x04u
/* How close to its set point the sensor counts as there, in temperature
 * units (0.1 C). */
#define ZAN_COOLER_AT_SET_POINT_TOLERANCE 10

/* The shutter status word that zanSetShutter returns. */
#define ZAN_SHUTTER_OPEN 0x0001u   /* open (clear: closed) */
#define ZAN_SHUTTER_MOVING 0x0002u /* blades still travelling after a change */
/* Always set by a camera with a shutter, so its status is never 0, which is
 * what zanSetShutter returns on failure. */
#define ZAN_SHUTTER_FITTED 0x8000u

/* Capability bits of t_zanccd_params.extra_caps. */
#define ZAN_CAP_COOLER 0x01u         /* zanSetCooler */
#define ZAN_CAP_SHUTTER 0x02u        /* zanSetShutter */
#define ZAN_CAP_GATED_EXPOSURE 0x04u /* zanExposePixelsGated */
#define ZAN_CAP_EEPROM 0x08u         /* zanReadEEPROM, zanWriteEEPROM */

/* Property numbers of zanGetSerialPort. Unknown properties, and every
 * property of a port the camera lacks, read 0. */
#define ZAN_SERIAL_BYTES_WAITING 0 /* received bytes waiting to be read */
#define ZAN_SERIAL_BAUD_HUNDREDS 1 /* baud rate / 100: 96 is 9600 baud */
#define ZAN_SERIAL_BUFFER_FREE 2   /* room left in the receive buffer */
#define ZAN_SERIAL_BUFFER_SIZE 3   /* receive buffer capacity */
#define ZAN_SERIAL_OVERRUNS 4      /* bytes dropped because the buffer was full */

/* The EEPROM holds ZAN_EEPROM_SIZE bytes. Its first ZAN_EEPROM_IDENTITY_SIZE
 * bytes are the identity block, written at the factory; a write that touches
 * it needs the camera's admin code (zanWriteEEPROM's admin_code), and without
 * it the camera ignores the whole write. Multi-byte values are little-endian;
 * unused bytes read 0xFF. */
#define ZAN_EEPROM_SIZE 512
#define ZAN_EEPROM_IDENTITY_SIZE 64
#define ZAN_EEPROM_MAGIC "ZCAM" /* 4 bytes, no NUL: the block is present */
#define ZAN_EEPROM_MAGIC_OFFSET 0
#define ZAN_EEPROM_MAGIC_SIZE 4
#define ZAN_EEPROM_LAYOUT_OFFSET 4 /* 16 bits: this layout is version 1 */
#define ZAN_EEPROM_LAYOUT_VERSION 1
#define ZAN_EEPROM_MODEL_OFFSET 6 /* 16 bits: what zanGetCameraModel answers */
/* Serial number: printable ASCII, NUL padded to 16 bytes (a full 16 has no
 * NUL). */
#define ZAN_EEPROM_SERIAL_OFFSET 8
#define ZAN_EEPROM_SERIAL_SIZE 16
#define ZAN_EEPROM_HARDWARE_OFFSET 24     /* 16 bits: hardware revision */
#define ZAN_EEPROM_SENSOR_WIDTH_OFFSET 26 /* 16 bits: the sensor as built */
#define ZAN_EEPROM_SENSOR_HEIGHT_OFFSET 28

/* The camera's parameter record. Pixel sizes travel as 8.8 fixed point;
 * porches travel as one byte each. `extra_caps` holds ZAN_CAP_ bits. */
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

/** Opens every attached camera (ZAN_USB_VENDOR_ID:ZAN_USB_PRODUCT_ID), at
 * most ZAN_MAX_CAMERAS (20) of them.
 *
 * `zanHandles` must have room for ZAN_MAX_CAMERAS entries; entries 0 to
 * result-1 receive the handles in libusb's list order, others are not written.
 * Each opened camera gets one model query. A camera that cannot be opened is
 * skipped, and so is one beyond the 1024 handles the library keeps open at
 * once (more than the descriptors a process may hold by default, one each):
 * it is closed again and zanGetLastError gives ZAN_ERROR_NO_ROOM. Returns the
 * number opened (0 to 20); 0 also when USB cannot be initialised, listed or a
 * descriptor read fails. After a failed descriptor read the entries may hold
 * the handles opened before it, closed again: nothing stays open. */
ZANSDK_API int zanOpen(HANDLE* zanHandles);

/** Closes a handle from zanOpen. Sends nothing to the camera. */
ZANSDK_API void zanClose(HANDLE zanHandle);

/* ---- Time limits and errors ---- */

/** Sets the time limit, in milliseconds, of each transfer made on `zanHandle`
 * from now on; 0, the default, means no limit. With `zanHandle` NULL, sets the
 * limit that later zanOpen calls give the handles they open (their model
 * query included), leaving open handles as they are.
 *
 * A transfer that runs out of time ends its call with 0 (ReadFile reports the
 * bytes that arrived in `*transferred`) and zanGetLastError gives
 * ZAN_ERROR_TIMEOUT. Each transfer of a long read gets the whole limit: a
 * host waiting for an exposure sets a limit that covers the exposure plus the
 * readout. zanClose forgets the handle's setting. Every open handle has room
 * for its setting. Returns 1; 0 with ZAN_ERROR_INVALID_ARGUMENT, and no
 * change, for a handle that zanOpen did not return or that was closed. */
ZANSDK_API ULONG zanSetTimeout(HANDLE zanHandle, ULONG msec);

/** The cause of the most recent failed call on the calling thread: a
 * ZAN_ERROR_* code; 0 after a call that succeeded. zanOpen gives the cause
 * for the first camera it could not open or query, or for a failed USB start
 * or device list, and 0 when every camera opened and answered. */
ZANSDK_API LONG zanGetLastError(void);

/** A short English text for any code (unknown codes included); never NULL. */
ZANSDK_API const char* zanGetErrorText(LONG code);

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
ZANSDK_API LONG zanLatchPixels(HANDLE zanHandle, USHORT flags, USHORT camIndex, USHORT xoffset,
                               USHORT yoffset, USHORT width, USHORT height, USHORT xbin,
                               USHORT ybin);

/** Starts an exposure of `msec` milliseconds of a readout window (code 2).
 * Returns 1 if sent, else 0. When the exposure ends, the camera queues the
 * window's pixels on the reply endpoint: read them with zanReadPixels before
 * any query (see the top of this header). */
ZANSDK_API LONG zanExposePixels(HANDLE zanHandle, USHORT flags, USHORT camIndex, USHORT xoffset,
                                USHORT yoffset, USHORT width, USHORT height, USHORT xbin,
                                USHORT ybin, ULONG msec);

/** As zanExposePixels, gated (code 18): light is collected only while the
 * camera's gate is open. Needs ZAN_CAP_GATED_EXPOSURE. */
ZANSDK_API LONG zanExposePixelsGated(HANDLE zanHandle, USHORT flags, USHORT camIndex,
                                     USHORT xoffset, USHORT yoffset, USHORT width, USHORT height,
                                     USHORT xbin, USHORT ybin, ULONG msec);

/** Reads `count` 16-bit pixels, as the camera sends them, into `pixels` with
 * one ReadFile; waits as long as the camera takes. Returns 1 on success (also
 * when the camera sent fewer pixels; the rest of `pixels` is left as it was),
 * 0 on failure and, without a transfer, when `count` exceeds
 * ZAN_MAX_PIXEL_COUNT. */
ZANSDK_API LONG zanReadPixels(HANDLE zanHandle, USHORT* pixels, ULONG count);

/** Sets the camera timer in milliseconds (code 4). Returns 1 if sent. */
ZANSDK_API ULONG zanSetTimer(HANDLE zanHandle, ULONG msec);

/** Queries the camera timer (code 5); 0 when the query fails. */
ZANSDK_API ULONG zanGetTimer(HANDLE zanHandle);

/* ---- Parameter record ---- */

/** Sends a parameter record (code 7). Only reads `params`. Returns 1 if sent,
 * else 0; 0 without a transfer when `params` is NULL. */
ZANSDK_API ULONG zanSetCameraParams(HANDLE zanHandle, USHORT camIndex, t_zanccd_params* params);

/** Fetches the parameter record (code 8) and fills every field of `params`
 * but `vclk_delay`; `extra_caps` tells which ZAN_CAP_ features the camera
 * has. Returns 1 on success; 0 when the reply failed or was short, and then
 * `params` is left untouched; 0 without a transfer when `params` is NULL. */
ZANSDK_API ULONG zanGetCameraParams(HANDLE zanHandle, USHORT camIndex, t_zanccd_params* params);

/* ---- Cooler, shutter and TOVRAN ---- */

/** Sets the cooler on (SetStatus nonzero) or off and its set point (code 30)
 * and reads the present temperature and status. `SetTemp` and `*RetTemp` are
 * in hundredths of a degree Celsius (ZAN_TEMPERATURE_UNITS_PER_CELSIUS);
 * `SetTemp` ZAN_COOLER_QUERY_SET_POINT only reads. `*RetStatus` is 1 when the
 * camera's status byte is nonzero (ZAN_COOLER_ON), else 0. Returns 1 when the
 * whole 3-byte answer arrived; otherwise 0, and the out-parameters are left
 * untouched; 0 without a transfer when either out-parameter is NULL. */
ZANSDK_API ULONG zanSetCooler(HANDLE zanHandle, UCHAR SetStatus, USHORT SetTemp, UCHAR* RetStatus,
                              USHORT* RetTemp);

/** Opens (state nonzero) or closes the shutter (code 32) and returns the
 * camera's 16-bit status (ZAN_SHUTTER_ bits; poll until ZAN_SHUTTER_MOVING
 * clears); 0 when the command or the 2-byte answer failed. */
ZANSDK_API LONG zanSetShutter(HANDLE zanHandle, USHORT state);

/** Sends the TOVRAN setting (code 9). Returns 1 if sent, else 0. */
ZANSDK_API ULONG zanSetTOVRAN(HANDLE zanHandle, BYTE tovran);

/* ---- Serial ports and EEPROM ---- */

/** Sends nothing and returns 1. */
ZANSDK_API ULONG zanSetSerialPort(HANDLE zanHandle, USHORT portIndex, USHORT property, ULONG value);

/** Queries a serial port's 16-bit property (code 13), one of the
 * ZAN_SERIAL_ property numbers; 0 when it fails. Ports are numbered from 0
 * to num_serial_ports - 1 of the parameter record. */
ZANSDK_API USHORT zanGetSerialPort(HANDLE zanHandle, USHORT portIndex, USHORT property);

/** Writes `count` bytes of `data` to a serial port (code 10) in one message.
 * Returns 1 if sent; 0 on failure and, without a transfer, when `count`
 * exceeds ZAN_SERIAL_MAX_DATA. */
ZANSDK_API ULONG zanWriteSerialPort(HANDLE zanHandle, USHORT portIndex, USHORT flush, USHORT count,
                                    BYTE* data);

/** Reads up to `count` bytes from a serial port (code 11) into `data`.
 * Returns 1 on success (also when fewer arrived; the rest of `data` is left as
 * it was), 0 on failure and, without a transfer, when `count` exceeds
 * ZAN_MAX_DATA_COUNT. */
ZANSDK_API ULONG zanReadSerialPort(HANDLE zanHandle, USHORT portIndex, USHORT count, BYTE* data);

/** Writes `count` bytes to the EEPROM at `address` (code 15); `admin_code`
 * travels to the camera unexamined (it unlocks the identity block, see
 * ZAN_EEPROM_IDENTITY_SIZE). The camera sends no answer, so read the bytes
 * back to know that they were written. Returns 1 if sent; 0 on failure and,
 * without a transfer, when `count` exceeds ZAN_MAX_DATA_COUNT. */
ZANSDK_API ULONG zanWriteEEPROM(HANDLE zanHandle, USHORT address, USHORT count, BYTE* data,
                                USHORT admin_code);

/** Reads up to `count` EEPROM bytes at `address` (code 15) into `data`; the
 * serial number is at ZAN_EEPROM_SERIAL_OFFSET. Returns as
 * zanReadSerialPort. */
ZANSDK_API ULONG zanReadEEPROM(HANDLE zanHandle, USHORT address, USHORT count, BYTE* data);

#ifdef __cplusplus
}
#endif

#endif /* ZANSDK_H */
