// SPDX-License-Identifier: MIT
// The floor of a frame as a C program takes it: zanClearPixels,
// zanExposePixels of the whole sensor and one zanReadPixels into one
// buffer, FRAMES times on camera 0. Prints the median milliseconds per
// frame. The yardstick of the front-end benchmarks (run under zansim).
// With "session", each frame also makes the exchanges the session layer
// makes for frames a second or more apart: the temperature before it (a
// reading less than a second old serves back-to-back frames), the read of
// the zero-length packet that may end it after (20 ms at most).
// Usage: c_frame_loop [FRAMES [MSEC [session]]]
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "ZanSDK.h"

static double now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

static int by_value(const void* a, const void* b) {
  const double x = *(const double*)a, y = *(const double*)b;
  return (x > y) - (x < y);
}

int main(int argc, char** argv) {
  const int frames = argc > 1 ? atoi(argv[1]) : 20;
  const ULONG msec = argc > 2 ? (ULONG)atol(argv[2]) : 1;
  const int as_the_layer = argc > 3 && strcmp(argv[3], "session") == 0;
  HANDLE handles[ZAN_MAX_CAMERAS] = {0};
  if (frames < 1 || zanOpen(handles) < 1) {
    fprintf(stderr, "c_frame_loop: no camera\n");
    return 1;
  }
  t_zanccd_params params;
  if (!zanGetCameraParams(handles[0], 0, &params)) return 1;
  const ULONG pixels = (ULONG)params.width * params.height;
  USHORT* buffer = malloc(pixels * sizeof *buffer);
  double* times = malloc(frames * sizeof *times);
  if (!buffer || !times) return 1;
  for (int i = -2; i < frames; ++i) {  // two to warm up
    const double start = now_ms();
    UCHAR status = 0;
    USHORT temperature = 0;
    if (as_the_layer &&
        !zanSetCooler(handles[0], 0, ZAN_COOLER_QUERY_SET_POINT, &status, &temperature)) {
      fprintf(stderr, "c_frame_loop: frame %d: the temperature failed\n", i);
      return 1;
    }
    if (!zanClearPixels(handles[0], 0, 0) ||
        !zanExposePixels(handles[0], 0, 0, 0, 0, params.width, params.height, 1, 1, msec) ||
        !zanReadPixels(handles[0], buffer, pixels)) {
      fprintf(stderr, "c_frame_loop: frame %d failed\n", i);
      return 1;
    }
    if (as_the_layer) {
      UCHAR sink[512];
      ULONG transferred = 0;
      zanSetTimeout(handles[0], 20);
      (void)ReadFile(handles[0], sink, sizeof sink, &transferred, NULL);
      zanSetTimeout(handles[0], 0);
    }
    if (i >= 0) times[i] = now_ms() - start;
  }
  qsort(times, frames, sizeof *times, by_value);
  printf("%.3f\n", times[frames / 2]);
  zanClose(handles[0]);
  free(times);
  free(buffer);
  return 0;
}
