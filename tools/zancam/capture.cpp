// SPDX-License-Identifier: MIT
// zancam capture: frames from the camera session into FITS files (and PNG
// previews). The session decides the window, the shutter, the exposure's
// life and the frame's cards; this file only runs the frames and names the
// files.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "camera_access.hpp"
#include "camera_control.hpp"
#include "capture_options.hpp"
#include "commands.hpp"
#include "image_files.hpp"
#include "interrupt.hpp"
#include "options.hpp"
#include "progress.hpp"

namespace zancam {
namespace {

using Clock = std::chrono::steady_clock;

// How often the exposure's time left is asked of the session, which may ask
// the camera; the progress bar is drawn more often from the last answer.
constexpr auto kRemainingQueryEvery = std::chrono::seconds(1);
// How often the bar moves, and how long a slice of the readout waits before
// progress is shown and Ctrl-C looked at.
constexpr auto kStep = std::chrono::milliseconds(100);

// The files of one frame, created before its exposure starts.
struct FrameFiles {
  std::unique_ptr<OutputFile> fits;
  std::unique_ptr<OutputFile> png;
};

FrameFiles make_files(const CaptureSettings& s, unsigned n) {
  FrameFiles files;
  if (s.to_stdout) {
    files.fits = OutputFile::standard_output();
    return files;
  }
  const std::string name = expand_pattern(s.pattern, n, UtcTime::now(), s.type);
  files.fits = std::make_unique<OutputFile>(name, s.overwrite);
  if (s.png) files.png = std::make_unique<OutputFile>(png_name(name), s.overwrite);
  return files;
}

// Waits for the exposure to end, drawing its progress; false when a signal
// came (the exposure is then still pending).
bool wait_exposure(zansdk::Session& session, double exposure_s, Progress& progress,
                   const std::string& label) {
  double left = session.exposure_remaining();
  Clock::time_point asked = Clock::now();
  while (true) {
    const auto now = Clock::now();
    if (now - asked >= kRemainingQueryEvery) {
      left = session.exposure_remaining();
      asked = now;
    }
    const double remaining = left - std::chrono::duration<double>(now - asked).count();
    // The last moments are waited for by the readout's first slice, which
    // returns as the pixels come.
    if (remaining <= std::chrono::duration<double>(kStep).count()) return true;
    progress.show(label + " exposing", exposure_s > 0 ? 1.0 - remaining / exposure_s : 1.0,
                  remaining);
    const auto step = std::min<Clock::duration>(
        kStep,
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(remaining)));
    if (!interrupt::wait_for(step)) return false;
  }
}

// The cards of the frame just read: the session's, then zancam's own.
std::vector<zansdk::Card> cards_of(const zansdk::FrameFacts& facts, const CaptureSettings& s) {
  std::vector<zansdk::Card> cards = zansdk::frame_cards(facts);
  for (const auto& [keyword, value] : s.text_keywords) cards.push_back({keyword, value, ""});
  cards.push_back({"SWCREATE", std::string("zancam ") + ZANSDK_VERSION_STRING, "software"});
  return cards;
}

[[noreturn]] void fail_on_camera(const zansdk::Error& e) {
  throw Failure(failure_text(e) + " during the exposure (" + e.function() + " failed)");
}

}  // namespace

