// SPDX-License-Identifier: MIT
// zansdk._core: the C++ session layer (zansdk_session.hpp) for Python.
// The module opens cameras, hands out the layer's sessions and frame facts,
// and carries the ZAN_ constants of ZanSDK.h; the package zansdk puts its
// documented names on top. It holds no camera rule of its own.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "binding.hpp"
#include "zansdk_devices.hpp"

namespace zanpy {
namespace {

// The last step of a camera failure, called by the exception translator with the interpreter lock
// held. The Python class is looked up when the failure is raised, so this extension can be loaded
// before zansdk.errors is. The function name becomes an attribute just when there is one, so an
// instance without it keeps whatever the class itself defines.
void raise_camera_failure(const CameraFailure& failure) {
  py::object type = py::module_::import("zansdk.errors").attr("Error");
  py::object error = type(failure.message, failure.code);
  if (!failure.function.empty()) error.attr("function") = failure.function;
  // This sets Python's current error and returns instead of throwing: a translator reports its
  // result that way. Python takes its own references, so both local objects may go at the end of
  // the function.
  PyErr_SetObject(type.ptr(), error.ptr());
}

// The visitor states its return type because std::visit needs the same one for each alternative of
// the variant, while py::cast would be handed a different C++ type each time.
py::object card_value(const zansdk::Card::Value& value) {
  return std::visit([](const auto& v) -> py::object { return py::cast(v); }, value);
}

// Keeps the order in which the layer lists the cards, which is the order they are written to a
// header. The result is a new list, so a caller may change it without touching the facts.
py::list cards_of(const zansdk::FrameFacts& facts) {
  py::list cards;
  for (const zansdk::Card& card : zansdk::frame_cards(facts))
    cards.append(py::make_tuple(card.keyword, card_value(card.value), card.comment));
  return cards;
}

void bind_constants(py::module_& m) {
// The argument is used twice: #name turns the spelling into the attribute's name, and the plain
// use gives the value. ZANPY_CONSTANT(ZAN_SUCCESS) thus sets m.ZAN_SUCCESS to the value that the
// header gives it.
#define ZANPY_CONSTANT(name) m.attr(#name) = name
  ZANPY_CONSTANT(ZAN_MAX_CAMERAS);
  ZANPY_CONSTANT(ZAN_SERIAL_MAX_DATA);
  ZANPY_CONSTANT(ZAN_MAX_DATA_COUNT);
  ZANPY_CONSTANT(ZAN_MAX_PIXEL_COUNT);
  ZANPY_CONSTANT(ZAN_SUCCESS);
  ZANPY_CONSTANT(ZAN_ERROR_IO);
  ZANPY_CONSTANT(ZAN_ERROR_INVALID_PARAM);
  ZANPY_CONSTANT(ZAN_ERROR_ACCESS);
  ZANPY_CONSTANT(ZAN_ERROR_NO_DEVICE);
  ZANPY_CONSTANT(ZAN_ERROR_NOT_FOUND);
  ZANPY_CONSTANT(ZAN_ERROR_BUSY);
  ZANPY_CONSTANT(ZAN_ERROR_TIMEOUT);
  ZANPY_CONSTANT(ZAN_ERROR_OVERFLOW);
  ZANPY_CONSTANT(ZAN_ERROR_PIPE);
  ZANPY_CONSTANT(ZAN_ERROR_INTERRUPTED);
  ZANPY_CONSTANT(ZAN_ERROR_NO_MEM);
  ZANPY_CONSTANT(ZAN_ERROR_NOT_SUPPORTED);
  ZANPY_CONSTANT(ZAN_ERROR_OTHER);
  ZANPY_CONSTANT(ZAN_ERROR_INVALID_ARGUMENT);
  ZANPY_CONSTANT(ZAN_ERROR_INCOMPLETE);
  ZANPY_CONSTANT(ZAN_ERROR_NO_ROOM);
  ZANPY_CONSTANT(ZAN_TEMPERATURE_UNITS_PER_CELSIUS);
  ZANPY_CONSTANT(ZAN_COOLER_QUERY_SET_POINT);
  ZANPY_CONSTANT(ZAN_COOLER_ON);
  ZANPY_CONSTANT(ZAN_COOLER_AT_SET_POINT);
  ZANPY_CONSTANT(ZAN_COOLER_SET_POINT_OUT_OF_REACH);
  ZANPY_CONSTANT(ZAN_COOLER_AT_SET_POINT_TOLERANCE);
  ZANPY_CONSTANT(ZAN_SHUTTER_OPEN);
  ZANPY_CONSTANT(ZAN_SHUTTER_MOVING);
  ZANPY_CONSTANT(ZAN_SHUTTER_FITTED);
  ZANPY_CONSTANT(ZAN_CAP_COOLER);
  ZANPY_CONSTANT(ZAN_CAP_SHUTTER);
  ZANPY_CONSTANT(ZAN_CAP_GATED_EXPOSURE);
  ZANPY_CONSTANT(ZAN_CAP_EEPROM);
  ZANPY_CONSTANT(ZAN_SERIAL_BYTES_WAITING);
  ZANPY_CONSTANT(ZAN_SERIAL_BAUD_HUNDREDS);
  ZANPY_CONSTANT(ZAN_SERIAL_BUFFER_FREE);
  ZANPY_CONSTANT(ZAN_SERIAL_BUFFER_SIZE);
  ZANPY_CONSTANT(ZAN_SERIAL_OVERRUNS);
  ZANPY_CONSTANT(ZAN_EEPROM_SIZE);
  ZANPY_CONSTANT(ZAN_EEPROM_IDENTITY_SIZE);
  // Wrapped by hand, because text assigned as it stands would become a Python str. What
  // eeprom_read returns is bytes, and in Python bytes and str do not compare equal.
  m.attr("ZAN_EEPROM_MAGIC") = py::bytes(ZAN_EEPROM_MAGIC);
  ZANPY_CONSTANT(ZAN_EEPROM_MAGIC_OFFSET);
  ZANPY_CONSTANT(ZAN_EEPROM_MAGIC_SIZE);
  ZANPY_CONSTANT(ZAN_EEPROM_LAYOUT_OFFSET);
  ZANPY_CONSTANT(ZAN_EEPROM_LAYOUT_VERSION);
  ZANPY_CONSTANT(ZAN_EEPROM_MODEL_OFFSET);
  ZANPY_CONSTANT(ZAN_EEPROM_SERIAL_OFFSET);
  ZANPY_CONSTANT(ZAN_EEPROM_SERIAL_SIZE);
  ZANPY_CONSTANT(ZAN_EEPROM_HARDWARE_OFFSET);
  ZANPY_CONSTANT(ZAN_EEPROM_SENSOR_WIDTH_OFFSET);
  ZANPY_CONSTANT(ZAN_EEPROM_SENSOR_HEIGHT_OFFSET);
#undef ZANPY_CONSTANT
}

// Binds the facts as a class without a constructor and with read-only properties: Python gets an
// instance from a session, after a readout or through last_frame, and cannot alter what was
// recorded.
void bind_frame_facts(py::module_& m) {
  using zansdk::FrameFacts;
  py::class_<FrameFacts> exposure(m, "Exposure",
                                  R"(What one frame was, as the camera session recorded it.

The facts its FITS header states (``cards()``): ``date_obs`` (UTC start),
``seconds``, ``window`` ``(x, y, width, height)`` in sensor pixels,
``binning`` ``(x, y)``, ``shape`` of the image, ``type`` ("light", "dark",
"bias" or "flat"), ``gated``, ``temperature`` and ``set_point`` in degrees
Celsius (None when unknown), the pixel size, the camera's ``model`` and
``serial``.)");
  def_window(exposure, &FrameFacts::window,
             "(x, y, width, height) in sensor pixels, as the camera read it.");
  exposure
      .def_property_readonly(
          "date_obs", [](const FrameFacts& f) { return f.date_obs; },
          "UTC start of the exposure, as DATE-OBS writes it.")
      .def_property_readonly(
          "seconds", [](const FrameFacts& f) { return f.msec / 1000.0; },
          "The exposure time in seconds.")
      .def_property_readonly(
          "type", [](const FrameFacts& f) { return std::string(zansdk::frame_type_token(f.type)); },
          "'light', 'dark', 'bias' or 'flat'.")
      .def_property_readonly(
          "dark", [](const FrameFacts& f) { return !zansdk::shutter_open_for(f.type); },
          "True when the shutter was closed (a dark or bias frame).")
      .def_readonly("gated", &FrameFacts::gated, "Whether it was a gated exposure.")
      .def_readonly("temperature", &FrameFacts::ccd_temp_c,
                    "The sensor's temperature at the start in degrees Celsius (None without a "
                    "cooler).")
      .def_readonly("set_point", &FrameFacts::set_point_c,
                    "The cooler's set point in degrees Celsius, when it regulated to one this "
                    "program set (else None).")
      .def_readonly("pixel_width_um", &FrameFacts::pixel_width_um,
                    "The sensor's pixel width in micrometres, unbinned.")
      .def_readonly("pixel_height_um", &FrameFacts::pixel_height_um,
                    "The sensor's pixel height in micrometres, unbinned.")
      .def_readonly("model", &FrameFacts::model, "The camera's model number.")
      .def_readonly("serial", &FrameFacts::serial, "The camera's serial number ('' if none).")
      .def(
          "cards",
          [](const FrameFacts& facts, std::optional<std::string> type) {
            // Without a type the recorded facts are described as they are. With one, a copy is
            // changed, so cards("flat") on a light frame leaves the Exposure object a light frame.
            if (!type) return cards_of(facts);
            FrameFacts as = facts;
            // An unknown name raises ValueError here, before a card is built.
            as.type = frame_type(*type);
            return cards_of(as);
          },
          py::arg("type") = py::none(),
          "The FITS cards that describe the frame, as (keyword, value, comment), in the order\n"
          "they are written; `type` describes it as another kind of frame ('flat', ...).")
      .def("__repr__", [](const FrameFacts& f) {
        // std::to_string writes a double with six decimals, so a frame of 1500 ms reads "1.500000
        // s".
        return "<zansdk.Exposure " + std::string(zansdk::frame_type_token(f.type)) + " " +
               std::to_string(f.msec / 1000.0) + " s at " + f.date_obs + ">";
      });
}

}  // namespace
}  // namespace zanpy

