// SPDX-License-Identifier: MIT
#include "zan_ccd.hpp"

#include <fitsio.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace zan_indi {
namespace {

constexpr uint32_t kExposureTickMs = 100;
constexpr int kMaxBinning = 16;
// How long a frame may take to reach indiserver before the next may go.
constexpr auto kFrameSendLimit = std::chrono::seconds(30);

const char* frame_type_keyword(INDI::CCDChip::CCD_FRAME type) {
  switch (type) {
    case INDI::CCDChip::DARK_FRAME:
      return "Dark Frame";
    case INDI::CCDChip::BIAS_FRAME:
      return "Bias Frame";
    case INDI::CCDChip::FLAT_FRAME:
      return "Flat Frame";
    default:
      return "Light Frame";
  }
}

}  // namespace

std::vector<const ZanCcd*> ZanCcd::devices_;

// INDI 1.9's base class sends a frame from a thread of its own, which then
// waits on the driver's input for indiserver's ping reply. Two such threads
// at once can take each other's reply and wait for ever, so the devices of
// one driver process hand over one frame at a time.
bool ZanCcd::any_sending_frame() {
  return std::any_of(devices_.begin(), devices_.end(),
                     [](const ZanCcd* device) { return device->sending_frame(); });
}

bool ZanCcd::sending_frame() const {
  return frame_in_flight_ &&
         std::chrono::steady_clock::now() - frame_handed_over_at_ < kFrameSendLimit;
}

// On the base class's sending thread, once the frame is out.
void ZanCcd::UploadComplete(INDI::CCDChip*) { frame_in_flight_ = false; }

ZanCcd::ZanCcd(CameraRegistry& registry, std::string name, std::string serial)
    : registry_(registry), name_(std::move(name)), serial_(std::move(serial)) {
  devices_.push_back(this);
  setDeviceName(name_.c_str());
  setVersion(ZANSDK_VERSION_MAJOR, ZANSDK_VERSION_MINOR);
}

ZanCcd::~ZanCcd() {
  devices_.erase(std::remove(devices_.begin(), devices_.end(), this), devices_.end());
  exposure_.reset();
  if (slot_) registry_.release(slot_);
}

const char* ZanCcd::getDefaultName() { return name_.c_str(); }

bool ZanCcd::initProperties() {
  INDI::CCD::initProperties();
  // What the camera model offers; Connect narrows it to what this camera has.
  SetCCDCapability(CCD_CAN_ABORT | CCD_CAN_BIN | CCD_CAN_SUBFRAME | CCD_HAS_COOLER |
                   CCD_HAS_SHUTTER);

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
  PrimaryCCD.setMinMaxStep("CCD_BINNING", "HOR_BIN", 1, kMaxBinning, 1, false);
  PrimaryCCD.setMinMaxStep("CCD_BINNING", "VER_BIN", 1, kMaxBinning, 1, false);

  addDebugControl();
  addConfigurationControl();
  addPollPeriodControl();
  setDriverInterface(getDriverInterface());
  return true;
}

