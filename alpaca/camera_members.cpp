// SPDX-License-Identifier: MIT
// The Camera device's members: one row each, with the verbs it takes, what
// GET and PUT do, and for a member this camera has not, why (answered with
// 0x400 whatever the connection).
#include <algorithm>
#include <chrono>
#include <cstring>

#include "camera_device.hpp"
#include "zansdk_config.h"

namespace zanalpaca {

// Turns a request for a member into a call on the device and its outcome into an Alpaca answer.
// answer() looks the name up in kRows, refuses unknown names and wrong verbs with BadRequest, then
// runs the row's function. An AlpacaError thrown from there on becomes an answer with its number
// and text, under the same transaction ids. The functions are nested in the device's class and so
// reach its private fields, which they read and write under mutex_.
struct CameraDevice::Members {
  using Get = Json (*)(CameraDevice&);
  // Returns the Value, or null for a method without one.
  using Put = Json (*)(CameraDevice&, const Parameters&);

  // The rows of kRows are filled by position, so a field added or moved here has to be changed in
  // each of them.
  struct Row {
    // Compared exactly with the member name passed to answer(), so the rows spell it in lower
    // case.
    const char* name;
    // A null pointer means that the member does not take GET, and a null `put` means the same for
    // PUT.
    Get get;
    Put put;
    // GET answers without a connection.
    bool without_connection;
    // A member this camera has not: why (verbs as `get` and `put` say).
    const char* absent;
    // GET is answered by CameraDevice::image() in place of `get`, which is then set only to show
    // that the verb is taken.
    bool image;
  };

  static const Row kRows[];

  // Stands for the verb of a member that answers 0x400: never called.
  static Json absent_get(CameraDevice&) { return nullptr; }
  // The row needs a pointer that is not null: otherwise the verb check would throw BadRequest
  // before `absent` was looked at.
  static Json absent_put(CameraDevice&, const Parameters&) { return nullptr; }

