// SPDX-License-Identifier: MIT
#include "zan_ccd.hpp"

#include <fcntl.h>
#include <fitsio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "camera_ops.hpp"

namespace zan_indi {
namespace {

// How often an exposure's time left is shown; its end is not waited for
// on this tick (the exposure thread wakes the event loop).
constexpr uint32_t kProgressTickMs = 1000;

zansdk::FrameType frame_type(INDI::CCDChip::CCD_FRAME type) {
  switch (type) {
    case INDI::CCDChip::DARK_FRAME:
      return zansdk::FrameType::dark;
    case INDI::CCDChip::BIAS_FRAME:
      return zansdk::FrameType::bias;
    case INDI::CCDChip::FLAT_FRAME:
      return zansdk::FrameType::flat;
    default:
      return zansdk::FrameType::light;
  }
}

// One card of the layer's list, replacing the base class's card of the
// same keyword.
void update_card(fitsfile* fits, const zansdk::Card& card, int* status) {
  char* comment = const_cast<char*>(card.comment.c_str());
  if (const auto* text = std::get_if<std::string>(&card.value)) {
    fits_update_key_str(fits, card.keyword.c_str(), text->c_str(), comment, status);
  } else if (const auto* number = std::get_if<double>(&card.value)) {
    fits_update_key_dbl(fits, card.keyword.c_str(), *number, 6, comment, status);
  } else if (const auto* integer = std::get_if<int64_t>(&card.value)) {
    fits_update_key_lng(fits, card.keyword.c_str(), *integer, comment, status);
  } else if (const auto* flag = std::get_if<bool>(&card.value)) {
    fits_update_key_log(fits, card.keyword.c_str(), *flag ? 1 : 0, comment, status);
  }
}

// The value of element `element` among `names`, or `otherwise`.
double element(double values[], char* names[], int n, const char* element, double otherwise) {
  for (int i = 0; i < n; ++i)
    if (std::strcmp(names[i], element) == 0) return values[i];
  return otherwise;
}

}  // namespace

// Ends with the base class's sending thread: it is made on that thread by
// processFastExposure, and its destructor runs when the thread exits,
// whichever way ExposureCompletePrivate returned.
struct SendingThreadEnd {
  ZanCcd* device = nullptr;
  ~SendingThreadEnd() {
    if (device) device->sending_thread_ended();
  }
};

ZanCcd::ZanCcd(std::string name, std::string selector)
    : name_(std::move(name)),
      selector_(std::move(selector)),
      event_loop_(std::this_thread::get_id()) {
  setDeviceName(name_.c_str());
  setVersion(ZANSDK_VERSION_MAJOR, ZANSDK_VERSION_MINOR);
  if (pipe2(wake_pipe_, O_CLOEXEC | O_NONBLOCK) != 0)
    throw std::system_error(errno, std::generic_category(), "pipe2");
  wake_callback_ = IEAddCallback(wake_pipe_[0], on_wake, this);
}

ZanCcd::~ZanCcd() {
  exposure_.reset();
  session_.reset();
  IERmCallback(wake_callback_);
  close(wake_pipe_[0]);
  close(wake_pipe_[1]);
}

const char* ZanCcd::getDefaultName() { return name_.c_str(); }

bool ZanCcd::initProperties() {
  INDI::CCD::initProperties();
  // What the camera model offers; Connect narrows it to what this camera has.
  SetCCDCapability(CCD_CAN_ABORT | CCD_CAN_BIN | CCD_CAN_SUBFRAME | CCD_HAS_COOLER |
                   CCD_HAS_SHUTTER);
  // The camera has one format: 16-bit monochrome.
  addCaptureFormat({"INDI_MONO", "Mono", 16, true});

  IUFillSwitch(&CoolerS[0], "COOLER_ON", "On", ISS_OFF);
  IUFillSwitch(&CoolerS[1], "COOLER_OFF", "Off", ISS_ON);
  IUFillSwitchVector(&CoolerSP, CoolerS, 2, getDeviceName(), "CCD_COOLER", "Cooler",
                     MAIN_CONTROL_TAB, IP_RW, ISR_1OFMANY, 0, IPS_IDLE);

  IUFillSwitch(&GatedS[0], "GATED_ON", "Gated", ISS_OFF);
  IUFillSwitch(&GatedS[1], "GATED_OFF", "Normal", ISS_ON);
  IUFillSwitchVector(&GatedSP, GatedS, 2, getDeviceName(), "CCD_GATED_EXPOSURE", "Exposure mode",
                     MAIN_CONTROL_TAB, IP_RW, ISR_1OFMANY, 0, IPS_IDLE);

  IUFillText(&CameraT[0], "MODEL", "Model", "");
  IUFillText(&CameraT[1], "FIRMWARE", "Firmware", "");
  IUFillText(&CameraT[2], "BUILD", "Build", "");
  IUFillText(&CameraT[3], "SERIAL", "Serial number", "");
  IUFillTextVector(&CameraTP, CameraT, 4, getDeviceName(), "CCD_CAMERA_INFO", "Camera",
                   IMAGE_INFO_TAB, IP_RO, 0, IPS_IDLE);

  PrimaryCCD.setMinMaxStep("CCD_EXPOSURE", "CCD_EXPOSURE_VALUE", 0, 3600, 0.001, false);
  PrimaryCCD.setMinMaxStep("CCD_BINNING", "HOR_BIN", 1, zansdk::kMaxBinning, 1, false);
  PrimaryCCD.setMinMaxStep("CCD_BINNING", "VER_BIN", 1, zansdk::kMaxBinning, 1, false);

  addDebugControl();
  addConfigurationControl();
  addPollPeriodControl();
  setDriverInterface(getDriverInterface());
  return true;
}

bool ZanCcd::updateProperties() {
  INDI::CCD::updateProperties();
  if (isConnected()) {
    // The base class has defined CCD_INFO, CCD_FRAME and CCD_BINNING:
    // their values follow.
    const zansdk::Params& params = session_->params();
    SetCCDParams(params.width, params.height, 16, session_->pixel_width_um(),
                 session_->pixel_height_um());
    PrimaryCCD.setFrameBufferSize(uint32_t{params.width} * params.height * 2);
    defineProperty(&CameraTP);
    if (HasCooler()) defineProperty(&CoolerSP);
    if (session_->has_gated_exposure()) {
      defineProperty(&GatedSP);
      loadConfig(true, GatedSP.name);
    }
  } else {
    deleteProperty(CameraTP.name);
    deleteProperty(CoolerSP.name);
    deleteProperty(GatedSP.name);
  }
  return true;
}

// ---- Connection ----

std::unique_ptr<zansdk::Session> ZanCcd::open_camera(const std::string& selector) {
  // Also bounds the model query that zanOpen sends to each camera.
  zansdk::set_open_time_limit(kCommandTimeoutMs);
  auto session = zansdk::Session::open(selector);
  auto io = session->io_lock();
  session->camera().set_time_limit(kCommandTimeoutMs);
  return session;
}

bool ZanCcd::Connect() {
  try {
    session_ = open_camera(selector_);
    if (session_->has_cooler()) {
      const zansdk::CoolerState cooler = session_->cooler();
      cooler_on_ = cooler.on;
      TemperatureN[0].value = cooler.celsius;
    }
    (void)session_->clock_rate();
  } catch (const zansdk::Error& failure) {
    session_.reset();
    if (failure.in_use()) {
      const std::string holders = zansdk::holders_text(zansdk::camera_holders());
      LOGF_ERROR("Cannot connect: the camera is in use by %s. Close it there and connect again.",
                 holders.empty() ? "another program" : holders.c_str());
    } else {
      LOGF_ERROR("Cannot connect: %s.", failure.words().c_str());
    }
    return false;
  }
  const zansdk::Identity& identity = session_->identity();
  IUSaveText(&CameraT[0], std::to_string(identity.model).c_str());
  IUSaveText(&CameraT[1], session_->firmware().c_str());
  IUSaveText(&CameraT[2], std::to_string(identity.build_number).c_str());
  IUSaveText(&CameraT[3], session_->serial().c_str());

  uint32_t caps = CCD_CAN_ABORT | CCD_CAN_BIN | CCD_CAN_SUBFRAME;
  if (session_->has_cooler()) caps |= CCD_HAS_COOLER;
  if (session_->has_shutter()) caps |= CCD_HAS_SHUTTER;
  SetCCDCapability(caps);
  if (session_->has_cooler()) {
    IUResetSwitch(&CoolerSP);
    CoolerS[cooler_on_ ? 0 : 1].s = ISS_ON;
    CoolerSP.s = IPS_OK;
  }
  const zansdk::Params& params = session_->params();
  LOGF_INFO("Connected to %s%s%s: %u x %u pixels of %.2f x %.2f um%s.",
            session_->instrument().c_str(), session_->serial().empty() ? "" : ", serial number ",
            session_->serial().c_str(), params.width, params.height, session_->pixel_width_um(),
            session_->pixel_height_um(),
            session_->clock_rate() > 2.0 ? " (a camera clock running fast)" : "");
  next_poll_ = std::chrono::steady_clock::now();
  schedule_timer();
  return true;
}

bool ZanCcd::reopen() {
  const std::string serial = session_ ? session_->serial() : "";
  if (serial.empty()) return false;
  session_.reset();
  try {
    session_ = open_camera(serial);
    return true;
  } catch (const zansdk::Error&) {
    return false;
  }
}

bool ZanCcd::Disconnect() {
  let_go();
  return true;
}

void ZanCcd::let_go() {
  if (exposure_) {
    exposure_->abort();
    exposure_->take();
    exposure_.reset();
    PrimaryCCD.setExposureFailed();
  }
  if (timer_id_ != -1) {
    RemoveTimer(timer_id_);
    timer_id_ = -1;
  }
  // Closing the session aborts what is pending and releases the camera.
  session_.reset();
  cooler_change_pending_ = false;
}

void ZanCcd::lose_camera(const std::string& message) {
  let_go();
  LOGF_ERROR("%s", message.c_str());
  setConnected(false, IPS_ALERT);
  updateProperties();
}

void ZanCcd::camera_failed(LONG code, const std::string& message, const char* doing) {
  if (code == ZAN_ERROR_NO_DEVICE) {
    lose_camera(std::string("The camera was unplugged ") + doing +
                ". Plug it in again and connect.");
  } else if (code == ZAN_ERROR_TIMEOUT || code == ZAN_ERROR_IO) {
    lose_camera(std::string("The camera stopped answering ") + doing + " (" + message +
                "). Check it and connect again.");
  } else {
    LOGF_ERROR("Failed %s: %s.", doing, message.c_str());
  }
}

// ---- Requests ----

bool ZanCcd::ISNewNumber(const char* dev, const char* name, double values[], char* names[], int n) {
  if (dev == nullptr || std::strcmp(dev, getDeviceName()) != 0)
    return INDI::CCD::ISNewNumber(dev, name, values, names, n);
  // libindi's range check lets NaN through, and a cast of it to an integer
  // is undefined: no non-finite number gets further.
  for (int i = 0; i < n; ++i) {
    if (std::isfinite(values[i])) continue;
    INDI::PropertyNumber property = getNumber(name);
    LOGF_ERROR("%s: %s = %g is not a number; the value is kept.", name, names[i], values[i]);
    if (property.isValid()) {
      property.setState(IPS_ALERT);
      property.apply();
    }
    return true;
  }
  if (std::strcmp(name, "CCD_EXPOSURE") == 0 && exposure_ && !exposure_->aborting()) {
    // The base class would abort the running exposure for the new one.
    LOG_WARN("An exposure is in progress: abort it before starting another.");
    PrimaryCCD.setExposureLeft(exposure_->seconds_left());
    return true;
  }
  if (std::strcmp(name, "CCD_FRAME") == 0) return set_frame(values, names, n);
  if (std::strcmp(name, "CCD_BINNING") == 0) return set_binning(values, names, n);
  return INDI::CCD::ISNewNumber(dev, name, values, names, n);
}

std::optional<zansdk::FramePlan> ZanCcd::plan(int x, int y, int w, int h, int xbin, int ybin) {
  if (!session_) return std::nullopt;
  try {
    zansdk::FramePlan plan = session_->plan(zansdk::WindowRequest{x, y, w, h, xbin, ybin});
    if (plan.trimmed) LOGF_INFO("The %s.", plan.note.c_str());
    return plan;
  } catch (const zansdk::WindowError& refused) {
    LOGF_ERROR("Frame refused: %s; the frame is kept.", refused.what());
    return std::nullopt;
  }
}

bool ZanCcd::set_frame(double values[], char* names[], int n) {
  INDI::PropertyNumber property = getNumber("CCD_FRAME");
  const auto rounded = [&](const char* which, int now) {
    return static_cast<int>(
        std::clamp(std::round(element(values, names, n, which, now)), -1e9, 1e9));
  };
  const int x = rounded("X", PrimaryCCD.getSubX()), y = rounded("Y", PrimaryCCD.getSubY());
  const int w = rounded("WIDTH", PrimaryCCD.getSubW()), h = rounded("HEIGHT", PrimaryCCD.getSubH());
  std::optional<zansdk::FramePlan> planned;
  if (exposing())
    LOG_WARN("The frame cannot change during an exposure.");
  else
    planned = plan(x, y, w, h, PrimaryCCD.getBinX(), PrimaryCCD.getBinY());
  if (!planned) {
    property.setState(IPS_ALERT);
    property.apply();
    return true;
  }
  // The property shows the frame that will be read.
  property.setState(IPS_OK);
  const zansdk::Window& window = planned->window;
  PrimaryCCD.setFrame(window.x, window.y, window.width, window.height);
  return true;
}

bool ZanCcd::set_binning(double values[], char* names[], int n) {
  INDI::PropertyNumber property = getNumber("CCD_BINNING");
  const auto rounded = [&](const char* which, int now) {
    return static_cast<int>(
        std::clamp(std::round(element(values, names, n, which, now)), -1e9, 1e9));
  };
  const int xbin = rounded("HOR_BIN", PrimaryCCD.getBinX());
  const int ybin = rounded("VER_BIN", PrimaryCCD.getBinY());
  std::optional<zansdk::FramePlan> planned;
  if (exposing())
    LOG_WARN("The binning cannot change during an exposure.");
  else
    planned = plan(PrimaryCCD.getSubX(), PrimaryCCD.getSubY(), PrimaryCCD.getSubW(),
                   PrimaryCCD.getSubH(), xbin, ybin);
  if (!planned) {
    property.setState(IPS_ALERT);
    property.apply();
    return true;
  }
  const zansdk::Window& window = planned->window;
  property.setState(IPS_OK);
  PrimaryCCD.setBin(window.xbin, window.ybin);
  if (planned->trimmed) PrimaryCCD.setFrame(window.x, window.y, window.width, window.height);
  return true;
}

bool ZanCcd::UpdateCCDFrame(int x, int y, int w, int h) {
  // Reached only from the base class's own paths; clients' requests go
  // through set_frame.
  std::optional<zansdk::FramePlan> planned =
      exposing() ? std::nullopt : plan(x, y, w, h, PrimaryCCD.getBinX(), PrimaryCCD.getBinY());
  if (!planned) return false;
  const zansdk::Window& window = planned->window;
  PrimaryCCD.setFrame(window.x, window.y, window.width, window.height);
  return true;
}

bool ZanCcd::UpdateCCDBin(int hor, int ver) {
  std::optional<zansdk::FramePlan> planned =
      exposing() ? std::nullopt
                 : plan(PrimaryCCD.getSubX(), PrimaryCCD.getSubY(), PrimaryCCD.getSubW(),
                        PrimaryCCD.getSubH(), hor, ver);
  if (!planned) return false;
  const zansdk::Window& window = planned->window;
  PrimaryCCD.setBin(window.xbin, window.ybin);
  if (planned->trimmed) PrimaryCCD.setFrame(window.x, window.y, window.width, window.height);
  return true;
}

bool ZanCcd::UpdateCCDFrameType(INDI::CCDChip::CCD_FRAME type) {
  if (exposing()) {
    LOG_WARN("The frame type cannot change during an exposure.");
    return false;
  }
  PrimaryCCD.setFrameType(type);
  return true;
}

bool ZanCcd::ISNewSwitch(const char* dev, const char* name, ISState* states, char* names[], int n) {
  if (dev != nullptr && std::strcmp(dev, getDeviceName()) == 0) {
    if (std::strcmp(name, CoolerSP.name) == 0) {
      IUUpdateSwitch(&CoolerSP, states, names, n);
      cooler_on_ = CoolerS[0].s == ISS_ON;
      LOGF_INFO("Cooler %s (set point %.2f C).", cooler_on_ ? "on" : "off", set_point_c_);
      apply_cooler();
      return true;
    }
    if (std::strcmp(name, GatedSP.name) == 0) {
      IUUpdateSwitch(&GatedSP, states, names, n);
      GatedSP.s = IPS_OK;
      IDSetSwitch(&GatedSP, nullptr);
      return true;
    }
    if (std::strcmp(name, "CCD_COMPRESSION") == 0) {
      for (int i = 0; i < n; ++i) {
        if (std::strcmp(names[i], "INDI_ENABLED") != 0 || states[i] != ISS_ON) continue;
        // libindi 1.9.9 compresses a frame into a FITS memory file that it
        // never closes: each frame keeps about 120 kB and one of cfitsio's
        // 10,000 open-file slots, and once they are used up no frame can
        // be written at all. So frames go uncompressed.
        INDI::PropertySwitch property = getSwitch(name);
        if (property.isValid()) {
          property.setState(IPS_ALERT);
          property.apply(
              "Compression is not offered by this driver: libindi 1.9.9 keeps memory and a "
              "FITS file slot for every compressed frame until no frame can be written. "
              "Frames are sent uncompressed.");
        }
        return true;
      }
    }
  }
  return INDI::CCD::ISNewSwitch(dev, name, states, names, n);
}

// ---- Exposures ----

bool ZanCcd::StartExposure(float duration) {
  if (!session_) return false;
  if (exposure_) {
    if (!exposure_->aborting()) {
      LOG_WARN("An exposure is in progress: abort it before starting another.");
      return false;
    }
    exposure_->take();  // an abort just asked for: over within a moment
    exposure_.reset();
  }
  zansdk::ExposureRequest request;
  try {
    request.msec = zansdk::exposure_ms(duration);
  } catch (const std::invalid_argument& refused) {
    LOGF_ERROR("Exposure refused: %s.", refused.what());
    return false;
  }
  std::optional<zansdk::FramePlan> planned =
      plan(PrimaryCCD.getSubX(), PrimaryCCD.getSubY(), PrimaryCCD.getSubW(), PrimaryCCD.getSubH(),
           PrimaryCCD.getBinX(), PrimaryCCD.getBinY());
  if (!planned) return false;
  request.window = planned->window;
  request.type = frame_type(PrimaryCCD.getFrameType());
  request.gated = session_->has_gated_exposure() && GatedS[0].s == ISS_ON;
  if (request.type == zansdk::FrameType::bias && request.msec != 0) {
    // INDI asks for bias frames with the shortest exposure it allows.
    request.msec = 0;
  }
  if (!zansdk::shutter_open_for(request.type) && !session_->has_shutter()) {
    LOG_ERROR("This camera has no shutter: take a light frame with the telescope covered.");
    return false;
  }
  FrameBuffer buffer;
  {
    std::lock_guard<std::mutex> frame(ccdBufferLock);
    PrimaryCCD.setFrameBufferSize(request.window.pixel_count() * 2);
    buffer.pixels = reinterpret_cast<uint16_t*>(PrimaryCCD.getFrameBuffer());
  }
  buffer.lock = &ccdBufferLock;
  PrimaryCCD.setExposureDuration(duration);  // also the start time for DATE-OBS
  exposure_ = std::make_unique<ExposureRun>(*session_, request, buffer, wake_pipe_[1]);
  LOGF_DEBUG("Exposing %u ms, window %u,%u %ux%u, binning %ux%u, %s frame%s.", request.msec,
             request.window.x, request.window.y, request.window.width, request.window.height,
             request.window.xbin, request.window.ybin, zansdk::frame_type_token(request.type),
             request.gated ? ", gated" : "");
  if (timer_id_ != -1) RemoveTimer(timer_id_);
  timer_id_ = -1;
  schedule_timer();
  return true;
}

bool ZanCcd::AbortExposure() {
  if (exposure_) exposure_->abort();
  return true;
}

void ZanCcd::on_wake(int fd, void* self) {
  char bytes[64];
  while (read(fd, bytes, sizeof bytes) > 0) {
  }
  auto* device = static_cast<ZanCcd*>(self);
  if (device->exposure_ && device->exposure_->finished()) device->finish_exposure();
}

void ZanCcd::finish_exposure() {
  ExposureOutcome outcome = exposure_->take();
  exposure_.reset();
  switch (outcome.state) {
    case ExposureOutcome::State::aborted:
      LOG_INFO("Exposure aborted; the camera was cleared.");
      if (cooler_change_pending_) apply_cooler();
      return;
    case ExposureOutcome::State::failed:
      if (outcome.code == ZAN_ERROR_NO_DEVICE && !outcome.started && reopen()) {
        // Unplugged and plugged in again while idle, before a poll saw it:
        // the same camera is back, and takes the exposure.
        LOG_INFO("The camera was plugged in again; it takes the exposure now.");
        if (StartExposure(PrimaryCCD.getExposureDuration())) return;
      }
      PrimaryCCD.setExposureFailed();
      camera_failed(outcome.code, outcome.message,
                    outcome.started ? "during the exposure" : "before the exposure began");
      if (session_ && cooler_change_pending_) apply_cooler();
      return;
    case ExposureOutcome::State::complete:
      break;
  }
  {
    std::lock_guard<std::mutex> lock(header_mutex_);
    header_ = *outcome.facts;
  }
  if (outcome.facts->ccd_temp_c) {
    TemperatureN[0].value = *outcome.facts->ccd_temp_c;
    IDSetNumber(&TemperatureNP, nullptr);
  }
  LOGF_DEBUG("Read %u x %u pixels.", outcome.facts->window.binned_width(),
             outcome.facts->window.binned_height());
  if (cooler_change_pending_) apply_cooler();
  ExposureComplete(&PrimaryCCD);
}

// libindi 1.9.9 sends a frame from a thread of its own (ExposureComplete ->
// ExposureCompletePrivate -> uploadFile -> IDSetBLOB). Before each frame
// IDSetBLOB waits for indiserver's ping reply to the frame before, and a
// thread other than the event loop waits by select() and read() on the
// driver's input itself, while the event loop reads the same input: when
// the event loop takes the reply, the sending thread sleeps in read() until
// some other byte arrives, and when both read at once they share one XML
// parser and the unlocked lists of deferred messages and immediate work.
// So the event loop does not come back to its select() until the sending
// thread has ended: the input has one reader at a time. Whatever arrives
// meanwhile is queued by the sending thread and handled by the event loop
// afterwards.
bool ZanCcd::ExposureComplete(INDI::CCDChip* chip) {
  {
    std::lock_guard<std::mutex> lock(sending_mutex_);
    sending_ = true;
  }
  try {
    INDI::CCD::ExposureComplete(chip);
  } catch (...) {
    sending_thread_ended();  // no thread
    throw;
  }
  std::unique_lock<std::mutex> lock(sending_mutex_);
  sending_done_.wait(lock, [this] { return !sending_; });
  return true;
}

bool ZanCcd::processFastExposure(INDI::CCDChip* chip) {
  if (std::this_thread::get_id() != event_loop_) {
    thread_local SendingThreadEnd end;
    end.device = this;
  }
  // With fast exposure on, this starts the next exposure (StartExposure on
  // this thread, while the event loop waits for it).
  return INDI::CCD::processFastExposure(chip);
}

void ZanCcd::sending_thread_ended() {
  std::lock_guard<std::mutex> lock(sending_mutex_);
  sending_ = false;
  sending_done_.notify_all();
}

// ---- Cooling ----

int ZanCcd::SetTemperature(double temperature) {
  if (!std::isfinite(temperature)) return -1;
  set_point_c_ = temperature;
  cooler_on_ = true;
  IUResetSwitch(&CoolerSP);
  CoolerS[0].s = ISS_ON;
  apply_cooler();
  if (!isConnected()) return -1;
  return std::fabs(TemperatureN[0].value - temperature) < 0.1 ? 1 : 0;
}

void ZanCcd::apply_cooler() {
  if (!session_) return;
  if (!camera_idle()) {
    // A cooler command answers; once the exposure has ended its answer
    // would be taken from the pixels. It goes out after the readout.
    cooler_change_pending_ = true;
    CoolerSP.s = IPS_BUSY;
    IDSetSwitch(&CoolerSP, "The cooler changes after the exposure.");
    return;
  }
  cooler_change_pending_ = false;
  try {
    if (cooler_on_)
      (void)session_->set_cooler(set_point_c_);
    else
      (void)session_->cooler_off();
  } catch (const std::invalid_argument& refused) {
    CoolerSP.s = IPS_ALERT;
    IDSetSwitch(&CoolerSP, "%s", refused.what());
    return;
  } catch (const zansdk::Error& failure) {
    CoolerSP.s = IPS_ALERT;
    IDSetSwitch(&CoolerSP, nullptr);
    camera_failed(failure.code(), failure.what(), "while setting the cooler");
    return;
  }
  CoolerSP.s = IPS_OK;
  IDSetSwitch(&CoolerSP, nullptr);
}

// While idle, the camera is asked something every polling period: a
// camera unplugged or gone silent is found then, not at the next exposure.
void ZanCcd::poll_camera() {
  next_poll_ = std::chrono::steady_clock::now() +
               std::chrono::milliseconds(std::max<uint32_t>(getCurrentPollingPeriod(), 100));
  if (!session_) return;
  double celsius = 0;
  try {
    if (session_->has_cooler()) {
      celsius = session_->temperature();
    } else {
      auto io = session_->io_lock();
      (void)session_->camera().identity();
    }
  } catch (const zansdk::Error& failure) {
    if (failure.unplugged() && reopen()) {
      LOG_INFO("The camera was unplugged and plugged in again; connected to it again.");
      return;
    }
    if (HasCooler()) {
      TemperatureNP.s = IPS_ALERT;
      IDSetNumber(&TemperatureNP, nullptr);
    }
    camera_failed(failure.code(), failure.words(), "while idle");
    return;
  }
  if (!session_->has_cooler()) return;
  const bool changed = std::fabs(celsius - TemperatureN[0].value) >= 0.01;
  TemperatureN[0].value = celsius;
  const IPState before = TemperatureNP.s;
  // The base class steps a ramp on and sets the state once there.
  if (before == IPS_BUSY) checkTemperatureTarget();
  if (changed || TemperatureNP.s != before) IDSetNumber(&TemperatureNP, nullptr);
}

// ---- Timer ----

void ZanCcd::schedule_timer() {
  if (timer_id_ != -1) return;
  timer_id_ =
      SetTimer(exposing() ? kProgressTickMs : std::max<uint32_t>(getCurrentPollingPeriod(), 100));
}

void ZanCcd::TimerHit() {
  timer_id_ = -1;
  if (!isConnected() || !session_) return;
  if (exposure_ && !exposure_->aborting() && !exposure_->finished())
    PrimaryCCD.setExposureLeft(exposure_->seconds_left());
  if (camera_idle()) {
    if (cooler_change_pending_) apply_cooler();
    if (session_ && std::chrono::steady_clock::now() >= next_poll_) poll_camera();
  }
  if (session_) schedule_timer();
}

// ---- FITS ----

void ZanCcd::addFITSKeywords(INDI::CCDChip* chip) {
  INDI::CCD::addFITSKeywords(chip);
  fitsfile* fits = *chip->fitsFilePointer();
  int status = 0;
  {
    std::lock_guard<std::mutex> lock(header_mutex_);
    for (const zansdk::Card& card : zansdk::frame_cards(header_)) update_card(fits, card, &status);
  }
  if (status != 0) {
    char text[FLEN_STATUS];
    fits_get_errstatus(status, text);
    LOGF_ERROR("FITS header: %s", text);
  }
}

bool ZanCcd::saveConfigItems(FILE* fp) {
  INDI::CCD::saveConfigItems(fp);
  if (session_ && session_->has_gated_exposure()) IUSaveConfigSwitch(fp, &GatedSP);
  return true;
}

}  // namespace zan_indi