bool ZanCcd::updateProperties() {
  INDI::CCD::updateProperties();
  if (isConnected()) {
    defineProperty(&CameraTP);
    if (HasCooler()) defineProperty(&CoolerSP);
    if (params_.extra_caps & ZAN_CAP_GATED_EXPOSURE) {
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

bool ZanCcd::Connect() {
  // A camera unplugged since it was last used is found gone on the first
  // command; the second try looks for it afresh.
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      slot_ = registry_.acquire(this, serial_);
    } catch (const zansdk::Error& failure) {
      LOGF_ERROR("No camera to connect to: %s.", failure.words().c_str());
      return false;
    }
    try {
      std::lock_guard<std::mutex> io(slot_->io);
      const zansdk::Camera& camera = slot_->camera;
      camera.set_time_limit(kCommandTimeoutMs);
      set_point_sent_ = false;
      clear_and_drain(camera);
      params_ = camera.params();
      const zansdk::Identity identity = camera.identity();
      camera_serial_ = read_serial_number(camera, params_);
      clock_rate_ = camera.measure_clock_rate();
      if (params_.extra_caps & ZAN_CAP_COOLER) {
        cooler_ = camera.cooler();
        cooler_on_ = cooler_->on;
      }
      instrument_ = "Zan CCD model " + std::to_string(identity.model);
      IUSaveText(&CameraT[0], std::to_string(identity.model).c_str());
      IUSaveText(&CameraT[1], zansdk::firmware_text(identity.firmware_version).c_str());
      IUSaveText(&CameraT[2], std::to_string(identity.build_number).c_str());
      IUSaveText(&CameraT[3], camera_serial_.c_str());
      break;
    } catch (const zansdk::Error& failure) {
      if (failure.unplugged() && attempt == 0) {
        registry_.drop(slot_);
        slot_.reset();
        continue;
      }
      LOGF_ERROR("Cannot connect: %s.", failure.what());
      if (failure.unplugged() || failure.timed_out())
        registry_.drop(slot_);
      else
        registry_.release(slot_);
      slot_.reset();
      return false;
    }
  }
  if (!slot_) return false;

  uint32_t caps = CCD_CAN_ABORT | CCD_CAN_BIN | CCD_CAN_SUBFRAME;
  if (params_.extra_caps & ZAN_CAP_COOLER) caps |= CCD_HAS_COOLER;
  if (params_.extra_caps & ZAN_CAP_SHUTTER) caps |= CCD_HAS_SHUTTER;
  SetCCDCapability(caps);
  SetCCDParams(params_.width, params_.height, 16, params_.pix_width, params_.pix_height);
  PrimaryCCD.setFrameBufferSize(uint32_t{params_.width} * params_.height * 2);
  if (cooler_) {
    TemperatureN[0].value = cooler_->celsius;
    IUResetSwitch(&CoolerSP);
    CoolerS[cooler_on_ ? 0 : 1].s = ISS_ON;
    CoolerSP.s = IPS_OK;
  }
  LOGF_INFO("Connected to %s%s%s: %u x %u pixels of %.2f x %.2f um%s.", instrument_.c_str(),
            camera_serial_.empty() ? "" : ", serial number ", camera_serial_.c_str(), params_.width,
            params_.height, params_.pix_width, params_.pix_height,
            clock_rate_ > 2.0 ? " (a camera clock running fast)" : "");
  next_poll_ = std::chrono::steady_clock::now();
  schedule_timer();
  return true;
}

bool ZanCcd::Disconnect() {
  let_go(false);
  return true;
}

void ZanCcd::let_go(bool gone) {
  if (exposure_) {
    exposure_->abort();
    exposure_->take();
    exposure_.reset();
    if (gone) PrimaryCCD.setExposureFailed();
  }
  if (timer_id_ != -1) {
    RemoveTimer(timer_id_);
    timer_id_ = -1;
  }
  if (slot_ && gone)
    registry_.drop(slot_);
  else if (slot_)
    registry_.release(slot_);
  slot_.reset();
}

void ZanCcd::lose_camera(const std::string& message) {
  let_go(true);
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

// ---- Exposures ----

bool ZanCcd::camera_idle() const { return slot_ && !exposure_ && !slot_->readout_pending; }

bool ZanCcd::ISNewNumber(const char* dev, const char* name, double values[], char* names[], int n) {
  if (dev != nullptr && std::strcmp(dev, getDeviceName()) == 0 &&
      std::strcmp(name, "CCD_EXPOSURE") == 0 && exposure_ && !exposure_->aborting()) {
    // The base class would abort the running exposure for the new one.
    LOG_WARN("An exposure is in progress: abort it before starting another.");
    PrimaryCCD.setExposureLeft(exposure_->seconds_left());
    return true;
  }
  return INDI::CCD::ISNewNumber(dev, name, values, names, n);
}

bool ZanCcd::StartExposure(float duration) {
  if (!slot_) return false;
  if (exposure_) {
    if (!exposure_->aborting()) {
      LOG_WARN("An exposure is in progress: abort it before starting another.");
      return false;
    }
    exposure_->take();  // an abort just asked for: over within a moment
    exposure_.reset();
  }
  const INDI::CCDChip::CCD_FRAME type = PrimaryCCD.getFrameType();
  ExposureSettings settings;
  const int xbin = PrimaryCCD.getBinX(), ybin = PrimaryCCD.getBinY();
  // The camera reads whole bins: a frame that does not divide by the
  // binning loses its last partial bin.
  settings.window = zansdk::Window{static_cast<uint16_t>(PrimaryCCD.getSubX()),
                                   static_cast<uint16_t>(PrimaryCCD.getSubY()),
                                   static_cast<uint16_t>(PrimaryCCD.getSubW() / xbin * xbin),
                                   static_cast<uint16_t>(PrimaryCCD.getSubH() / ybin * ybin),
                                   static_cast<uint16_t>(xbin),
                                   static_cast<uint16_t>(ybin)};
  if (settings.window.pixel_count() == 0) {
    LOG_ERROR("The frame is smaller than one bin.");
    return false;
  }
  settings.msec = static_cast<uint32_t>(std::lround(std::max(0.0f, duration) * 1000.0));
  settings.gated = (params_.extra_caps & ZAN_CAP_GATED_EXPOSURE) && GatedS[0].s == ISS_ON;
  settings.shutter_open = type == INDI::CCDChip::LIGHT_FRAME || type == INDI::CCDChip::FLAT_FRAME;
  settings.has_shutter = params_.extra_caps & ZAN_CAP_SHUTTER;
  settings.has_cooler = params_.extra_caps & ZAN_CAP_COOLER;
  settings.clock_rate = clock_rate_;
  if (!settings.shutter_open && !settings.has_shutter)
    LOG_WARN("This camera has no shutter: cover the telescope for a dark or bias frame.");

  PrimaryCCD.setFrameBufferSize(settings.window.pixel_count() * 2);
  PrimaryCCD.setExposureDuration(duration);  // also the start time for DATE-OBS
  running_ = FrameFacts{settings, type, std::nullopt,
                        set_point_sent_ ? std::optional<double>(set_point_c_) : std::nullopt};
  exposure_ = std::make_unique<ExposureRun>(slot_, settings);
  LOGF_DEBUG("Exposing %u ms, window %u,%u %ux%u, binning %ux%u, shutter %s%s.", settings.msec,
             settings.window.x, settings.window.y, settings.window.width, settings.window.height,
             settings.window.xbin, settings.window.ybin, settings.shutter_open ? "open" : "closed",
             settings.gated ? ", gated" : "");
  if (timer_id_ != -1) RemoveTimer(timer_id_);
  timer_id_ = -1;
  schedule_timer();
  return true;
}

bool ZanCcd::AbortExposure() {
  if (exposure_) exposure_->abort();
  return true;
}

void ZanCcd::finish_exposure() {
  ExposureOutcome outcome = exposure_->take();
  exposure_.reset();
  switch (outcome.state) {
    case ExposureOutcome::State::aborted:
      LOG_INFO("Exposure aborted; the camera was cleared.");
      return;
    case ExposureOutcome::State::failed:
      PrimaryCCD.setExposureFailed();
      camera_failed(outcome.code, outcome.message, "during the exposure");
      return;
    case ExposureOutcome::State::complete:
      break;
  }
  running_.cooler_at_start = outcome.cooler_at_start;
  {
    std::lock_guard<std::mutex> lock(header_mutex_);
    header_ = running_;
  }
  if (running_.cooler_at_start) {
    TemperatureN[0].value = running_.cooler_at_start->celsius;
    IDSetNumber(&TemperatureNP, nullptr);
  }
  {
    std::unique_lock<std::mutex> guard(ccdBufferLock);
    const size_t bytes = outcome.image.pixels.size() * 2;
    PrimaryCCD.setFrameBufferSize(static_cast<uint32_t>(bytes));
    std::memcpy(PrimaryCCD.getFrameBuffer(), outcome.image.pixels.data(), bytes);
  }
  LOGF_DEBUG("Read %u x %u pixels.", outcome.image.width, outcome.image.height);
  frame_handed_over_at_ = std::chrono::steady_clock::now();
  frame_in_flight_ = true;
  ExposureComplete(&PrimaryCCD);
}

bool ZanCcd::UpdateCCDFrame(int x, int y, int w, int h) {
  if (exposing()) {
    LOG_WARN("The frame cannot change during an exposure.");
    return false;
  }
  // Clipped to the sensor; the binning trims it when the exposure starts.
  x = std::clamp(x, 0, params_.width - 1);
  y = std::clamp(y, 0, params_.height - 1);
  w = std::clamp(w, 1, params_.width - x);
  h = std::clamp(h, 1, params_.height - y);
  PrimaryCCD.setFrame(x, y, w, h);
  return true;
}

bool ZanCcd::UpdateCCDBin(int hor, int ver) {
  if (exposing()) {
    LOG_WARN("The binning cannot change during an exposure.");
    return false;
  }
  if (hor < 1 || ver < 1 || hor > kMaxBinning || ver > kMaxBinning) {
    LOGF_ERROR("Binning %dx%d is outside 1 to %d.", hor, ver, kMaxBinning);
    return false;
  }
  PrimaryCCD.setBin(hor, ver);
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

// ---- Cooling ----

int ZanCcd::SetTemperature(double temperature) {
  set_point_c_ = temperature;
  cooler_on_ = true;
  IUResetSwitch(&CoolerSP);
  CoolerS[0].s = ISS_ON;
  apply_cooler();
  if (!isConnected()) return -1;
  return std::fabs(TemperatureN[0].value - temperature) < 0.1 ? 1 : 0;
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
  }
  return INDI::CCD::ISNewSwitch(dev, name, states, names, n);
}

void ZanCcd::apply_cooler() {
  if (!slot_) return;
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
    std::lock_guard<std::mutex> io(slot_->io);
    cooler_ = cooler_on_ ? slot_->camera.set_cooler(set_point_c_) : slot_->camera.cooler_off();
    set_point_sent_ = true;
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

void ZanCcd::poll_temperature() {
  next_poll_ = std::chrono::steady_clock::now() +
               std::chrono::milliseconds(std::max<uint32_t>(getCurrentPollingPeriod(), 100));
  if (!HasCooler() || !slot_) return;
  try {
    std::lock_guard<std::mutex> io(slot_->io);
    cooler_ = slot_->camera.cooler();
  } catch (const zansdk::Error& failure) {
    TemperatureNP.s = IPS_ALERT;
    IDSetNumber(&TemperatureNP, nullptr);
    camera_failed(failure.code(), failure.what(), "while reading the temperature");
    return;
  }
  const double celsius = cooler_->celsius;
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
      SetTimer(exposing() ? kExposureTickMs : std::max<uint32_t>(getCurrentPollingPeriod(), 100));
}

void ZanCcd::TimerHit() {
  timer_id_ = -1;
  if (!isConnected() || !slot_) return;
  if (exposure_) {
    if (exposure_->finished() && !any_sending_frame()) {
      finish_exposure();
    } else if (!exposure_->aborting()) {
      PrimaryCCD.setExposureLeft(exposure_->seconds_left());
    }
  }
  if (!slot_) return;  // lost on the way
  if (camera_idle()) {
    if (cooler_change_pending_) apply_cooler();
    if (slot_ && std::chrono::steady_clock::now() >= next_poll_) poll_temperature();
  }
  if (slot_) schedule_timer();
}

// ---- FITS ----

void ZanCcd::addFITSKeywords(INDI::CCDChip* chip) {
  INDI::CCD::addFITSKeywords(chip);
  fitsfile* fits = *chip->fitsFilePointer();
  int status = 0;
  std::lock_guard<std::mutex> lock(header_mutex_);
  const FrameFacts& frame = header_;
  if (frame.cooler_at_start) {
    fits_update_key_dbl(fits, "CCD-TEMP",
                        frame.cooler_at_start->celsius, 4,
                        "[C] sensor temperature at the start", &status);
    if (frame.cooler_at_start->on && frame.set_point)
      fits_update_key_dbl(fits, "SET-TEMP", *frame.set_point, 4, "[C] cooler set point", &status);
  }
  fits_update_key_str(fits, "IMAGETYP", frame_type_keyword(frame.type), "frame type", &status);
  fits_update_key_lng(fits, "XBINNING", frame.settings.window.xbin, "binning factor in width",
                      &status);
  fits_update_key_lng(fits, "YBINNING", frame.settings.window.ybin, "binning factor in height",
                      &status);
  fits_update_key_lng(fits, "XORGSUBF", frame.settings.window.x, "window origin x, unbinned pixels",
                      &status);
  fits_update_key_lng(fits, "YORGSUBF", frame.settings.window.y, "window origin y, unbinned pixels",
                      &status);
  fits_update_key_str(fits, "INSTRUME", instrument_.c_str(), "camera", &status);
  if (!camera_serial_.empty())
    fits_update_key_str(fits, "SERIALNO", camera_serial_.c_str(), "camera serial number", &status);
  if (params_.extra_caps & ZAN_CAP_GATED_EXPOSURE) {
    int gated = frame.settings.gated ? 1 : 0;
    fits_update_key_log(fits, "GATED", gated, "gated exposure", &status);
  }
  if (status != 0) {
    char text[FLEN_STATUS];
    fits_get_errstatus(status, text);
    LOGF_ERROR("FITS header: %s", text);
  }
}

bool ZanCcd::saveConfigItems(FILE* fp) {
  INDI::CCD::saveConfigItems(fp);
  if (params_.extra_caps & ZAN_CAP_GATED_EXPOSURE) IUSaveConfigSwitch(fp, &GatedSP);
  return true;
}

}  // namespace zan_indi