  // Returns a copy made under the lock, so its fields can be used afterwards without holding
  // mutex_.
  static CameraIdentity id(CameraDevice& d) { return d.identity(); }
  // Goes by the stored identity, so the camera is not asked.
  static void need_cooler(CameraDevice& d) {
    if (!id(d).has_cooler) throw AlpacaError(ascom::kNotImplemented, "this camera has no cooler");
  }
  // Reads one field under the lock and returns a copy, made before the lock is released. For
  // image_ that copy shares ownership of the frame. Callers must not hold mutex_ already, since it
  // is not recursive.
  template <typename Value>
  static Value locked(CameraDevice& d, Value CameraDevice::*member) {
    std::lock_guard<std::mutex> lock(d.mutex_);
    return d.*member;
  }
  // BinX and BinY: the binning rule's range, checked when set.
  static Json set_binning(CameraDevice& d, const Parameters& p, const char* name,
                          int CameraDevice::*field) {
    const int32_t value = p.int32(name);
    d.need_connection();
    // Both ends of the range are allowed, and a refused value leaves the old binning in place.
    if (value < 1 || value > zansdk::kMaxBinning)
      throw AlpacaError(ascom::kInvalidValue, std::string(name) + " must be from 1 to " +
                                                  std::to_string(zansdk::kMaxBinning) + ", not " +
                                                  std::to_string(value));
    std::lock_guard<std::mutex> lock(d.mutex_);
    // Only this field changes; the subframe is not rescaled. With NumX at 1024, setting BinX to 2
    // leaves NumX at 1024, which start_exposure() then turns into 2048 sensor pixels.
    d.*field = value;
    return nullptr;
  }
  // Stores the value without a range check. Start, size and binning depend on each other and
  // arrive one at a time, so they are judged together when start_exposure() plans the window.
  static Json set_int(CameraDevice& d, const Parameters& p, const char* name,
                      int CameraDevice::*field) {
    const int32_t value = p.int32(name);
    d.need_connection();
    std::lock_guard<std::mutex> lock(d.mutex_);
    d.*field = value;
    return nullptr;
  }
  // A mode's position in this list is its ReadoutMode number. start_exposure() relies on "Gated"
  // being number 1, so a new mode must not be put before it.
  static Json readout_modes(CameraDevice& d) {
    Json modes = Json::array({"Normal"});
    if (id(d).has_gated) modes.push_back("Gated");
    return modes;
  }
  // The facts change when a frame has been read completely and are cleared by connect(), so an
  // aborted exposure leaves those of the one before it.
  static Json last_facts(CameraDevice& d, bool start) {
    std::lock_guard<std::mutex> lock(d.mutex_);
    if (!d.last_facts_)
      throw AlpacaError(ascom::kValueNotSet, "no exposure has been taken since connecting");
    if (start) return d.last_facts_->date_obs;
    // Dividing by 1000.0 keeps the fraction: 1500 ms gives 1.5 s.
    return d.last_facts_->msec / 1000.0;
  }
  static Json set_point(CameraDevice& d) {
    need_cooler(d);
    std::optional<double> target;
    {
      // The block ends before d.session() is called below, because that locks mutex_ again.
      std::lock_guard<std::mutex> lock(d.mutex_);
      target = d.set_point_;
    }
    // With nothing set through this device, the session is asked for its own set point.
    if (!target) target = d.session()->set_point();
    if (!target) throw AlpacaError(ascom::kValueNotSet, "no set point yet: set SetCCDTemperature");
    return *target;
  }
  // Each value is read under its own lock, so the list is not one snapshot: the state can change
  // between two entries.
  static Json device_state(CameraDevice& d) {
    Json state = Json::array();
    const auto add = [&](const char* name, Json value) {
      state.push_back(Json{{"Name", name}, {"Value", std::move(value)}});
    };
    add("CameraState", static_cast<int>(locked(d, &CameraDevice::state_)));
    if (id(d).has_cooler) {
      try {
        // During an exposure this can be the last stored reading, as cooler() then avoids asking
        // the camera.
        add("CCDTemperature", d.cooler().celsius);
      } catch (const AlpacaError&) {
        // Left out, as the standard asks of a value that cannot be read.
      }
    }
    add("ImageReady", locked(d, &CameraDevice::image_) != nullptr);
    try {
      // With no exposure running or complete this throws, and the entry is left out while the rest
      // of the list is still answered.
      add("PercentCompleted", d.percent_completed());
    } catch (const AlpacaError&) {
    }
    add("TimeStamp", zansdk::utc_iso(std::chrono::system_clock::now()));
    return state;
  }
  // Shared by Connect, Disconnect and the PUT of Connected, so the older and the newer way to
  // connect behave alike.
  static Json connect(CameraDevice& d, bool on) {
    if (on)
      d.connect();
    else
      d.disconnect();
    return nullptr;
  }
};

using M = CameraDevice::Members;
using D = CameraDevice;
using P = Parameters;

// The members in the standard's order: the ones every device has, then the
// camera's.
const M::Row M::kRows[] = {
    {"action", nullptr,
     [](D& d, const P& p) -> Json {
       const std::string action = p.text("Action");
       (void)p.text("Parameters");
       // answer() checks the connection for GET alone, so a PUT function that needs one has to
       // check it itself.
       d.need_connection();
       throw AlpacaError(ascom::kActionNotImplemented,
                         "no action '" + action + "': this device supports none");
     },
     false, nullptr, false},
    {"commandblind", nullptr, absent_put, false, "the camera takes no raw commands", false},
    {"commandbool", nullptr, absent_put, false, "the camera takes no raw commands", false},
    {"commandstring", nullptr, absent_put, false, "the camera takes no raw commands", false},
    {"connect", nullptr, [](D& d, const P&) { return connect(d, true); }, true, nullptr, false},
    {"connected", [](D& d) -> Json { return locked(d, &D::connected_); },
     [](D& d, const P& p) { return connect(d, p.boolean("Connected")); }, true, nullptr, false},
    // Connecting finishes before Connect answers.
    {"connecting", [](D&) -> Json { return false; }, nullptr, true, nullptr, false},
    {"description", [](D& d) -> Json { return d.description(); }, nullptr, true, nullptr, false},
    {"devicestate", device_state, nullptr, false, nullptr, false},
    {"disconnect", nullptr, [](D& d, const P&) { return connect(d, false); }, true, nullptr, false},
    {"driverinfo",
     [](D&) -> Json {
       // The version is joined to the text as adjacent string literals, so the macro must expand
       // to a literal.
       return "zanalpaca, the Alpaca server of libzansdk " ZANSDK_VERSION_STRING
              ": every attached camera as an Alpaca Camera device";
     },
     nullptr, true, nullptr, false},
    {"driverversion", [](D&) -> Json { return ZANSDK_VERSION_STRING; }, nullptr, true, nullptr,
     false},
    // ICameraV4: V3 and Connect, Disconnect, Connecting and DeviceState.
    {"interfaceversion", [](D&) -> Json { return 4; }, nullptr, true, nullptr, false},
    {"name", [](D& d) -> Json { return d.name(); }, nullptr, true, nullptr, false},
    {"supportedactions", [](D&) -> Json { return Json::array(); }, nullptr, true, nullptr, false},

    {"abortexposure", nullptr,
     [](D& d, const P&) -> Json {
       // No connection check is needed here, since abort_exposure() makes it. It returns after the
       // exposure thread has ended.
       d.abort_exposure();
       return nullptr;
     },
     false, nullptr, false},
    {"bayeroffsetx", absent_get, nullptr, false, "the sensor is monochrome: no Bayer matrix", false},
    {"bayeroffsety", absent_get, nullptr, false, "the sensor is monochrome: no Bayer matrix", false},
    {"binx", [](D& d) -> Json { return locked(d, &D::bin_x_); },
     [](D& d, const P& p) { return set_binning(d, p, "BinX", &D::bin_x_); }, false, nullptr, false},
    {"biny", [](D& d) -> Json { return locked(d, &D::bin_y_); },
     [](D& d, const P& p) { return set_binning(d, p, "BinY", &D::bin_y_); }, false, nullptr, false},
    {"camerastate", [](D& d) -> Json { return static_cast<int>(locked(d, &D::state_)); }, nullptr,
     false, nullptr, false},
    {"cameraxsize", [](D& d) -> Json { return id(d).params.width; }, nullptr, false, nullptr, false},
    {"cameraysize", [](D& d) -> Json { return id(d).params.height; }, nullptr, false, nullptr,
     false},
    {"canabortexposure", [](D&) -> Json { return true; }, nullptr, false, nullptr, false},
    {"canasymmetricbin", [](D&) -> Json { return true; }, nullptr, false, nullptr, false},
    {"canfastreadout", [](D&) -> Json { return false; }, nullptr, false, nullptr, false},
    {"cangetcoolerpower", [](D&) -> Json { return false; }, nullptr, false, nullptr, false},
    {"canpulseguide", [](D&) -> Json { return false; }, nullptr, false, nullptr, false},
    {"cansetccdtemperature", [](D& d) -> Json { return id(d).has_cooler; }, nullptr, false,
     nullptr, false},
    {"canstopexposure", [](D&) -> Json { return false; }, nullptr, false, nullptr, false},
    {"ccdtemperature",
     [](D& d) -> Json {
       // The connection was already checked by answer(), so a client that is not connected gets
       // that error before this one.
       need_cooler(d);
       return d.cooler().celsius;
     },
     nullptr, false, nullptr, false},
    {"cooleron",
     [](D& d) -> Json {
       need_cooler(d);
       return d.cooler().on;
     },
     [](D& d, const P& p) -> Json {
       // The order decides which error a client sees: first the parameter, then the connection,
       // then the missing cooler.
       const bool on = p.boolean("CoolerOn");
       d.need_connection();
       need_cooler(d);
       d.set_cooler_on(on);
       return nullptr;
     },
     false, nullptr, false},
    {"coolerpower", absent_get, nullptr, false, "the cooler does not report its power", false},
    {"electronsperadu", absent_get, nullptr, false,
     "the camera does not report its gain in electrons per ADU", false},
    {"exposuremax", [](D&) -> Json { return zansdk::kLongestExposureS; }, nullptr, false, nullptr,
     false},
    {"exposuremin", [](D&) -> Json { return 0.0; }, nullptr, false, nullptr, false},
    // The camera counts exposures in milliseconds.
    {"exposureresolution", [](D&) -> Json { return 0.001; }, nullptr, false, nullptr, false},
    {"fastreadout", absent_get, absent_put, false, "the camera has one readout speed", false},
    {"fullwellcapacity", absent_get, nullptr, false,
     "the camera does not report its full well capacity", false},
    {"gain", absent_get, absent_put, false, "the camera has no gain setting", false},
    {"gainmax", absent_get, nullptr, false, "the camera has no gain setting", false},
    {"gainmin", absent_get, nullptr, false, "the camera has no gain setting", false},
    {"gains", absent_get, nullptr, false, "the camera has no gain setting", false},
    {"hasshutter", [](D& d) -> Json { return id(d).has_shutter; }, nullptr, false, nullptr, false},
    {"heatsinktemperature", absent_get, nullptr, false,
     "the camera does not report a heat sink temperature", false},
    {"imagearray", absent_get, nullptr, false, nullptr, true},
    {"imagearrayvariant", absent_get, nullptr, false, nullptr, true},
    {"imageready", [](D& d) -> Json { return locked(d, &D::image_) != nullptr; }, nullptr, false,
     nullptr, false},
    {"ispulseguiding", absent_get, nullptr, false, "the camera has no guide port", false},
    {"lastexposureduration", [](D& d) { return last_facts(d, false); }, nullptr, false, nullptr,
     false},
    {"lastexposurestarttime", [](D& d) { return last_facts(d, true); }, nullptr, false, nullptr,
     false},
    {"maxadu",
     [](D& d) -> Json {
       const unsigned bits = id(d).params.bits_per_pixel;
       // 12 bits give 4095. A depth of 0, or of 16 and more, gives 65535, which also keeps the
       // shift within the width of the type.
       return bits >= 1 && bits < 16 ? (1u << bits) - 1 : 65535u;
     },
     nullptr, false, nullptr, false},
    {"maxbinx", [](D&) -> Json { return zansdk::kMaxBinning; }, nullptr, false, nullptr, false},
    {"maxbiny", [](D&) -> Json { return zansdk::kMaxBinning; }, nullptr, false, nullptr, false},
    {"numx", [](D& d) -> Json { return locked(d, &D::num_x_); },
     [](D& d, const P& p) { return set_int(d, p, "NumX", &D::num_x_); }, false, nullptr, false},
    {"numy", [](D& d) -> Json { return locked(d, &D::num_y_); },
     [](D& d, const P& p) { return set_int(d, p, "NumY", &D::num_y_); }, false, nullptr, false},
    {"offset", absent_get, absent_put, false, "the camera has no offset setting", false},
    {"offsetmax", absent_get, nullptr, false, "the camera has no offset setting", false},
    {"offsetmin", absent_get, nullptr, false, "the camera has no offset setting", false},
    {"offsets", absent_get, nullptr, false, "the camera has no offset setting", false},
    {"percentcompleted", [](D& d) -> Json { return d.percent_completed(); }, nullptr, false,
     nullptr, false},
    {"pixelsizex", [](D& d) -> Json { return id(d).pixel_width_um; }, nullptr, false, nullptr,
     false},
    {"pixelsizey", [](D& d) -> Json { return id(d).pixel_height_um; }, nullptr, false, nullptr,
     false},
    {"pulseguide", nullptr, absent_put, false, "the camera has no guide port", false},
    {"readoutmode", [](D& d) -> Json { return locked(d, &D::readout_mode_); },
     [](D& d, const P& p) -> Json {
       const int32_t mode = p.int32("ReadoutMode");
       d.need_connection();
       const size_t modes = readout_modes(d).size();
       // Without gated exposure the list has one entry and 0 is the only valid mode; with it, 0
       // and 1 are. The negative test comes first because the cast would turn -1 into a huge
       // number.
       if (mode < 0 || static_cast<size_t>(mode) >= modes)
         throw AlpacaError(ascom::kInvalidValue, "ReadoutMode must be from 0 to " +
                                                     std::to_string(modes - 1) + " (ReadoutModes)");
       std::lock_guard<std::mutex> lock(d.mutex_);
       d.readout_mode_ = mode;
       return nullptr;
     },
     false, nullptr, false},
    {"readoutmodes", readout_modes, nullptr, false, nullptr, false},
    // The parameter record does not name the sensor.
    {"sensorname", [](D&) -> Json { return ""; }, nullptr, false, nullptr, false},
    {"sensortype",
     [](D& d) -> Json {
       const unsigned matrix = id(d).params.color_matrix;
       // Code 0 is answered as monochrome. Any other code gets an error instead of a guessed
       // sensor type.
       if (matrix != 0)
         throw AlpacaError(ascom::kNotImplemented,
                           "the camera's colour matrix code " + std::to_string(matrix) +
                               " names no known sensor type");
       return 0;  // monochrome
     },
     nullptr, false, nullptr, false},
    {"setccdtemperature", set_point,
     [](D& d, const P& p) -> Json {
       const double celsius = p.number("SetCCDTemperature");
       d.need_connection();
       need_cooler(d);
       // The range is checked in set_set_point(), which also decides whether the value is sent now
       // or only stored.
       d.set_set_point(celsius);
       return nullptr;
     },
     false, nullptr, false},
    {"startexposure", nullptr,
     [](D& d, const P& p) -> Json {
       const double seconds = p.number("Duration");
       const bool light = p.boolean("Light");
       d.need_connection();
       // Returns once the exposure has started and its thread runs, not when the image is there.
       // Clients poll ImageReady or CameraState for that.
       d.start_exposure(seconds, light);
       return nullptr;
     },
     false, nullptr, false},
    {"startx", [](D& d) -> Json { return locked(d, &D::start_x_); },
     [](D& d, const P& p) { return set_int(d, p, "StartX", &D::start_x_); }, false, nullptr, false},
    {"starty", [](D& d) -> Json { return locked(d, &D::start_y_); },
     [](D& d, const P& p) { return set_int(d, p, "StartY", &D::start_y_); }, false, nullptr, false},
    {"stopexposure", nullptr, absent_put, false,
     "an exposure cannot be ended early with its pixels: use AbortExposure", false},
    {"subexposureduration", absent_get, absent_put, false, "the camera takes no sub-exposures",
     false},
};

// The checks before the try block throw BadRequest for requests that do not fit the member table.
// Inside it, an AlpacaError becomes a normal Alpaca answer that carries an error number.
HttpResponse CameraDevice::answer(const std::string& member, const HttpRequest& request) {
  const M::Row* row = nullptr;
  for (const M::Row& r : M::kRows)
    if (member == r.name) row = &r;
  if (!row) throw BadRequest("the Camera device has no member '" + member + "'");
  const bool get = request.method == "GET";
  if (!get && request.method != "PUT")
    throw BadRequest("Alpaca members take GET or PUT, not " + request.method);
  if (get && !row->get) throw BadRequest(member + " is a method or write-only: use PUT");
  if (!get && !row->put) throw BadRequest(member + " is read-only: use GET");
  // Parameters in another format could not be read, so the client is told about the format and not
  // about missing parameters.
  if (!get && !request.unreadable_body.empty())
    throw BadRequest("PUT parameters come as application/x-www-form-urlencoded, not as " +
                     request.unreadable_body);
  // GET parameters come from the query and PUT parameters from the form body; the other place is
  // not looked at.
  const Parameters parameters(get ? request.query : request.form);
  // Made after the checks above, so a request they refuse uses up no server transaction number,
  // and made before the try block because the error answers need it too.
  const Transaction transaction{parameters.client_transaction_id(), next_server_transaction_id()};
  try {
    // Comes before the connection check, so a member this camera lacks is reported as such even to
    // a client that is not connected.
    if (row->absent) throw AlpacaError(ascom::kNotImplemented, row->absent);
    if (get && !row->without_connection) need_connection();
    // Image rows must leave here: their `get` is a placeholder that would answer null.
    if (row->image) return image(request, transaction);
    if (get) {
      // The value's address is passed whatever it holds, so a GET answer has a Value. A PUT that
      // returned null passes no pointer and is answered without one.
      const Json value = row->get(*this);
      return json_answer(transaction, &value);
    }
    const Json value = row->put(*this, parameters);
    return json_answer(transaction, value.is_null() ? nullptr : &value);
  } catch (const AlpacaError& e) {
    // A client that asked for the binary image format gets the error in that format too, since it
    // would not expect JSON.
    if (row->image && wants_image_bytes(request))
      return image_bytes_error(transaction, e.number(), e.what());
    return json_answer(transaction, nullptr, e.number(), e.what());
  }
}

}  // namespace zanalpaca
