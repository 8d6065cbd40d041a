// SPDX-License-Identifier: MIT
/* take_image: the typical image flow of libzansdk in plain C.
 *
 * Opens the attached cameras, reads the first one's parameter record, clears
 * the sensor, exposes the whole sensor for the given time (milliseconds,
 * default 100), reads the pixels and prints a summary; closes every handle.
 * Try it without a camera: zansim -- ./take_image 500 */
#include <ZanSDK.h>
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char** argv) {
  ULONG msec = 100;
  if (argc > 1) {
    char* end = NULL;
    unsigned long value = strtoul(argv[1], &end, 10);
    if (*argv[1] == '\0' || *end != '\0' || value > 0xFFFFFFFFul) {
      fprintf(stderr, "usage: %s [EXPOSURE_MS]\n", argv[0]);
      return 2;
    }
    msec = (ULONG)value;
  }

  HANDLE cameras[ZAN_MAX_CAMERAS];
  int count = zanOpen(cameras);
  if (count == 0) {
    fprintf(stderr, "no camera found (USB %04x:%04x)\n", ZAN_USB_VENDOR_ID, ZAN_USB_PRODUCT_ID);
    return 1;
  }
  HANDLE camera = cameras[0];
  int status = 1;
  USHORT* pixels = NULL;

  t_zanccd_params params = {0};
  if (!zanGetCameraParams(camera, 0, &params)) {
    fprintf(stderr, "cannot read the parameter record\n");
    goto done;
  }
  ULONG total = (ULONG)params.width * params.height;
  pixels = malloc(total * sizeof *pixels);
  if (pixels == NULL) {
    fprintf(stderr, "out of memory\n");
    goto done;
  }
  if (!zanClearPixels(camera, 0, 0) ||
      !zanExposePixels(camera, 0, 0, 0, 0, params.width, params.height, 1, 1, msec)) {
    fprintf(stderr, "cannot start the exposure\n");
    goto done;
  }
  /* Blocks through the exposure and the readout. */
  if (!zanReadPixels(camera, pixels, total)) {
    fprintf(stderr, "readout failed\n");
    goto done;
  }
  unsigned long long sum = 0;
  USHORT low = 0xFFFF, high = 0;
  for (ULONG i = 0; i < total; ++i) {
    sum += pixels[i];
    if (pixels[i] < low) low = pixels[i];
    if (pixels[i] > high) high = pixels[i];
  }
  printf("model %u: %u x %u image, %lu ms, min %u, max %u, mean %.1f\n",
         (unsigned)zanGetCameraModel(camera), (unsigned)params.width, (unsigned)params.height,
         (unsigned long)msec, (unsigned)low, (unsigned)high, total ? (double)sum / total : 0.0);
  status = 0;

done:
  free(pixels);
  for (int i = 0; i < count; ++i) zanClose(cameras[i]);
  return status;
}