// Runs once, when Python first imports the module. The frame facts are bound before the session
// because pybind11 writes a method's signature when the method is defined, and can name the Python
// class just for types it knows by then.
PYBIND11_MODULE(_core, m) {
  namespace py = pybind11;
  using namespace zanpy;
  m.doc() = "The C++ camera session layer of libzansdk, for the package zansdk.";
  // pybind11 calls this with a C++ exception that left a bound function. A type that neither
  // handler names leaves the lambda again and goes to the next translator, which is how
  // py::value_error and py::type_error still become Python's own errors.
  py::register_exception_translator([](std::exception_ptr raised) {
    try {
      // Rethrowing is the way to get at the type inside an exception_ptr, and it must not be done
      // with a null one.
      if (raised) std::rethrow_exception(raised);
    } catch (const CameraFailure& failure) {
      raise_camera_failure(failure);
    } catch (const zansdk::Error& error) {
      // Errors from layer calls made outside without_gil arrive in the layer's own type. The empty
      // step adds no prefix to their message.
      raise_camera_failure(zanpy::failure("", error));
    }
  });
  bind_constants(m);
  m.attr("usb_id") = zansdk::usb_id_text();
  m.attr("library_version") = ZANSDK_VERSION_STRING;
  bind_frame_facts(m);
  bind_session(m);

  // Asks the layer for the cards of a sample frame instead of keeping a list here, so a keyword
  // added to the layer shows up without a change in this function.
  m.def(
      "frame_keywords",
      []() {
        // Every card a frame may have: the facts with each optional one known.
        zansdk::FrameFacts all;
        // The values are mere fillers, since the loop keeps the keywords and drops the rest. What
        // counts is that each is present: a temperature of 0 is a known temperature, unlike an
        // unset one.
        all.date_obs = "-";
        all.ccd_temp_c = 0;
        all.set_point_c = 0;
        all.serial = "-";
        std::vector<std::string> keywords;
        for (const zansdk::Card& card : zansdk::frame_cards(all)) keywords.push_back(card.keyword);
        return keywords;
      },
      "The keywords of every FITS card that describes a frame.");
}
