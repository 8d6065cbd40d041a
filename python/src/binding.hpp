// SPDX-License-Identifier: MIT
// What the parts of the extension zansdk._core share: a camera failure
// raised as zansdk.Error, camera calls made without the interpreter lock,
// and Ctrl-C noticed while the C++ layer waits or reads.
#ifndef ZANSDK_PYTHON_BINDING_HPP
#define ZANSDK_PYTHON_BINDING_HPP

#include <pybind11/pybind11.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "zansdk_session.hpp"

namespace zanpy {

namespace py = pybind11;

// A camera failure on its way to Python, where it becomes zansdk.Error.
struct CameraFailure {
  std::string message;
  LONG code = 0;
  std::string function;
};

// The failure in Python's words: the step that failed, then the layer's
// cause ("reading the image: camera unplugged").
inline CameraFailure failure(const char* step, const zansdk::Error& error) {
  std::string message = error.words();
  if (step && *step) message = std::string(step) + ": " + message;
  return CameraFailure{message, error.code(), error.function()};
}

// Runs `call` without the interpreter lock, so that other threads run while
// it waits for the camera; a zansdk::Error comes out as CameraFailure.
template <typename Call>
auto without_gil(const char* step, Call&& call) -> decltype(call()) {
  try {
    py::gil_scoped_release released;
    return call();
  } catch (const zansdk::Error& error) {
    throw failure(step, error);
  }
}

// Python's signal handlers, run from inside a camera call: the layer asks
// between two slices of a readout and during each of its waits, and stops
// (clearing the camera) when a handler raised, as Python's own for SIGINT
// does with KeyboardInterrupt.
class Interrupts {
 public:
  // Called without the interpreter lock: true to go on.
  bool go_on() {
    py::gil_scoped_acquire held;
    if (PyErr_CheckSignals() == 0) return true;
    raised_.emplace();  // takes the handler's exception
    return false;
  }
  // A zansdk::Wait that sleeps, stopping for a signal.
  zansdk::Wait wait() {
    return [this](std::chrono::milliseconds duration) {
      if (!go_on()) return false;
      std::this_thread::sleep_for(duration);
      return go_on();
    };
  }
  // With the interpreter lock: raises what stopped the call.
  [[noreturn]] void raise() {
    if (raised_) throw *raised_;
    PyErr_SetNone(PyExc_KeyboardInterrupt);
    throw py::error_already_set();
  }
  bool stopped() const noexcept { return raised_.has_value(); }

 private:
  std::optional<py::error_already_set> raised_;
};

// The frame type a name gives ("light", "dark", "bias", "flat").
inline zansdk::FrameType frame_type(const std::string& name) {
  for (auto type : {zansdk::FrameType::light, zansdk::FrameType::dark, zansdk::FrameType::bias,
                    zansdk::FrameType::flat})
    if (name == zansdk::frame_type_token(type)) return type;
  throw py::value_error("frame must be light, dark, bias or flat, got '" + name + "'");
}

// The readout window a bound class holds, as the properties `window`
// (x, y, width, height in sensor pixels), `binning` and `shape` (the
// image's rows and columns).
template <typename Holder, typename Bound>
Bound& def_window(Bound& bound, zansdk::Window Holder::*member, const char* window_doc) {
  bound
      .def_property_readonly(
          "window",
          [member](const Holder& h) {
            const zansdk::Window& w = h.*member;
            return py::make_tuple(w.x, w.y, w.width, w.height);
          },
          window_doc)
      .def_property_readonly(
          "binning",
          [member](const Holder& h) { return py::make_tuple((h.*member).xbin, (h.*member).ybin); },
          "(x, y) binning factors.")
      .def_property_readonly(
          "shape",
          [member](const Holder& h) {
            return py::make_tuple((h.*member).binned_height(), (h.*member).binned_width());
          },
          "(rows, columns) of the image.");
  return bound;
}

void bind_session(py::module_& module);

}  // namespace zanpy

#endif  // ZANSDK_PYTHON_BINDING_HPP
