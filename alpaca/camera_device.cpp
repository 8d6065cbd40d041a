// SPDX-License-Identifier: MIT
#include "camera_device.hpp"

#include <algorithm>
#include <cmath>

#include "camera_holder.hpp"
#include "log.hpp"

namespace zanalpaca {
namespace {

// Runs one camera for all its clients: it opens and closes the session, reads each exposure on a
// thread and keeps the state, image and cooler readings that requests are answered from.
// start_exposure() plans the window, starts the camera and hands a buffer to read_exposure(),
// which publishes it as image_ or, if the read was cut short, keeps it as spare_. operation_
// serialises the operations that change the camera and is taken before mutex_. mutex_ guards the
// shared fields and must be free while the thread is joined, because the thread needs it to
// finish.
bool busy(CameraState state) {
  return state == CameraState::waiting || state == CameraState::exposing ||
         state == CameraState::reading || state == CameraState::download;
}

}  // namespace

CameraIdentity CameraIdentity::of(const zansdk::Session& session, std::string selector) {
  CameraIdentity id;
  id.serial = session.serial();
  id.selector = std::move(selector);
  id.model = session.identity().model;
  id.firmware = session.firmware();
  id.build = session.identity().build_number;
  id.params = session.params();
  id.pixel_width_um = session.pixel_width_um();
  id.pixel_height_um = session.pixel_height_um();
  id.has_cooler = session.has_cooler();
  id.has_shutter = session.has_shutter();
  id.has_gated = session.has_gated_exposure();
  return id;
}

// No session is opened here. The device starts as present but not connected, and num_x_ and num_y_
// stay 0 until connect() sets them from the sensor size.
CameraDevice::CameraDevice(int number, CameraIdentity identity, std::string unique_id,
                           SessionOpener opener)
    : number_(number),
      unique_id_(std::move(unique_id)),
      opener_(std::move(opener)),
      identity_(std::move(identity)) {}

CameraDevice::~CameraDevice() {
  try {
    // Joins the exposure thread as well as ending the session: destroying a std::thread that is
    // still joinable terminates the program, and the thread uses this object.
    disconnect();
  } catch (...) {
    // Closing is all that is left.
  }
}

CameraIdentity CameraDevice::identity() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return identity_;
}

std::string CameraDevice::name() const {
  // One copy of the identity serves the whole name, so a scan in between cannot mix old and new
  // fields.
  const CameraIdentity id = identity();
  return id.serial.empty() ? zansdk::instrument_name(id.model)
                           : zansdk::instrument_name(id.model) + " " + id.serial;
}

std::string CameraDevice::description() const {
  const CameraIdentity id = identity();
  std::string text = zansdk::instrument_name(id.model) + ", cooled CCD camera on USB";
  if (!id.serial.empty()) text += ", serial number " + id.serial;
  return text + ", firmware " + id.firmware;
}

bool CameraDevice::present() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // gone() clears present_ but leaves the session to a running exposure, so the device counts as
  // present until that session ends.
  return present_ || session_ != nullptr;
}

bool CameraDevice::connected() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return connected_;
}

bool CameraDevice::holds_camera() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return session_ != nullptr;
}

void CameraDevice::found(const CameraIdentity& identity) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The first selector that is not empty is kept, whatever a later scan passes, and connect()
  // opens with it. The other facts are replaced.
  const std::string selector = identity_.selector;
  identity_ = identity;
  identity_.selector = selector.empty() ? identity.selector : selector;
  present_ = true;
}

void CameraDevice::gone() {
  // Declared outside the locked block so that a session whose last owner this is gets destroyed
  // after mutex_ is released. connected_ stays true, so session() answers with lost_ and not with
  // "not connected".
  std::shared_ptr<Session> ended;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    present_ = false;
    // An exposure's readout notices by itself, and says so.
    if (!session_ || busy(state_)) return;
    ended = std::move(session_);
    lost_ = "camera unplugged";
    state_ = CameraState::error;
    error_ = lost_;
  }
  log_line("camera " + std::to_string(number_) + ": unplugged");
}

void CameraDevice::probe() {
  std::shared_ptr<Session> s;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!session_ || busy(state_)) return;
    s = session_;
  }
  // A readout holds the camera for the whole exposure: no question then.
  if (s->exposure_pending()) return;
  try {
    (void)s->refresh_params();
  } catch (const zansdk::Error& e) {
    // gone() tests the state again under the lock, so an exposure that began meanwhile keeps its
    // session.
    if (e.unplugged()) gone();
  } catch (const std::exception&) {
    // Anything else is the next request's to report.
  }
}

