// SPDX-License-Identifier: MIT
// first_light: the C++ interface (zansdk.hpp) in use. Lists every camera,
// then takes a short binned exposure of the middle of the first one's sensor
// and prints its brightest pixel. Errors arrive as exceptions.
// Try it without a camera: zansim -- ./first_light
#include <algorithm>
#include <cstdio>
#include <exception>
#include <zansdk.hpp>

int main() {
  try {
    std::vector<zansdk::Camera> cameras = zansdk::discover();
    if (cameras.empty()) {
      std::fprintf(stderr, "no camera found\n");
      return 1;
    }
    for (size_t i = 0; i < cameras.size(); ++i)
      std::printf("camera %zu: model %u, build %u\n", i, cameras[i].model(),
                  cameras[i].build_number());

    // Keep the first camera; the others close as the list goes.
    zansdk::Camera camera = std::move(cameras.front());
    cameras.clear();

    const zansdk::Params params = camera.params();
    zansdk::Window window;
    window.width = static_cast<uint16_t>(params.width / 2 / 4 * 4);
    window.height = static_cast<uint16_t>(params.height / 2 / 4 * 4);
    window.x = static_cast<uint16_t>((params.width - window.width) / 2);
    window.y = static_cast<uint16_t>((params.height - window.height) / 2);
    window.xbin = window.ybin = 2;

    camera.clear();
    camera.expose(window, 200);
    // Waits for the exposure and the readout, giving up 10 s after the
    // exposure's end: the time limit of this one call.
    const zansdk::Image image = camera.read_image(window, 200 + 10000);
    const auto brightest = std::max_element(image.pixels.begin(), image.pixels.end());
    const size_t at = static_cast<size_t>(brightest - image.pixels.begin());
    std::printf("%u x %u image (2x2 binned), brightest %u at (%zu, %zu)\n", image.width,
                image.height, *brightest, at % image.width, at / image.width);
    return 0;
  } catch (const zansdk::Error& e) {
    // e.g. "zanReadPixels failed: camera unplugged"
    std::fprintf(stderr, "first_light: %s\n", e.what());
    return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "first_light: %s\n", e.what());
    return 1;
  }
}
