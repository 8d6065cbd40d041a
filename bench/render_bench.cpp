// SPDX-License-Identifier: MIT
// The simulated camera's image model, one 1392 x 1040 frame a call: back to
// back, and with the host idle for 13 ms between calls (the sleep is not
// timed), as between frames that a front end sends on before it asks for
// the next. Frames that follow at once keep the render's threads' CPUs
// awake; after a pause a virtual machine has to wake them.
#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

#include "firmware_config.h"
#include "sky.h"

namespace {

void render(benchmark::State& state) {
  const auto pause = std::chrono::milliseconds(state.range(0));
  zansim::FirmwareConfig config;
  zansim::Exposure exposure;
  exposure.out_width = exposure.sensor_width = 1392;
  exposure.out_height = exposure.sensor_height = 1040;
  exposure.light_s = 0.001;
  exposure.dark_e = 0.01;
  for (auto _ : state) {
    benchmark::DoNotOptimize(zansim::render_sky(config, exposure));
    ++exposure.frame;
    if (pause.count() != 0) {
      state.PauseTiming();
      std::this_thread::sleep_for(pause);
      state.ResumeTiming();
    }
  }
}

}  // namespace

BENCHMARK(render)
    ->ArgName("pause_ms")
    ->Arg(0)
    ->Arg(13)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(60)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

BENCHMARK_MAIN();