std::string CameraDevice::state_text() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!present_ && !session_)
    return connected_ ? "connected, but the camera is unplugged" : "not attached";
  if (!connected_) return "not connected (free for other programs)";
  if (!session_) return "connected, camera lost: " + lost_;
  switch (state_) {
    case CameraState::waiting:
      return "connected, preparing an exposure";
    case CameraState::exposing:
      return "connected, exposing";
    case CameraState::reading:
      return "connected, reading out";
    case CameraState::error:
      return "connected, error: " + error_;
    default:
      return image_ ? "connected, idle, image ready" : "connected, idle";
  }
}

// Passes for a connected device whose session was lost. Code that needs the camera itself calls
// session(), which refuses that case too.
void CameraDevice::need_connection() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!connected_)
    throw AlpacaError(ascom::kNotConnected, "camera " + std::to_string(number_) +
                                                " is not connected: set Connected to true");
}

// The caller gets shared ownership, so the session stays alive during its call even if another
// thread drops session_.
std::shared_ptr<zansdk::Session> CameraDevice::session() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!connected_)
    throw AlpacaError(ascom::kNotConnected, "camera " + std::to_string(number_) +
                                                " is not connected: set Connected to true");
  if (!session_)
    throw AlpacaError(ascom::kCameraFailed, lost_ + ": plug the camera in again and connect again");
  return session_;
}

// Sorts the error by its real type, so callers pass the caught reference itself. They must not
// hold mutex_, which the unplug branch locks.
void CameraDevice::fail(const std::exception& error) {
  if (const auto* e = dynamic_cast<const zansdk::Error*>(&error)) {
    if (e->unplugged()) {
      std::shared_ptr<Session> ended;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        ended = std::move(session_);
        lost_ = "camera unplugged";
        // During an exposure the state is left to read_exposure(). Setting it to error here would
        // report the exposure as over while its thread still runs.
        if (!busy(state_)) {
          state_ = CameraState::error;
          error_ = lost_;
        }
      }
      throw AlpacaError(ascom::kCameraFailed, "camera unplugged");
    }
    if (e->in_use()) throw AlpacaError(ascom::kCameraInUse, e->words());
    if (e->code() == ZAN_ERROR_BUSY) throw AlpacaError(ascom::kInvalidOperation, e->words());
    if (e->code() == ZAN_ERROR_NOT_SUPPORTED) throw AlpacaError(ascom::kNotImplemented, e->words());
    if (e->code() == ZAN_ERROR_NOT_FOUND) throw AlpacaError(ascom::kCameraAbsent, e->words());
    throw AlpacaError(ascom::kCameraFailed, e->words());
  }
  // This type means a bad value in the request, so the client is told that and not that the camera
  // failed.
  if (dynamic_cast<const std::invalid_argument*>(&error))
    throw AlpacaError(ascom::kInvalidValue, error.what());
  throw AlpacaError(ascom::kCameraFailed, error.what());
}

