// SPDX-License-Identifier: MIT
// The C++ layer's readout of a whole frame, the baseline of the Alpaca
// server's ImageBytes download (bench/alpaca_bench.py): a session takes
// FRAMES frames of 0 ms into one buffer, and prints for each the time of the
// whole frame (start_exposure and read_frame) and of the readout alone
// (read_frame), in milliseconds, as JSON.
//
// Usage (under zansim): alpaca_readout [FRAMES]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "zansdk_session.hpp"

int main(int argc, char** argv) {
  using Clock = std::chrono::steady_clock;
  const int frames = argc > 1 ? std::atoi(argv[1]) : 20;
  try {
    zansdk::set_open_time_limit(2000);
    auto session = zansdk::Session::open("0");
    zansdk::ExposureRequest request;
    request.window = session->plan(zansdk::whole_sensor(session->params())).window;
    std::vector<uint16_t> pixels(request.window.pixel_count());
    std::vector<double> whole, read;
    const auto ms = [](Clock::duration d) {
      return std::chrono::duration<double, std::milli>(d).count();
    };
    for (int i = -2; i < frames; ++i) {  // two to warm up
      const auto start = Clock::now();
      session->start_exposure(request);
      const auto started = Clock::now();
      if (!session->read_frame(pixels.data(), pixels.size())) return 1;
      const auto end = Clock::now();
      if (i < 0) continue;
      whole.push_back(ms(end - start));
      read.push_back(ms(end - started));
    }
    std::printf("{\"width\": %u, \"height\": %u, \"whole_ms\": [", request.window.binned_width(),
                request.window.binned_height());
    for (size_t i = 0; i < whole.size(); ++i) std::printf("%s%.3f", i ? ", " : "", whole[i]);
    std::printf("], \"read_ms\": [");
    for (size_t i = 0; i < read.size(); ++i) std::printf("%s%.3f", i ? ", " : "", read[i]);
    std::printf("]}\n");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "alpaca_readout: %s\n", e.what());
    return 1;
  }
  return 0;
}
