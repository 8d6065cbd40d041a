// SPDX-License-Identifier: MIT
// One camera as an Alpaca Camera device: what Alpaca adds to a camera
// session (the shared connection, the subframe in binned pixels, the camera
// state and the image of the last exposure), on zansdk::Session, which holds
// every rule of the session itself.
//
// Every client sees the same device: an exposure one client starts is the
// one the others see. The camera is opened when a client connects and
// released when one disconnects, so other programs can use it meanwhile.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "alpaca_protocol.hpp"
#include "image_bodies.hpp"
#include "zansdk_session.hpp"

namespace zanalpaca {

// What a camera is, as read when it was found: enough to describe it while
// no client is connected.
struct CameraIdentity {
  std::string serial;    // "" when the camera has no EEPROM identity block
  std::string selector;  // how Session::open finds it again: the serial, or an index
  uint16_t model = 0;
  std::string firmware;
  uint16_t build = 0;
  zansdk::Params params{};
  double pixel_width_um = 0;
  double pixel_height_um = 0;
  bool has_cooler = false;
  bool has_shutter = false;
  bool has_gated = false;

  static CameraIdentity of(const zansdk::Session& session, std::string selector);
};

// Opens sessions; one at a time for the whole server, since opening lists
// (and briefly opens) every attached camera.
using SessionOpener = std::function<std::unique_ptr<zansdk::Session>(const std::string& selector)>;

// CameraState.
enum class CameraState {
  idle = 0,
  waiting = 1,
  exposing = 2,
  reading = 3,
  download = 4,
  error = 5
};

class CameraDevice {
 public:
  CameraDevice(int number, CameraIdentity identity, std::string unique_id, SessionOpener opener);
  ~CameraDevice();
  CameraDevice(const CameraDevice&) = delete;
  CameraDevice& operator=(const CameraDevice&) = delete;

  int number() const noexcept { return number_; }
  const std::string& unique_id() const noexcept { return unique_id_; }
  CameraIdentity identity() const;
  std::string name() const;
  std::string description() const;

  // Answers /api/v1/camera/N/MEMBER. Throws BadRequest for a member that
  // does not exist or a verb it does not take.
  HttpResponse answer(const std::string& member, const HttpRequest& request);

  // The camera is attached (a scan found it, or it is in use).
  bool present() const;
  // A scan found the camera again, with what it now reads.
  void found(const CameraIdentity& identity);
  // The camera left the bus: a connected session ends with an error.
  void gone();
  // A client connected it (its session may have ended since).
  bool connected() const;
  // Its session is open: the camera is there, held by this server.
  bool holds_camera() const;
  // Ends an exposure and the session, as a client's disconnect does.
  void release() { disconnect(); }
  // Asks the camera something harmless when idle, so that an unplug that
  // happened while no exposure ran is noticed.
  void probe();

  // For the setup page: what the device does now, in words.
  std::string state_text() const;

  // The member table's rows call these (camera_members.cpp).
  struct Members;

 private:
  using Session = zansdk::Session;

  // The session of a connected device, or an AlpacaError saying why there
  // is none.
  std::shared_ptr<Session> session() const;
  // A camera call failed: its error as the client gets it; an unplug also
  // ends the session.
  [[noreturn]] void fail(const std::exception& error);
  void need_connection() const;

  void connect();
  void disconnect();
  void start_exposure(double seconds, bool light);
  void abort_exposure();
  // Runs on the exposure thread: waits for the exposure and reads it.
  void read_exposure(std::shared_ptr<Session> session, std::shared_ptr<Frame> frame);
  void join_exposure();
  // The cooler's temperature and state.
  zansdk::CoolerState cooler();
  std::optional<zansdk::CoolerState> cached_cooler() const;
  void set_cooler_on(bool on);
  void set_set_point(double celsius);
  int percent_completed() const;
  HttpResponse image(const HttpRequest& request, const Transaction& transaction);

  const int number_;
  const std::string unique_id_;
  const SessionOpener opener_;

  // Connecting, disconnecting, starting and aborting, one at a time.
  std::mutex operation_;

  mutable std::mutex mutex_;  // guards what follows; never held across a camera call
  CameraIdentity identity_;
  bool present_ = true;
  bool connected_ = false;  // a client connected it (the session may have ended since)
  std::shared_ptr<Session> session_;
  std::string lost_;  // why a connected device has no session
  int bin_x_ = 1, bin_y_ = 1;
  int start_x_ = 0, start_y_ = 0;
  int num_x_ = 0, num_y_ = 0;
  int readout_mode_ = 0;
  std::optional<double> set_point_;  // SetCCDTemperature, also while the cooler is off
  // The cooler as last read: what a client gets while an exposure's pixels
  // are due and the camera cannot be asked.
  std::optional<double> last_temperature_;
  std::optional<bool> last_cooler_on_;
  CameraState state_ = CameraState::idle;
  std::string error_;  // why state_ is error
  std::shared_ptr<const Frame> image_;
  std::shared_ptr<Frame> spare_;  // the buffer of an image nobody needs any more
  std::optional<zansdk::FrameFacts> last_facts_;
  double exposure_host_seconds_ = 0;  // of the exposure running, on the host's clock
  size_t pixels_done_ = 0, pixels_total_ = 0;
  bool abort_ = false;
  std::thread exposure_;
};

}  // namespace zanalpaca
