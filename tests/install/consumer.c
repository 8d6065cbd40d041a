// SPDX-License-Identifier: MIT
/* A host program built against the installed headers and library, as C99 and
 * as C++. It touches no camera. */
#include <ZanSDK.h>
#include <stdio.h>

// One common pointer type lets functions of different signatures share a table. C allows the
// conversion, but a call through the wrong type is undefined, so the entries are only compared
// with NULL.
typedef void (*AnyFunction)(void);

/* Taking every function's address makes the link fail if one is not exported. */
static const AnyFunction everything[] = {(AnyFunction)zanOpen,
                                         (AnyFunction)zanClose,
                                         (AnyFunction)WriteFile,
                                         (AnyFunction)ReadFile,
                                         (AnyFunction)zanReset,
                                         (AnyFunction)zanGetCameraModel,
                                         (AnyFunction)zanSetCameraModel,
                                         (AnyFunction)zanGetFirmwareVersion,
                                         (AnyFunction)zanGetBuildNumber,
                                         (AnyFunction)zanDebugInit,
                                         (AnyFunction)zanDebugClose,
                                         (AnyFunction)zanClearPixels,
                                         (AnyFunction)zanLatchPixels,
                                         (AnyFunction)zanExposePixels,
                                         (AnyFunction)zanExposePixelsGated,
                                         (AnyFunction)zanReadPixels,
                                         (AnyFunction)zanSetTimer,
                                         (AnyFunction)zanGetTimer,
                                         (AnyFunction)zanSetCameraParams,
                                         (AnyFunction)zanGetCameraParams,
                                         (AnyFunction)zanSetCooler,
                                         (AnyFunction)zanSetShutter,
                                         (AnyFunction)zanSetTOVRAN,
                                         (AnyFunction)zanSetSerialPort,
                                         (AnyFunction)zanGetSerialPort,
                                         (AnyFunction)zanWriteSerialPort,
                                         (AnyFunction)zanReadSerialPort,
                                         (AnyFunction)zanWriteEEPROM,
                                         (AnyFunction)zanReadEEPROM,
                                         (AnyFunction)zanSetTimeout,
                                         (AnyFunction)zanGetLastError,
                                         (AnyFunction)zanGetErrorText};

// Failed checks are counted instead of ending the run, so one run shows every mismatch.
int main(void) {
  t_zanccd_params params;
  size_t i;
  int failures = 0;

  // The bound comes from the table itself, so an added entry is covered without a change here.
  // Reading the entries also keeps the table in use.
  for (i = 0; i < sizeof everything / sizeof everything[0]; ++i)
    if (everything[i] == NULL) ++failures;

  zanDebugInit();
  // A null handle is enough here: the call must return 1 with no camera opened.
  if (zanSetSerialPort(NULL, 0, 0, 0) != 1) {
    fprintf(stderr, "zanSetSerialPort did not return 1\n");
    ++failures;
  }
  zanDebugClose();

  // These macros are compiled into the host, which may size its own arrays by them, such as the
  // handle array given to zanOpen.
  if (ZAN_MAX_CAMERAS != 20 || ZAN_SERIAL_MAX_DATA != 64 || ZAN_MAX_DATA_COUNT != 255) {
    fprintf(stderr, "unexpected limits\n");
    ++failures;
  }
  // The widths must hold on every platform: a LONG defined as plain long would be 8 bytes on
  // 64-bit Linux and fail here.
  if (sizeof(LONG) != 4 || sizeof(ULONG) != 4 || sizeof(USHORT) != 2 || sizeof(BOOL) != 1 ||
      sizeof(BYTE) != 1 || sizeof(UCHAR) != 1 || sizeof(HANDLE) != sizeof(void*)) {
    fprintf(stderr, "unexpected type sizes\n");
    ++failures;
  }
  // Compiling is the test: both fields must exist and accept these values, which are never read
  // back.
  params.vclk_delay = 1;
  params.pix_width = 1.5f;
  (void)params;

  // The casts match %x, which takes an unsigned int whatever type the macros have.
  printf("ids %04x:%04x version %s\n", (unsigned)ZAN_USB_VENDOR_ID, (unsigned)ZAN_USB_PRODUCT_ID,
         ZANSDK_VERSION_STRING);
  // The count is reduced to 0 or 1 because an exit status keeps only 8 bits on POSIX, where 256
  // would read as success.
  return failures == 0 ? 0 : 1;
}
