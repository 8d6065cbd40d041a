// SPDX-License-Identifier: MIT
#include "sky.h"

#include <algorithm>
#include <cmath>
#include <thread>

namespace zansim {
namespace {

// Stars are seeded per cell of the sensor plane, so any window on any
// sensor size shows the same stars at the same places.
constexpr uint32_t kCellSize = 64;
// Stars brighter than a few hundred e-/s are rarer; cumulative counts fall
// off as flux^-kFluxSlope.
constexpr double kFluxSlope = 1.2;
constexpr int64_t kHotRun = 64;

enum Stream : uint64_t { kStarStream = 1, kHotStream = 2, kShotStream = 3, kReadStream = 4 };

// Counter-based noise: one bijective 64-bit mix per pixel and stream, so a
// frame costs a few nanoseconds per pixel and needs no generator state.
constexpr uint64_t mix64(uint64_t z) {
  z += 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

uint64_t stream_base(uint32_t seed, uint64_t frame, Stream stream) {
  return mix64((uint64_t{seed} << 32) ^ mix64((frame << 8) | stream));
}

inline uint64_t pixel_hash(uint64_t base, uint32_t x, uint32_t y) {
  return mix64(base ^ ((uint64_t{y} << 32) | x));
}

inline double uniform(uint64_t h) { return static_cast<double>(h >> 11) * 0x1.0p-53; }

// Sum of four 16-bit uniforms (Irwin-Hall), scaled to unit variance: close
// enough to a Gaussian for noise, and far cheaper than Box-Muller.
inline float gaussian(uint64_t h) {
  uint32_t sum = static_cast<uint32_t>(h & 0xFFFF) + static_cast<uint32_t>((h >> 16) & 0xFFFF) +
                 static_cast<uint32_t>((h >> 32) & 0xFFFF) + static_cast<uint32_t>(h >> 48);
  return (static_cast<float>(sum) + 2.0f) * (1.0f / 65536.0f) * 1.7320508f - 2.0f * 1.7320508f;
}

struct Star {
  double x, y, flux;
};

void cell_stars(const FirmwareConfig& config, uint64_t base, uint32_t cx, uint32_t cy,
                std::vector<Star>& out) {
  uint64_t h = pixel_hash(base, cx, cy);
  double u = uniform(h);
  double lambda = std::max(0.0, config.stars_per_cell);
  double p = std::exp(-lambda);
  double cdf = p;
  int count = 0;
  while (u > cdf && count < 32) {
    ++count;
    p *= lambda / count;
    cdf += p;
  }
  for (int i = 0; i < count; ++i) {
    uint64_t hx = mix64(h + 0x632BE59BD9B4E019ull * static_cast<uint64_t>(i + 1));
    uint64_t hy = mix64(hx);
    uint64_t hf = mix64(hy);
    double flux = config.star_min_e_per_s * std::pow(1.0 - uniform(hf), -1.0 / kFluxSlope);
    out.push_back({cx * double{kCellSize} + uniform(hx) * kCellSize,
                   cy * double{kCellSize} + uniform(hy) * kCellSize,
                   std::min(flux, config.star_max_e_per_s)});
  }
}

// A star's charge on the region, separable: amplitude * fy[row] * fx[col].
struct StarImage {
  uint32_t col0, row0;
  std::vector<float> fx, fy;
  double amplitude;
};

// Fraction of a unit Gaussian centred at `centre` that falls on [first, first + n).
std::vector<float> pixel_fractions(double centre, double sigma, int64_t first, int64_t n) {
  std::vector<float> f(static_cast<size_t>(n));
  double k = 1.0 / (sigma * std::sqrt(2.0));
  double lower = std::erf((static_cast<double>(first) - centre) * k);
  for (int64_t i = 0; i < n; ++i) {
    double upper = std::erf((static_cast<double>(first + i + 1) - centre) * k);
    f[static_cast<size_t>(i)] = static_cast<float>(0.5 * (upper - lower));
    lower = upper;
  }
  return f;
}

}  // namespace

std::vector<uint16_t> render_sky(const FirmwareConfig& config, const Exposure& e) {
  const uint32_t ow = e.out_width, oh = e.out_height, xb = e.xbin, yb = e.ybin;
  if (ow == 0 || oh == 0 || xb == 0 || yb == 0) return {};
  const uint32_t rw = ow * xb, rh = oh * yb;  // sensor pixels read
  const int64_t x0 = e.x0, y0 = e.y0;
  // The part of the region that lies on the sensor (all of it when clipped).
  const uint32_t sx_end =
      static_cast<uint32_t>(std::clamp<int64_t>(int64_t{e.sensor_width} - x0, 0, rw));
  const uint32_t sy_end =
      static_cast<uint32_t>(std::clamp<int64_t>(int64_t{e.sensor_height} - y0, 0, rh));

  const double light_s = std::max(0.0, e.light_s);
  const double dark_e = std::max(0.0, e.dark_e);
  const double sky_e = std::max(0.0, config.sky_e_per_s) * light_s;

  // Stars whose light reaches the region, bucketed by output row.
  std::vector<StarImage> stars;
  std::vector<std::vector<uint32_t>> rows_stars(oh);
  const double sigma = std::max(0.1, config.psf_sigma_px);
  if (light_s > 0 && sx_end > 0 && sy_end > 0) {
    const int64_t margin = static_cast<int64_t>(std::ceil(5 * sigma)) + 1;
    const uint64_t base = stream_base(config.seed, 0, kStarStream);
    int64_t cx_first = std::max<int64_t>(0, (x0 - margin) / kCellSize);
    int64_t cx_last = (x0 + sx_end + margin) / kCellSize;
    int64_t cy_first = std::max<int64_t>(0, (y0 - margin) / kCellSize);
    int64_t cy_last = (y0 + sy_end + margin) / kCellSize;
    std::vector<Star> found;
    for (int64_t cy = cy_first; cy <= cy_last; ++cy) {
      for (int64_t cx = cx_first; cx <= cx_last; ++cx) {
        cell_stars(config, base, static_cast<uint32_t>(cx), static_cast<uint32_t>(cy), found);
      }
    }
    for (const Star& s : found) {
      int64_t c_first =
          std::max<int64_t>(0, static_cast<int64_t>(std::floor(s.x - 5 * sigma)) - x0);
      int64_t c_end =
          std::min<int64_t>(sx_end, static_cast<int64_t>(std::ceil(s.x + 5 * sigma)) - x0);
      int64_t r_first =
          std::max<int64_t>(0, static_cast<int64_t>(std::floor(s.y - 5 * sigma)) - y0);
      int64_t r_end =
          std::min<int64_t>(sy_end, static_cast<int64_t>(std::ceil(s.y + 5 * sigma)) - y0);
      if (c_first >= c_end || r_first >= r_end) continue;
      StarImage img{static_cast<uint32_t>(c_first), static_cast<uint32_t>(r_first),
                    pixel_fractions(s.x, sigma, x0 + c_first, c_end - c_first),
                    pixel_fractions(s.y, sigma, y0 + r_first, r_end - r_first), s.flux * light_s};
      uint32_t index = static_cast<uint32_t>(stars.size());
      stars.push_back(std::move(img));
      for (int64_t band = r_first / yb; band <= (r_end - 1) / yb && band < oh; ++band) {
        rows_stars[static_cast<size_t>(band)].push_back(index);
      }
    }
  }

  const uint64_t hot_base = stream_base(config.seed, 0, kHotStream);
  const uint64_t shot_base = stream_base(config.seed, uint64_t{e.frame} + 1, kShotStream);
  const uint64_t read_base = stream_base(config.seed, uint64_t{e.frame} + 1, kReadStream);
  const double hot_chance = std::clamp(config.hot_pixel_fraction * kHotRun, 0.0, 1.0);
  const float full_well = static_cast<float>(std::max(0.0, config.full_well_e));

  std::vector<uint16_t> out(size_t{ow} * oh);
  // Output rows are independent (noise is keyed by position), so large
  // frames are shared out to a few threads.
  auto render_rows = [&](uint32_t first, uint32_t last) {
    std::vector<float> band(size_t{yb} * rw);
    for (uint32_t oy = first; oy < last; ++oy) {
      const uint32_t band_row0 = oy * yb;
      // Dark charge (hot pixels included) and sky background.
      for (uint32_t r = 0; r < yb; ++r) {
        float* row = &band[size_t{r} * rw];
        const uint32_t region_row = band_row0 + r;
        if (region_row >= sy_end) {
          std::fill(row, row + rw, 0.0f);
          continue;
        }
        const uint32_t y = static_cast<uint32_t>(y0 + region_row);
        std::fill(row, row + sx_end, static_cast<float>(dark_e + sky_e));
        // At most one hot pixel per 64-pixel run of a row: one hash per run.
        if (hot_chance > 0 && dark_e > 0) {
          for (int64_t run = x0 / kHotRun; run * kHotRun < x0 + sx_end; ++run) {
            uint64_t h = pixel_hash(hot_base, static_cast<uint32_t>(run), y);
            double u = uniform(h);
            int64_t c = run * kHotRun + static_cast<int64_t>(h & (kHotRun - 1)) - x0;
            if (u < hot_chance && c >= 0 && c < sx_end) {
              row[c] = static_cast<float>(dark_e * (30.0 + 270.0 * (u / hot_chance)) + sky_e);
            }
          }
        }
        std::fill(row + sx_end, row + rw, 0.0f);
      }
      for (uint32_t index : rows_stars[oy]) {
        const StarImage& s = stars[index];
        for (size_t j = 0; j < s.fy.size(); ++j) {
          uint32_t region_row = s.row0 + static_cast<uint32_t>(j);
          if (region_row < band_row0 || region_row >= band_row0 + yb) continue;
          float* row = &band[size_t{region_row - band_row0} * rw + s.col0];
          const float a = static_cast<float>(s.amplitude * s.fy[j]);
          for (size_t i = 0; i < s.fx.size(); ++i) row[i] += a * s.fx[i];
        }
      }
      // Shot noise, then each pixel holds at most a full well.
      for (uint32_t r = 0; r < yb && band_row0 + r < sy_end; ++r) {
        float* row = &band[size_t{r} * rw];
        const uint32_t y = static_cast<uint32_t>(y0 + band_row0 + r);
        for (uint32_t c = 0; c < sx_end; ++c) {
          float q = row[c];
          if (config.shot_noise && q > 0) {
            q += std::sqrt(q) * gaussian(pixel_hash(shot_base, static_cast<uint32_t>(x0 + c), y));
          }
          row[c] = std::clamp(q, 0.0f, full_well);
        }
      }
      // Binning sums charge; the amplifier adds bias and read noise once per
      // value read; the converter saturates at 65535.
      const uint32_t y = static_cast<uint32_t>(y0 + band_row0);
      for (uint32_t ox = 0; ox < ow; ++ox) {
        double sum = 0;
        for (uint32_t r = 0; r < yb; ++r) {
          const float* p = &band[size_t{r} * rw + size_t{ox} * xb];
          for (uint32_t c = 0; c < xb; ++c) sum += p[c];
        }
        double v = config.bias_adu + sum;
        if (config.read_noise_adu > 0) {
          v += config.read_noise_adu *
               gaussian(pixel_hash(read_base, static_cast<uint32_t>(x0 + ox * xb), y));
        }
        out[size_t{oy} * ow + ox] = static_cast<uint16_t>(std::clamp(v, 0.0, 65535.0) + 0.5);
      }
    }
  };
  const size_t pixels = size_t{rw} * rh;
  const uint32_t threads = pixels < (size_t{1} << 20)
                               ? 1
                               : std::clamp<uint32_t>(std::thread::hardware_concurrency(), 1, 4);
  if (threads == 1 || oh < threads) {
    render_rows(0, oh);
  } else {
    std::vector<std::thread> workers;
    const uint32_t step = (oh + threads - 1) / threads;
    for (uint32_t first = step; first < oh; first += step) {
      workers.emplace_back(render_rows, first, std::min(oh, first + step));
    }
    render_rows(0, std::min(oh, step));
    for (std::thread& t : workers) t.join();
  }
  return out;
}

}  // namespace zansim