void CameraDevice::connect() {
  std::lock_guard<std::mutex> operation(operation_);
  std::string selector;
  std::string serial;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A second connect changes nothing, so one client cannot reset another's subframe or image. A
    // connected device that lost its session goes on and is opened again.
    if (connected_ && session_) return;
    selector = identity_.selector;
    serial = identity_.serial;
  }
  const std::string which =
      serial.empty() ? "camera " + std::to_string(number_) : "camera " + serial;
  std::unique_ptr<Session> opened;
  try {
    opened = opener_(selector);
  } catch (const zansdk::Error& e) {
    // A camera that another program holds cannot tell its serial number:
    // the bus can.
    if (e.in_use() || (e.code() == ZAN_ERROR_NOT_FOUND && serial_on_bus(serial))) {
      const std::string holders = camera_holders(serial);
      throw AlpacaError(ascom::kCameraInUse, which + " is in use by another program" +
                                                 (holders.empty() ? "" : " (" + holders + ")") +
                                                 ": end it there, then connect again");
    }
    if (e.code() == ZAN_ERROR_NOT_FOUND)
      throw AlpacaError(ascom::kCameraAbsent, which + " is not attached (" + e.words() + ")");
    throw AlpacaError(ascom::kCameraFailed, "cannot open " + which + ": " + e.words());
  }
  // The selector can be an index, where another camera may now be found. On a mismatch the new
  // session is dropped and the device's fields stay as they were.
  if (!serial.empty() && opened->serial() != serial)
    throw AlpacaError(ascom::kCameraAbsent, which + " is not attached");
  std::shared_ptr<Session> s(std::move(opened));
  std::optional<zansdk::CoolerState> cooler;
  if (s->has_cooler()) {
    try {
      // Read before the connection is recorded, so a failure here drops the new session and leaves
      // connected_ unchanged.
      cooler = s->cooler();
    } catch (const std::exception& e) {
      fail(e);
    }
  }
  // The fields change under one lock, so no reader sees a half-made connection. set_point_ is not
  // among them: a set point from an earlier connection is kept.
  std::lock_guard<std::mutex> lock(mutex_);
  identity_ = CameraIdentity::of(*s, selector);
  session_ = s;
  connected_ = true;
  present_ = true;
  lost_.clear();
  // A connection starts from the whole sensor, unbinned.
  bin_x_ = bin_y_ = 1;
  start_x_ = start_y_ = 0;
  num_x_ = identity_.params.width;
  num_y_ = identity_.params.height;
  readout_mode_ = 0;
  state_ = CameraState::idle;
  error_.clear();
  image_.reset();
  last_facts_.reset();
  if (cooler) {
    last_temperature_ = cooler->celsius;
    last_cooler_on_ = cooler->on;
  }
  log_line("camera " + std::to_string(number_) + ": connected (" + which + ")");
}

void CameraDevice::disconnect() {
  std::lock_guard<std::mutex> operation(operation_);
  std::shared_ptr<Session> s;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A running exposure is told to stop in two ways: abort_ makes the progress callback return
    // false, and request_abort() tells the session.
    if (busy(state_)) abort_ = true;
    s = session_;
  }
  if (s) s->request_abort();
  // mutex_ must not be held here. The thread locks it in its callback and when it ends, so joining
  // with it held would deadlock.
  join_exposure();
  std::shared_ptr<Session> ended;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const bool was = connected_;
    // The references in `ended` and `s` are dropped after mutex_ is released but before operation_
    // is, so a connect() that is waiting starts after that.
    ended = std::move(session_);
    connected_ = false;
    lost_.clear();
    state_ = CameraState::idle;
    error_.clear();
    image_.reset();
    spare_.reset();
    if (!was) return;
  }
  log_line("camera " + std::to_string(number_) + ": disconnected, free for other programs");
}

void CameraDevice::join_exposure() {
  // A thread stays joinable after its function has returned, so this also collects an exposure
  // that ended by itself.
  if (exposure_.joinable()) exposure_.join();
}

void CameraDevice::start_exposure(double seconds, bool light) {
  std::lock_guard<std::mutex> operation(operation_);
  const std::shared_ptr<Session> s = session();
  zansdk::ExposureRequest request;
  std::shared_ptr<Frame> frame;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (busy(state_))
      throw AlpacaError(ascom::kInvalidOperation,
                        "an exposure is in progress: wait for ImageReady or abort it");
  }
  // The last exposure's thread may have finished without being joined, and assigning to a joinable
  // std::thread terminates the program.
  join_exposure();
  try {
    request.msec = zansdk::exposure_ms(seconds);
    // With BinX 2, StartX 100 and NumX 512, the window starts at sensor column 200 and is 1024
    // columns wide. The products are int64_t because the subframe values are stored without a
    // range check and could overflow an int.
    std::lock_guard<std::mutex> lock(mutex_);
    // Alpaca's subframe is in binned pixels, the session's window in
    // sensor pixels.
    const zansdk::WindowRequest window{int64_t{start_x_} * bin_x_,
                                       int64_t{start_y_} * bin_y_,
                                       int64_t{num_x_} * bin_x_,
                                       int64_t{num_y_} * bin_y_,
                                       bin_x_,
                                       bin_y_};
    // The plan and the buffer come before the state changes, so a refused window leaves the last
    // image and state in place.
    request.window = s->plan(window).window;
    // Light is ignored by a camera without a shutter.
    request.type = light || !s->has_shutter() ? zansdk::FrameType::light : zansdk::FrameType::dark;
    request.gated = readout_mode_ == 1;
    const size_t count = request.window.pixel_count();
    // spare_ holds the buffer of an exposure that was cut short. It is reused when nobody else
    // refers to it and its size fits, which saves a new allocation.
    if (spare_ && spare_.use_count() == 1 && spare_->pixels.size() == count)
      frame = std::move(spare_);
    else
      frame = std::make_shared<Frame>();
    spare_.reset();
    frame->width = request.window.binned_width();
    frame->height = request.window.binned_height();
    frame->pixels.resize(count);
    state_ = CameraState::waiting;
    image_.reset();
    error_.clear();
    // A flag left over from the last abort would stop the new exposure at its first progress call.
    abort_ = false;
    pixels_done_ = 0;
    pixels_total_ = count;
  } catch (const AlpacaError&) {
    throw;
  } catch (const std::exception& e) {
    fail(e);
  }
  try {
    s->start_exposure(request);
  } catch (const std::exception& e) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Set before fail(), which does not record an unplug as the error state while busy() is
      // true, as it is for waiting.
      state_ = CameraState::idle;
    }
    fail(e);
  }
  // Taken right after the start, this is the full time against which percent_completed() measures
  // what is left.
  const double host_seconds = s->exposure_remaining();
  std::lock_guard<std::mutex> lock(mutex_);
  state_ = CameraState::exposing;
  exposure_host_seconds_ = host_seconds;
  // The thread owns references to the session and the frame, so both survive if session_ is
  // dropped. Its callback needs mutex_, held here until the function returns.
  exposure_ = std::thread([this, s, frame] { read_exposure(s, frame); });
}

