// SPDX-License-Identifier: MIT
// The library against bare libusb on the same simulated camera, in one run:
// zanReadPixels against one libusb_bulk_transfer of the same bytes into the
// same buffer, and zanGetTimer against the bare pair of transfers it makes.
// The ratios at the end say what the library adds to the USB path.
#include <benchmark/benchmark.h>
#include <libusb.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ZanSDK.h"
#include "preload.h"
#include "usbfs_testbed.h"

namespace {

constexpr uint16_t kSensor = 4096;

struct Rig {
  std::unique_ptr<zansim::UsbfsTestbed> bed;
  HANDLE camera = nullptr;
  std::vector<uint16_t> pixels;
};
Rig* g_rig = nullptr;

libusb_device_handle* usb(HANDLE h) { return static_cast<libusb_device_handle*>(h); }

// Queues a readout that is ready at once; the firmware renders it meanwhile,
// which is not what is measured.
bool start_readout(uint16_t width, uint16_t height) {
  return zanExposePixels(g_rig->camera, 0, 0, 0, 0, width, height, 1, 1, 0) == 1;
}

void BM_ZanReadPixels(benchmark::State& state) {
  const auto width = static_cast<uint16_t>(state.range(0));
  const auto height = static_cast<uint16_t>(state.range(1));
  const ULONG count = ULONG{width} * height;
  for (auto _ : state) {
    state.PauseTiming();
    if (!start_readout(width, height)) state.SkipWithError("exposure not sent");
    state.ResumeTiming();
    if (zanReadPixels(g_rig->camera, g_rig->pixels.data(), count) != 1) {
      state.SkipWithError("zanReadPixels failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * count * 2);
}

void BM_BareBulkTransfer(benchmark::State& state) {
  const auto width = static_cast<uint16_t>(state.range(0));
  const auto height = static_cast<uint16_t>(state.range(1));
  const int bytes = width * height * 2;
  auto* buffer = reinterpret_cast<unsigned char*>(g_rig->pixels.data());
  for (auto _ : state) {
    state.PauseTiming();
    if (!start_readout(width, height)) state.SkipWithError("exposure not sent");
    state.ResumeTiming();
    int moved = 0;
    if (libusb_bulk_transfer(usb(g_rig->camera), 0x82, buffer, bytes, &moved, 0) != 0 ||
        moved != bytes) {
      state.SkipWithError("bulk transfer failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bytes);
}

void BM_ZanGetTimer(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(zanGetTimer(g_rig->camera));
}

void BM_BareTimerExchange(benchmark::State& state) {
  unsigned char query[8] = {0xC0, 0x05, 0, 0, 0, 0, 4, 0};
  unsigned char reply[4];
  for (auto _ : state) {
    int moved = 0;
    if (libusb_bulk_transfer(usb(g_rig->camera), 0x01, query, 8, &moved, 0) != 0 ||
        libusb_bulk_transfer(usb(g_rig->camera), 0x82, reply, 4, &moved, 0) != 0) {
      state.SkipWithError("exchange failed");
      break;
    }
    benchmark::DoNotOptimize(reply);
  }
}

// The default sensor's frame (2.8 MiB: one transfer either way) and an 8 MiB
// one, which the library reads as two 4 MiB transfers, each pair run side by
// side. 32 MiB fits no single transfer under the usbfs limit, so only the
// library reads it. Medians of five runs: an emulated ioctl varies a lot.
benchmark::internal::Benchmark* repeated(benchmark::internal::Benchmark* b,
                                         benchmark::TimeUnit unit) {
  // The work happens on the simulator's threads too: wall time is what counts.
  return b->Repetitions(5)->ReportAggregatesOnly(true)->MinTime(0.2)->UseRealTime()->Unit(unit);
}

void frame_pair(int width, int height) {
  repeated(benchmark::RegisterBenchmark("BM_ZanReadPixels", BM_ZanReadPixels),
           benchmark::kMillisecond)
      ->Args({width, height});
  repeated(benchmark::RegisterBenchmark("BM_BareBulkTransfer", BM_BareBulkTransfer),
           benchmark::kMillisecond)
      ->Args({width, height});
}

void register_benchmarks() {
  frame_pair(1392, 1040);
  frame_pair(2048, 2048);
  repeated(benchmark::RegisterBenchmark("BM_ZanReadPixels", BM_ZanReadPixels),
           benchmark::kMillisecond)
      ->Args({4096, 4096});
  repeated(benchmark::RegisterBenchmark("BM_ZanGetTimer", BM_ZanGetTimer), benchmark::kMicrosecond);
  repeated(benchmark::RegisterBenchmark("BM_BareTimerExchange", BM_BareTimerExchange),
           benchmark::kMicrosecond);
}

// Keeps each result's time per iteration for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median" &&
          !run.error_occurred) {
        const std::string& args = run.run_name.args;
        times_[run.run_name.function_name + (args.empty() ? "" : "/" + args)] =
            run.GetAdjustedRealTime();
      }
    }
  }
  void print_ratio(const std::string& ours, const std::string& bare) const {
    const auto a = times_.find(ours), b = times_.find(bare);
    if (a == times_.end() || b == times_.end() || b->second <= 0) {
      std::printf("%s / %s: no result\n", ours.c_str(), bare.c_str());
      return;
    }
    std::printf("%-28s / %-30s = %.3f\n", ours.c_str(), bare.c_str(), a->second / b->second);
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  zansim::ensure_preloaded(argc, argv);
  // Before any thread: less timer slack, one CPU.
  zansim::tune_for_emulated_usb(true);
  // Frames come from the heap and are reused, so that page faults of fresh
  // mappings in the simulator do not land on whichever benchmark runs first.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 512 << 20);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  Rig rig;
  g_rig = &rig;
  zansim::TestbedOptions options;
  options.time_scale = 1000;
  rig.bed = std::make_unique<zansim::UsbfsTestbed>(options);
  zansim::FirmwareConfig config;
  config.params.width = kSensor;
  config.params.height = kSensor;
  // A starless sky renders faster; rendering is outside the timed part, but
  // it is most of the run's wall time.
  config.stars_per_cell = 0;
  rig.bed->add_camera(config);
  HANDLE handles[ZAN_MAX_CAMERAS] = {};
  if (zanOpen(handles) != 1) {
    std::fprintf(stderr, "the simulated camera did not open\n");
    return 1;
  }
  rig.camera = handles[0];
  rig.pixels.resize(size_t{kSensor} * kSensor);

  register_benchmarks();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nMedian time per iteration, library / bare libusb:\n");
  reporter.print_ratio("BM_ZanReadPixels/1392/1040", "BM_BareBulkTransfer/1392/1040");
  reporter.print_ratio("BM_ZanReadPixels/2048/2048", "BM_BareBulkTransfer/2048/2048");
  reporter.print_ratio("BM_ZanGetTimer", "BM_BareTimerExchange");
  benchmark::Shutdown();
  zanClose(rig.camera);
  return 0;
}
