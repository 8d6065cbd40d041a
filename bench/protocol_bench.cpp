// SPDX-License-Identifier: MIT
// What the library itself costs per command: the command code linked against
// a recording transport that keeps the last message and plays back a canned
// reply, so no USB time is in the figures.
#include <benchmark/benchmark.h>

#include <cstring>

#include "ZanSDK.h"

namespace {

// Times the library's command functions, one call per iteration, with WriteFile and ReadFile
// defined here as the transport beneath them. A command's message goes to WriteFile, and a command
// that expects an answer then has ReadFile fill its buffer from g_reply. Both report success at
// once, so the loops time encoding, copying and decoding.
UCHAR g_last_message[512];
size_t g_last_length = 0;
// The 17 bytes given fill a whole parameter reply; shorter replies take a prefix. The timer query
// takes four, 2D 01 05 00, which read little-endian as 0x0005012D, or 327981.
UCHAR g_reply[64] = {0x2D, 0x01, 0x05, 0x00, 0x10, 0x27, 0x00, 0x00, 0x10,
                     0x04, 0x04, 0x0C, 0x10, 0x04, 0x73, 0x06, 0x73};

}  // namespace

extern "C" BOOL WriteFile(HANDLE, UCHAR* packet, size_t length, ULONG* transferred, void*) {
  // Only the stored copy is cut to 512 bytes; the caller is still told that its full length went
  // out.
  g_last_length = length < sizeof g_last_message ? length : sizeof g_last_message;
  std::memcpy(g_last_message, packet, g_last_length);
  *transferred = static_cast<ULONG>(length);
  return 1;
}

extern "C" BOOL ReadFile(HANDLE, UCHAR* packet, size_t length, ULONG* transferred, void*) {
  const size_t n = length < sizeof g_reply ? length : sizeof g_reply;
  std::memcpy(packet, g_reply, n);
  *transferred = static_cast<ULONG>(n);
  return 1;
}

namespace {

// Neither transport function looks at the handle, so any non-null value does.
HANDLE const kHandle = reinterpret_cast<HANDLE>(0x1);

void messages_per_second(benchmark::State& state) {
  // Call this after the loop, when iterations() holds the final count; kIsRate divides it by the
  // elapsed time.
  state.counters["messages"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_GetTimer(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(zanGetTimer(kHandle));
  messages_per_second(state);
}
BENCHMARK(BM_GetTimer);

void BM_ExposePixels(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(zanExposePixels(kHandle, 0, 0, 10, 20, 100, 50, 2, 2, 500));
  }
  messages_per_second(state);
}
BENCHMARK(BM_ExposePixels);

void BM_GetCameraParams(benchmark::State& state) {
  t_zanccd_params params{};
  for (auto _ : state) {
    benchmark::DoNotOptimize(zanGetCameraParams(kHandle, 0, &params));
    // Makes the compiler treat the stores into params as observed, so they can't be dropped.
    benchmark::ClobberMemory();
  }
  messages_per_second(state);
}
BENCHMARK(BM_GetCameraParams);

void BM_SetCameraParams(benchmark::State& state) {
  t_zanccd_params params{};
  params.width = 1392;
  params.height = 1040;
  params.pix_width = 6.45f;
  params.pix_height = 6.45f;
  for (auto _ : state) benchmark::DoNotOptimize(zanSetCameraParams(kHandle, 0, &params));
  messages_per_second(state);
}
BENCHMARK(BM_SetCameraParams);

void BM_SetCooler(benchmark::State& state) {
  UCHAR status = 0;
  USHORT temperature = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(zanSetCooler(kHandle, 1, 0xFC18, &status, &temperature));
    benchmark::ClobberMemory();
  }
  messages_per_second(state);
}
BENCHMARK(BM_SetCooler);

void BM_WriteEEPROM64(benchmark::State& state) {
  BYTE data[64] = {};
  // Sends 72 bytes a call: an 8-byte header, then the data.
  for (auto _ : state) benchmark::DoNotOptimize(zanWriteEEPROM(kHandle, 16, 64, data, 0xC0DE));
  messages_per_second(state);
}
BENCHMARK(BM_WriteEEPROM64);

}  // namespace

BENCHMARK_MAIN();
