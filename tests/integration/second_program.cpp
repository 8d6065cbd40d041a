// SPDX-License-Identifier: MIT
// Another program on the simulated cameras, run by the integration tests as
// a process of its own: it opens every camera, asks the first for its model
// and sends it a clear (a command that would end an exposure in progress),
// and prints what each call gave and why, on one line:
//   opened=N open_error=E model=M model_error=E clear=C clear_error=E
#include <unistd.h>

#include <cstdio>

#include "ZanSDK.h"

int main() {
  alarm(20);  // never left behind by a test
  HANDLE handles[ZAN_MAX_CAMERAS] = {};
  const int opened = zanOpen(handles);
  const LONG open_error = zanGetLastError();
  USHORT model = 0;
  LONG model_error = 0;
  ULONG cleared = 0;
  LONG clear_error = 0;
  if (opened > 0) {
    model = zanGetCameraModel(handles[0]);
    model_error = zanGetLastError();
    cleared = static_cast<ULONG>(zanClearPixels(handles[0], 0, 0));
    clear_error = zanGetLastError();
  }
  for (int i = 0; i < opened; ++i) zanClose(handles[i]);
  std::printf("opened=%d open_error=%d model=%u model_error=%d clear=%u clear_error=%d\n", opened,
              static_cast<int>(open_error), static_cast<unsigned>(model),
              static_cast<int>(model_error), static_cast<unsigned>(cleared),
              static_cast<int>(clear_error));
  return 0;
}