int run_capture(int argc, char** argv) {
  if (print_help(argc, argv, kCaptureHelp)) return 0;
  const CaptureSettings s = parse_capture(argc, argv);
  const auto session = open_session(s.camera);
  const zansdk::Params& params = session->params();

  // The session's window and binning rule, and whether this camera can take
  // such a frame: both before anything changes on the camera.
  zansdk::WindowRequest request = s.window.value_or(zansdk::whole_sensor(params));
  request.xbin = s.xbin;
  request.ybin = s.ybin;
  zansdk::FramePlan plan;
  try {
    plan = session->plan(request);
  } catch (const zansdk::WindowError& e) {
    throw UsageError(std::string("capture: ") + e.what());
  }
  if (plan.trimmed) std::fprintf(stderr, "zancam: note: %s\n", plan.note.c_str());
  const zansdk::ExposureRequest exposure{plan.window, s.msec, s.type, s.gated};
  try {
    session->check_request(exposure);
  } catch (const zansdk::Error& e) {
    throw Failure(e.words());
  } catch (const std::invalid_argument& e) {
    throw UsageError(std::string("capture: ") + e.what());
  }
  if (s.set_temp && !session->has_cooler()) throw Failure("this camera has no cooler");

  Progress progress(!s.quiet);
  // The first frame's files prove the output is writable before the camera
  // changes at all.
  FrameFiles files = make_files(s, 1);
  double exposure_s = 0;
  try {
    exposure_s = std::chrono::duration<double>(
                     session->to_host_clock(std::chrono::milliseconds(s.msec), interruptible_wait))
                     .count();
  } catch (const zansdk::Interrupted&) {
    return interrupt::exit_status();
  }
  // The interval runs on the wall clock, the exposure on the camera's.
  if (s.count > 1 && s.interval_s > 0 && s.interval_s < exposure_s)
    std::fprintf(stderr,
                 "zancam: warning: --interval %g s is shorter than the exposure (%.3f s): each "
                 "frame starts as soon as the one before it is saved\n",
                 s.interval_s, exposure_s);
  if (s.set_temp) {
    (void)session->set_cooler(*s.set_temp);
    if (s.wait_for_temp) {
      SetPointWait wait;
      wait.target_c = *s.set_temp;
      wait.tolerance_c = s.temp_tolerance_c;
      // The clock was measured above. A poll every 200 ms of the camera's
      // clock, but not faster than the host can sensibly ask.
      wait.settle = session->to_host_clock(std::chrono::duration<double>(s.settle_s));
      wait.poll = std::max<std::chrono::steady_clock::duration>(
          std::chrono::milliseconds(5), session->to_host_clock(std::chrono::milliseconds(200)));
      wait.timeout_s = s.temp_timeout_s;
      if (!wait_for_set_point(*session, wait, progress)) {
        std::fprintf(stderr, "zancam: interrupted; the cooler stays on at %.2f C\n", *s.set_temp);
        return interrupt::exit_status();
      }
    }
  }

  // Read into straight from the camera. With frames one after the other (no
  // --interval), a frame is written by a thread of its own while the camera
  // exposes and sends the next one into the other buffer, so that writing
  // costs no time between two frames.
  const size_t count = plan.window.pixel_count();
  const bool overlap = s.count > 1 && s.interval_s <= 0;
  const std::unique_ptr<uint16_t[]> buffers[2] = {
      std::unique_ptr<uint16_t[]>(new uint16_t[count]),
      std::unique_ptr<uint16_t[]>(overlap ? new uint16_t[count] : nullptr)};
  // Writes and names a frame read whole (also when Ctrl-C comes meanwhile).
  const auto save = [&s, &plan](FrameFiles frame, std::vector<zansdk::Card> cards,
                                uint16_t* pixels) {
    const Frame image{pixels, plan.window.binned_width(), plan.window.binned_height()};
    // The preview first: the FITS data is made from the pixels in place.
    if (frame.png) write_png_preview(*frame.png, image);
    write_fits(*frame.fits, image, cards);
    frame.fits->commit();
    if (frame.png) frame.png->commit();
    if (!s.quiet && !s.to_stdout) {
      std::printf("%s\n", frame.fits->path().c_str());
      if (frame.png) std::printf("%s\n", frame.png->path().c_str());
      std::fflush(stdout);
    }
  };
  // The frame before, being written; declared after all it uses, so that
  // leaving by an exception waits for it before they go.
  std::future<void> writing;
  const auto finish_writing = [&writing] {
    if (writing.valid()) writing.get();
  };
  bool interrupted = false;
  for (unsigned n = 1; n <= s.count && !interrupted; ++n) {
    if (n > 1) files = make_files(s, n);
    const std::string label = "frame " + std::to_string(n) + "/" + std::to_string(s.count);
    if (interrupt::requested()) break;
    uint16_t* pixels = buffers[overlap ? n % 2 : 0].get();
    try {
      session->start_exposure(exposure, interruptible_wait);
      if (s.verbose)
        std::fprintf(stderr, "zancam: %s: exposing %.3f s\n", label.c_str(), s.msec / 1000.0);
      if (!wait_exposure(*session, exposure_s, progress, label)) {
        interrupted = true;
        break;
      }
      interrupt::BlockingTransfer blocking(session->camera());
      const Clock::time_point reading = Clock::now();
      zansdk::ReadOptions options;
      options.slice = kStep;
      options.progress = [&](size_t done, size_t total) {
        if (interrupt::requested()) return false;
        const double fraction = total ? static_cast<double>(done) / static_cast<double>(total) : 1;
        const double elapsed = std::chrono::duration<double>(Clock::now() - reading).count();
        progress.show(label + " reading ", fraction,
                      fraction > 0 ? elapsed / fraction * (1.0 - fraction) : -1);
        return true;
      };
      interrupted = !session->read_frame(pixels, count, options);
    } catch (const zansdk::Interrupted&) {
      interrupted = true;
    } catch (const zansdk::Error& e) {
      progress.clear();
      finish_writing();  // the frame before this one was read whole: it is kept
      if (interrupt::requested()) throw;
      fail_on_camera(e);
    }
    progress.clear();
    if (interrupted || interrupt::requested()) break;

    const zansdk::FrameFacts facts = *session->last_frame();
    // The frame before is written before its buffer is read into again.
    finish_writing();
    if (overlap && n < s.count) {
      writing = std::async(std::launch::async, save, std::move(files), cards_of(facts, s), pixels);
      continue;
    }
    save(std::move(files), cards_of(facts, s), pixels);
    if (n < s.count && s.interval_s > 0) {
      // From the start of one exposure to the start of the next.
      const auto next = facts.started + std::chrono::duration_cast<Clock::duration>(
                                            std::chrono::duration<double>(s.interval_s));
      if (!interrupt::wait_for(next - Clock::now())) break;
    }
  }
  if (interrupted || interrupt::requested()) {
    progress.clear();
    // Ends an exposure still pending; pixels already on their way are read
    // away now when one transfer takes them, else by the next user's open.
    session->abort_exposure();
    finish_writing();
    std::fprintf(stderr, "zancam: interrupted; the camera was cleared\n");
    return interrupt::exit_status();
  }
  finish_writing();
  return 0;
}

}  // namespace zancam