void CameraDevice::read_exposure(std::shared_ptr<Session> s, std::shared_ptr<Frame> frame) {
  zansdk::ReadOptions options;
  options.progress = [this](size_t done, size_t total) {
    std::lock_guard<std::mutex> lock(mutex_);
    pixels_done_ = done;
    pixels_total_ = total;
    // The first pixels to arrive mark the change from exposing to reading.
    if (done > 0 && state_ == CameraState::exposing) state_ = CameraState::reading;
    return !abort_;
  };
  try {
    const bool complete = s->read_frame(frame->pixels.data(), frame->pixels.size(), options);
    std::lock_guard<std::mutex> lock(mutex_);
    state_ = CameraState::idle;
    // A read that stopped early leaves the state idle, not error, with no image. Its buffer goes
    // to spare_, and last_facts_ still describes the last complete exposure.
    if (complete) {
      image_ = frame;
      last_facts_ = s->last_frame();
      if (last_facts_ && last_facts_->ccd_temp_c) last_temperature_ = last_facts_->ccd_temp_c;
    } else {
      spare_ = frame;
    }
  } catch (const zansdk::Error& e) {
    std::lock_guard<std::mutex> lock(mutex_);
    state_ = CameraState::error;
    if (e.unplugged()) {
      error_ = "camera unplugged during the exposure";
      lost_ = error_;
      // A session opened since is left alone. `s` still refers to the lost one, so it is not
      // destroyed here under mutex_.
      if (session_ == s) session_.reset();
    } else {
      error_ = "the exposure failed: " + e.words();
    }
    log_line("camera " + std::to_string(number_) + ": " + error_);
  } catch (const std::exception& e) {
    std::lock_guard<std::mutex> lock(mutex_);
    state_ = CameraState::error;
    error_ = std::string("the exposure failed: ") + e.what();
    log_line("camera " + std::to_string(number_) + ": " + error_);
  }
}

void CameraDevice::abort_exposure() {
  std::lock_guard<std::mutex> operation(operation_);
  need_connection();
  std::shared_ptr<Session> s;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // With no exposure running, an abort succeeds without doing anything, and a finished image
    // stays available.
    if (!busy(state_)) return;
    abort_ = true;
    s = session_;
  }
  if (s) s->request_abort();
  join_exposure();
}

// While an exposure's pixels are due the camera is not asked (the session
// would wait for the whole exposure): its last reading is the answer.
std::optional<zansdk::CoolerState> CameraDevice::cached_cooler() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Both readings are needed for an answer. If either is unknown, the caller asks the camera after
  // all.
  if (!busy(state_) || !last_temperature_ || !last_cooler_on_) return std::nullopt;
  return zansdk::CoolerState{*last_temperature_, *last_cooler_on_};
}

zansdk::CoolerState CameraDevice::cooler() {
  const std::shared_ptr<Session> s = session();
  if (const auto cached = cached_cooler()) return *cached;
  try {
    const zansdk::CoolerState state = s->cooler();
    std::lock_guard<std::mutex> lock(mutex_);
    last_temperature_ = state.celsius;
    last_cooler_on_ = state.on;
    return state;
  } catch (const zansdk::Error& e) {
    // An exposure began meanwhile.
    if (e.code() == ZAN_ERROR_BUSY)
      if (const auto cached = cached_cooler()) return *cached;
    fail(e);
  } catch (const std::exception& e) {
    fail(e);
  }
}

void CameraDevice::set_cooler_on(bool on) {
  // cooler(), called below, must not take operation_: it is held here and is not recursive.
  std::lock_guard<std::mutex> operation(operation_);
  const std::shared_ptr<Session> s = session();
  try {
    s->refuse_while_pending("switching the cooler");
    if (!on) {
      // set_point_ is kept, so switching the cooler on again returns to it.
      const zansdk::CoolerState state = s->cooler_off();
      std::lock_guard<std::mutex> lock(mutex_);
      last_cooler_on_ = state.on;
      last_temperature_ = state.celsius;
      return;
    }
    // Without a set point, the present temperature is rounded to tenths: 12.34 becomes 123.4, then
    // 123, then 12.3.
    std::optional<double> target;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      target = set_point_;
    }
    // Switched on before any set point: it holds the present temperature.
    if (!target) target = std::round(cooler().celsius * 10) / 10;
    const zansdk::CoolerState state = s->set_cooler(*target);
    std::lock_guard<std::mutex> lock(mutex_);
    // Remembered only after the camera call succeeded, so a failed one leaves the old set point.
    set_point_ = target;
    last_cooler_on_ = state.on;
    last_temperature_ = state.celsius;
  } catch (const std::exception& e) {
    fail(e);
  }
}

void CameraDevice::set_set_point(double celsius) {
  std::lock_guard<std::mutex> operation(operation_);
  const std::shared_ptr<Session> s = session();
  try {
    s->refuse_while_pending("changing the set point");
    (void)zansdk::set_point_to_wire(celsius);  // the range check, before anything is sent
    std::optional<bool> on;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      on = last_cooler_on_;
    }
    if (!on) on = cooler().on;
    // With the cooler off nothing is sent. The value is stored, and set_cooler_on() sends it
    // later.
    if (*on) {
      const zansdk::CoolerState state = s->set_cooler(celsius);
      std::lock_guard<std::mutex> lock(mutex_);
      last_temperature_ = state.celsius;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    set_point_ = celsius;
  } catch (const std::exception& e) {
    fail(e);
  }
}

int CameraDevice::percent_completed() const {
  std::shared_ptr<Session> s;
  CameraState state;
  double host_total = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    state = state_;
    s = session_;
    host_total = exposure_host_seconds_;
    // While reading, the share of pixels counts: 250000 of 1000000 gives 25. A total of 0 gives 0
    // instead of a division by zero.
    if (state == CameraState::reading)
      return pixels_total_ ? static_cast<int>(100 * pixels_done_ / pixels_total_) : 0;
    if (state == CameraState::waiting) return 0;
    if (state == CameraState::idle && image_) return 100;
  }
  if (state == CameraState::exposing && s) {
    const double left = s->exposure_remaining();
    if (host_total <= 0) return 100;
    // With 3 of 12 seconds left this gives 75. The figure covers the exposure time alone and
    // starts again from the pixel count once reading begins.
    return std::clamp(static_cast<int>(std::lround(100 * (1 - left / host_total))), 0, 100);
  }
  throw AlpacaError(ascom::kInvalidOperation, "no exposure is running or complete");
}

HttpResponse CameraDevice::image(const HttpRequest& request, const Transaction& transaction) {
  std::shared_ptr<const Frame> frame;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The copied pointer keeps the frame alive for the response body even if a new exposure clears
    // image_ meanwhile.
    frame = image_;
  }
  if (!frame)
    throw AlpacaError(ascom::kInvalidOperation,
                      "no image: start an exposure and wait until ImageReady is true");
  HttpResponse response;
  if (wants_image_bytes(request)) {
    response.content_type = "application/imagebytes";
    response.source = image_bytes_body(transaction, std::move(frame));
  } else {
    response.content_type = "application/json";
    response.source = image_json_body(transaction, std::move(frame));
  }
  return response;
}

}  // namespace zanalpaca
