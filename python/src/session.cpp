// SPDX-License-Identifier: MIT
// zansdk._core.Session: one camera session of the C++ layer for Python.
// Python values become the layer's arguments here (a wrong type raises
// TypeError, a value out of range ValueError); the layer decides everything
// about the camera. Each camera call runs without the interpreter lock, and
// reads straight into the NumPy array the image is.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "binding.hpp"

namespace zanpy {
namespace {

using namespace std::chrono_literals;
using zansdk::Session;

// A readout is read in slices this long: Ctrl-C is noticed within one.
constexpr auto kReadSlice = 50ms;

// ---- Python values as the layer's arguments ----

int64_t whole(py::handle value, const char* name) {
  PyObject* object = value.ptr();
  // Accepts what has __index__, which includes NumPy integers, and so refuses 2.0. Python's bool
  // is a kind of int and would pass, so it is turned away by name: True as a width is more likely
  // a slip than a 1.
  if (PyBool_Check(object) || !PyIndex_Check(object))
    throw py::type_error(std::string(name) + " must be a whole number, not " +
                         std::string(py::str(py::type::of(value).attr("__name__"))));
  // PyNumber_Index returns a new reference, which the steal hands to `number` to release.
  py::int_ number = py::reinterpret_steal<py::int_>(PyNumber_Index(object));
  int overflow = 0;
  const long long result = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
  // This conversion reports a number beyond 64 bits through the flag and raises nothing itself, so
  // 2**63 ends here as a ValueError that names the argument.
  if (overflow) throw py::value_error(std::string(name) + " is out of range");
  return result;
}

// Both ends belong to the range. Callers rely on it before they narrow the result: 256 for a field
// of 0 to 255 raises, where a bare cast to a byte would give 0.
int64_t whole_within(py::handle value, const char* name, int64_t low, int64_t high) {
  const int64_t number = whole(value, name);
  if (number < low || number > high)
    throw py::value_error(std::string(name) + " must be from " + std::to_string(low) + " to " +
                          std::to_string(high) + ", got " + std::to_string(number));
  return number;
}

double real(py::handle value, const char* name) {
  PyObject* object = value.ptr();
  const PyNumberMethods* number = Py_TYPE(object)->tp_as_number;
  // Takes floats, whole numbers and objects with __float__, such as Decimal. The test comes first
  // because PyNumber_Float would also parse text: the string "1.5" has no nb_float and is refused.
  // The range is the caller's concern, and so is NaN, which passes here.
  const bool is_real = PyFloat_Check(object) || PyIndex_Check(object) ||
                       (number && number->nb_float && !PyComplex_Check(object));
  if (PyBool_Check(object) || !is_real)
    throw py::type_error(std::string(name) + " must be a number, not " +
                         std::string(py::str(py::type::of(value).attr("__name__"))));
  return py::cast<double>(py::reinterpret_steal<py::object>(PyNumber_Float(object)));
}

// Unpacks a list, tuple or other sequence of exactly n values; `form` is the wording of the
// expected shape for the messages. Text and bytes are sequences to Python too, so they are
// excluded by name, or "12" would count as two values. The result holds its own references to the
// items.
std::vector<py::object> items(py::handle value, const char* name, const char* form, size_t n) {
  if (!py::isinstance<py::sequence>(value) || py::isinstance<py::str>(value) ||
      py::isinstance<py::bytes>(value))
    throw py::type_error(std::string(name) + " must be " + form + ", not " +
                         std::string(py::str(py::type::of(value).attr("__name__"))));
  std::vector<py::object> result;
  for (py::handle item : py::reinterpret_borrow<py::sequence>(value))
    result.push_back(py::reinterpret_borrow<py::object>(item));
  if (result.size() != n)
    throw py::value_error(std::string(name) + " must be " + form + ", got " +
                          std::to_string(result.size()) + " values");
  return result;
}

zansdk::WindowRequest window_request(const Session& session, py::handle window,
                                     py::handle binning) {
  int64_t xbin = 0, ybin = 0;
  // One whole number sets both factors, so 2 means (2, 2). A bool falls through to items(), which
  // refuses it with a message that names both accepted forms.
  if (PyIndex_Check(binning.ptr()) && !PyBool_Check(binning.ptr())) {
    xbin = ybin = whole(binning, "binning");
  } else {
    const auto factors = items(binning, "binning", "one factor or (x, y)", 2);
    xbin = whole(factors[0], "binning");
    ybin = whole(factors[1], "binning");
  }
  // None stands for the whole sensor, sized by the session's parameter record. Otherwise the four
  // numbers go on as given: only their type is checked here, and whether they fit the sensor is
  // for Session::plan to say.
  if (window.is_none()) return zansdk::whole_sensor(session.params(), xbin, ybin);
  const auto values = items(window, "window", "(x, y, width, height)", 4);
  return zansdk::WindowRequest{whole(values[0], "x"),
                               whole(values[1], "y"),
                               whole(values[2], "width"),
                               whole(values[3], "height"),
                               xbin,
                               ybin};
}

// Keeps None apart from 0: no value given is passed on as an empty optional, not as a timeout of
// zero.
std::optional<std::chrono::milliseconds> milliseconds(std::optional<int64_t> ms) {
  if (!ms) return std::nullopt;
  return std::chrono::milliseconds(*ms);
}

// The range is checked before the cast, since 4294967296 would otherwise wrap to 0, which means no
// limit at all.
uint32_t time_limit_ms_checked(int64_t ms) {
  if (ms < 0 || ms > UINT32_MAX) throw py::value_error("time limit out of range");
  return static_cast<uint32_t>(ms);
}

std::string bytes_of(py::handle data, const char* name) {
  // The buffer test comes first because PyBytes_FromObject also accepts an iterable of numbers, so
  // a list would slip through. The result is a copy: it stays unchanged while a camera call runs
  // without the interpreter lock, even if another thread writes to the caller's bytearray.
  if (!PyObject_CheckBuffer(data.ptr()) || py::isinstance<py::str>(data))
    throw py::type_error(std::string(name) + " must be bytes-like, not " +
                         std::string(py::str(py::type::of(data).attr("__name__"))));
  return std::string(py::bytes(py::reinterpret_steal<py::object>(PyBytes_FromObject(data.ptr()))));
}

// ---- The parameter record, as a dict of its fields ----

py::dict params_dict(const zansdk::Params& p) {
  // The keys are the names that params_record accepts, so a dict read from the camera can be
  // edited and given back to set_params whole.
  py::dict d;
  d["hfront_porch"] = p.hfront_porch;
  d["hback_porch"] = p.hback_porch;
  d["width"] = p.width;
  d["vfront_porch"] = p.vfront_porch;
  d["vback_porch"] = p.vback_porch;
  d["height"] = p.height;
  d["pix_width"] = p.pix_width;
  d["pix_height"] = p.pix_height;
  d["color_matrix"] = p.color_matrix;
  d["bits_per_pixel"] = p.bits_per_pixel;
  d["num_serial_ports"] = p.num_serial_ports;
  d["extra_caps"] = p.extra_caps;
  d["vclk_delay"] = p.vclk_delay;
  return d;
}

// What the record's message can carry: porches and vclk_delay one byte each,
// pixel sizes 8.8 fixed point; the camera's own fields are not sent.
zansdk::Params params_record(const zansdk::Params& current, const py::dict& fields) {
  // Starts from the current record, so fields that the dict leaves out keep their values. Just
  // this copy is changed: an error at the third field leaves nothing half applied.
  zansdk::Params p = current;
  for (auto item : fields) {
    const std::string name = py::str(item.first);
    const py::handle value = item.second;
    // The field has 16 bits in the record but one byte in the message, so the limit is 255 and not
    // 65535.
    const auto byte = [&](uint16_t& field) {
      field = static_cast<uint16_t>(whole_within(value, name.c_str(), 0, 255));
    };
    // The lower limit differs by field: width and height start at 1, color_matrix at 0.
    const auto word = [&](uint16_t& field, int64_t low) {
      field = static_cast<uint16_t>(whole_within(value, name.c_str(), low, 65535));
    };
    const auto size = [&](float& field) {
      const double um = real(value, name.c_str());
      // Written as "not inside the range" so that NaN is refused as well: each comparison with it
      // is false, and a test for um < 0 || um >= 256 would let it through.
      if (!(um >= 0 && um < 256))
        throw py::value_error(name + " must be from 0 to below 256 micrometres, got " +
                              std::string(py::repr(value)));
      field = static_cast<float>(um);
    };
    // A field of the camera's own may be present as long as it has its current value. That lets a
    // dict from last_params come back unchanged in these places, while an attempt to alter one
    // raises.
    const auto owned = [&](BYTE field) {
      if (whole(value, name.c_str()) != field)
        throw py::value_error(name + " belongs to the camera and cannot be set");
    };
    // Each name picks the check that fits its field. An unknown name raises TypeError, as an
    // unexpected keyword argument does in Python, so that a misspelt field is not silently
    // dropped.
    if (name == "hfront_porch")
      byte(p.hfront_porch);
    else if (name == "hback_porch")
      byte(p.hback_porch);
    else if (name == "vfront_porch")
      byte(p.vfront_porch);
    else if (name == "vback_porch")
      byte(p.vback_porch);
    else if (name == "width")
      word(p.width, 1);
    else if (name == "height")
      word(p.height, 1);
    else if (name == "color_matrix")
      word(p.color_matrix, 0);
    else if (name == "pix_width")
      size(p.pix_width);
    else if (name == "pix_height")
      size(p.pix_height);
    else if (name == "vclk_delay")
      p.vclk_delay = static_cast<BYTE>(whole_within(value, "vclk_delay", 0, 255));
    else if (name == "bits_per_pixel")
      owned(current.bits_per_pixel);
    else if (name == "num_serial_ports")
      owned(current.num_serial_ports);
    else if (name == "extra_caps")
      owned(current.extra_caps);
    else
      throw py::type_error("no such parameter: " + name);
  }
  return p;
}

// ---- The session ----

class PySession {
 public:
  // The session must not be null, since its camera is asked for the time limit right here. That
  // reads session_ and not the moved-from argument, and works because session_ is declared before
  // time_limit_ms_ and members are initialised in the order of their declaration.
  explicit PySession(std::unique_ptr<Session> session)
      : session_(std::move(session)), time_limit_ms_(session_->camera().time_limit()) {}
  PySession(const PySession&) = delete;
  PySession& operator=(const PySession&) = delete;

  // The session, kept alive for the length of a call even if another thread
  // closes it meanwhile.
  std::shared_ptr<Session> get() const {
    // Callers keep the returned pointer in a local variable before they give up the interpreter
    // lock. The copy is made while that lock is held, so close() in another thread comes either
    // before it, which raises here, or after it, when the copy already keeps the session alive.
    if (!session_) throw py::value_error("the camera is closed");
    return session_;
  }
  bool closed() const noexcept { return !session_; }
  void close() {
    // Taking the pointer out first makes get() raise for later calls while this one is still
    // ending the session. A second close() finds nothing and returns.
    std::shared_ptr<Session> session = std::move(session_);
    pending_image_ = py::none();
    if (!session) return;
    // Other threads can run during the closing, among them a reader that needs the interpreter
    // lock to notice the abort and finish. The explicit reset below matters for this too: locals
    // are destroyed in reverse order, so without it the session would go after the lock was taken
    // back.
    py::gil_scoped_release released;
    session->request_abort();  // a readout in another thread stops within a slice
    session.reset();           // the last user aborts what is pending and closes
  }

  // An exposure as start_exposure and expose take it: the request, and the
  // array its pixels go to.
  struct Prepared {
    zansdk::ExposureRequest request;
    py::array_t<uint16_t> image;
  };
  // Checks the whole request and finds room for the pixels before the camera is told anything, so
  // a wrong argument raises with no exposure begun.
  Prepared prepare(const Session& session, py::handle seconds, py::handle window,
                   py::handle binning, const std::string& frame, bool gated, py::handle out) {
    Prepared prepared;
    // The plan comes first because the window it settles on, not the one asked for, gives the
    // image's shape.
    const zansdk::FramePlan plan = session.plan(window_request(session, window, binning));
    zansdk::ExposureRequest& request = prepared.request;
    request.window = plan.window;
    request.msec = zansdk::exposure_ms(real(seconds, "seconds"));
    request.type = frame_type(frame);
    request.gated = gated;
    // Rows come first, as in NumPy: a window 1000 wide and 800 high at 2 x 2 binning needs the
    // shape (400, 500).
    const auto rows = static_cast<py::ssize_t>(plan.window.binned_height());
    const auto columns = static_cast<py::ssize_t>(plan.window.binned_width());
    if (out.is_none()) {
      // The new array's memory is not cleared: its contents mean nothing until a readout has
      // filled it.
      prepared.image = py::array_t<uint16_t>({rows, columns});
    } else {
      if (!py::isinstance<py::array>(out))
        throw py::type_error("out must be a numpy.ndarray, not " +
                             std::string(py::str(py::type::of(out).attr("__name__"))));
      py::array array = py::reinterpret_borrow<py::array>(out);
      // No conversion is tried, because it would make a copy: the pixels would land there and the
      // caller's own array would stay as it was. NumPy has one shared descriptor for native
      // uint16, so comparing identity also turns away the byte-swapped kind.
      if (!array.dtype().is(py::dtype::of<uint16_t>()))
        throw py::type_error("out must be an array of uint16 in this machine's byte order, not " +
                             std::string(py::str(array.dtype())));
      // The number of dimensions is tested first, since asking a one-dimensional array for
      // shape(1) would raise an error of its own.
      if (array.ndim() != 2 || array.shape(0) != rows || array.shape(1) != columns)
        throw py::value_error("out must have the image's shape (" + std::to_string(rows) + ", " +
                              std::to_string(columns) + "), not " +
                              std::string(py::str(py::getattr(array, "shape"))));
      // The layer writes through a plain pointer, one pixel after another, so the memory must be a
      // single run in row order. A view such as a[:, ::2] has gaps and is refused.
      if (!(array.flags() & py::array::c_style) || !array.writeable())
        throw py::value_error("out must be a writeable, C-contiguous array");
      prepared.image = py::reinterpret_borrow<py::array_t<uint16_t>>(array);
    }
    // A trimmed window is a warning, but Python's filters may turn warnings into errors; the call
    // then returns nonzero with the exception set, and it is passed on. It stands last, so a bad
    // argument raises without a warning, yet before the exposure starts. Level 2 places the
    // warning at the caller of the Python function that called in.
    if (plan.trimmed && PyErr_WarnEx(PyExc_UserWarning, plan.note.c_str(), 2) != 0)
      throw py::error_already_set();
    return prepared;
  }

  // `interrupts` must outlive the camera call, because the wait it hands out refers back to it.
  // When the layer reports the interruption, unwinding has already taken the interpreter lock
  // back, which raise() needs in order to set a Python error.
  void start(Session& session, const zansdk::ExposureRequest& request) {
    Interrupts interrupts;
    try {
      without_gil("starting the exposure",
                  [&] { session.start_exposure(request, interrupts.wait()); });
    } catch (const zansdk::Interrupted&) {
      interrupts.raise();
    }
  }

  // Fills `image` and returns that same array. The parameter holds a reference, which keeps the
  // memory in place while the readout runs without the interpreter lock.
  py::array_t<uint16_t> read(Session& session, py::array_t<uint16_t> image,
                             std::optional<int64_t> timeout_ms) {
    Interrupts interrupts;
    zansdk::ReadOptions options;
    options.timeout = milliseconds(timeout_ms);
    options.slice = kReadSlice;
    // Called during the readout with the pixels done so far. Once all are in, signals are not
    // asked for any more: a Ctrl-C that late does not throw away a complete frame, and Python
    // handles it after the call returns.
    options.progress = [&](size_t done, size_t total) {
      return done == total || interrupts.go_on();
    };
    // The pointer and the size are taken here, while the interpreter lock is still held, because
    // they come from a Python object.
    uint16_t* pixels = image.mutable_data();
    const auto count = static_cast<size_t>(image.size());
    const bool complete = without_gil("reading the image",
                                      [&] { return session.read_frame(pixels, count, options); });
    if (complete) return image;
    // An incomplete readout has two causes, told apart by this test: a signal handler raised in
    // this thread, whose exception goes on, or the exposure was aborted from elsewhere, which is
    // reported as a camera failure.
    if (interrupts.stopped()) interrupts.raise();
    throw CameraFailure{"the exposure was aborted before its image was read", ZAN_ERROR_INTERRUPTED,
                        "ReadFile"};
  }

  py::tuple expose(py::handle seconds, py::handle window, py::handle binning,
                   const std::string& frame, bool gated, std::optional<int64_t> timeout_ms,
                   py::handle out) {
    // Start and readout in one call. The array stays in the local `prepared` and not in
    // pending_image_, which belongs to the start_exposure and read_image pair.
    std::shared_ptr<Session> session = get();
    Prepared prepared = prepare(*session, seconds, window, binning, frame, gated, out);
    start(*session, prepared.request);
    py::array image = read(*session, prepared.image, timeout_ms);
    return py::make_tuple(image, session->last_frame());
  }

  void start_exposure(py::handle seconds, py::handle window, py::handle binning,
                      const std::string& frame, bool gated, py::handle out) {
    std::shared_ptr<Session> session = get();
    Prepared prepared = prepare(*session, seconds, window, binning, frame, gated, out);
    start(*session, prepared.request);
    // Stored after the start has succeeded. If the start raises, the member keeps what it had, so
    // an exposure already pending does not lose its array.
    pending_image_ = prepared.image;
  }

  py::tuple read_image(std::optional<int64_t> timeout_ms) {
    std::shared_ptr<Session> session = get();
    // Takes the array out of the member before the interpreter lock is given up, so a second
    // thread that calls read_image meanwhile cannot be handed the same array.
    py::object image = std::exchange(pending_image_, py::none());
    if (image.is_none()) {
      // The layer says that nothing is pending.
      without_gil("reading the image", [&] { return session->read_frame(nullptr, 0); });
    }
    py::array result =
        read(*session, py::reinterpret_borrow<py::array_t<uint16_t>>(image), timeout_ms);
    return py::make_tuple(result, session->last_frame());
  }

  // The time limit of each exchange (0: none), as set: a readout in another
  // thread changes the camera's own for the length of each slice.
  uint32_t time_limit_ms() const {
    (void)get();
    // The call above is there for its check alone: a closed camera raises, as it does for the
    // other properties.
    return time_limit_ms_;
  }
  void set_time_limit_ms(int64_t ms) {
    std::shared_ptr<Session> session = get();
    const uint32_t limit = time_limit_ms_checked(ms);
    without_gil("setting the time limit", [&] {
      // The transfer lock is waited for inside without_gil on purpose. A thread in the middle of a
      // transfer may need the interpreter lock to check for signals; if this one held it while
      // waiting, the two could block each other.
      auto io = session->io_lock();
      session->camera().set_time_limit(limit);
    });
    // Updated after the camera has taken the value, so after a failed call the property still
    // reports the earlier limit.
    time_limit_ms_ = limit;
  }

  void abort_exposure() {
    std::shared_ptr<Session> session = get();
    // The array is let go after the camera has been told. If the abort fails, the exception leaves
    // pending_image_ as it was.
    without_gil("aborting the exposure", [&] { session->abort_exposure(); });
    pending_image_ = py::none();
  }

 private:
  std::shared_ptr<Session> session_;
  uint32_t time_limit_ms_;
  // The array the pending exposure's pixels go to (start_exposure to
  // read_image).
  py::object pending_image_ = py::none();
};

// Serial ports and the EEPROM are the camera's own calls: made under the
// session's transfer lock, and, where their answer would be taken by the
// pixels, refused by the camera's guard.
py::bytes eeprom_read(Session& session, int64_t address, int64_t count) {
  // The caller must have run check_eeprom: a negative count would turn into a huge size here.
  std::string data(static_cast<size_t>(count), '\0');
  without_gil("reading the EEPROM", [&] {
    // Held over all pieces, so no other thread's transfer comes between them.
    auto io = session.io_lock();
    for (int64_t done = 0; done < count;) {
      // One exchange carries at most ZAN_MAX_DATA_COUNT bytes, and the last piece is what remains.
      // Were the limit 64, a count of 150 would go as 64, 64 and 22. A count of 0 makes no
      // exchange and gives empty bytes.
      const int64_t piece = std::min<int64_t>(ZAN_MAX_DATA_COUNT, count - done);
      session.camera().eeprom_read(static_cast<uint16_t>(address + done),
                                   reinterpret_cast<uint8_t*>(&data[static_cast<size_t>(done)]),
                                   static_cast<size_t>(piece));
      done += piece;
    }
  });
  return py::bytes(data);
}

void check_eeprom(const Session& session, int64_t address, int64_t count) {
  // A camera without an EEPROM is reported before the range is looked at, since no address would
  // be right for it.
  if (!session.has_eeprom())
    throw CameraFailure{"this camera has no EEPROM", ZAN_ERROR_NOT_SUPPORTED, ""};
  if (address < 0 || count < 0 || address + count > ZAN_EEPROM_SIZE)
    throw py::value_error(std::to_string(count) + " bytes at address " + std::to_string(address) +
                          " do not lie within the " + std::to_string(ZAN_EEPROM_SIZE) +
                          "-byte EEPROM");
}

uint16_t serial_port_number(const Session& session, py::handle port) {
  const int64_t ports = session.params().num_serial_ports;
  // Needs its own test, or the range below would read "from 0 to -1". With two ports the valid
  // numbers are 0 and 1.
  if (ports == 0)
    throw CameraFailure{"this camera has no serial port", ZAN_ERROR_NOT_SUPPORTED, ""};
  return static_cast<uint16_t>(whole_within(port, "serial port", 0, ports - 1));
}

uint16_t serial_property(const Session& session, uint16_t port, uint16_t property) {
  // The query has no failure channel: the thread's last error tells.
  const uint16_t value = session.camera().serial_property(port, property);
  // Must follow the query directly, on the same thread: another camera call in between would
  // replace the error it left. Callers hold the transfer lock and run inside without_gil, which
  // adds the step to the message.
  if (zanGetLastError() != ZAN_SUCCESS) throw zansdk::Error("zanGetSerialPort");
  return value;
}

// The time limit that zanOpen gives the cameras it opens is one setting of
// the process: openings take turns.
std::mutex opening;

std::unique_ptr<PySession> open_camera(const std::string& selector, int64_t timeout_ms) {
  const uint32_t limit = time_limit_ms_checked(timeout_ms);
  std::unique_ptr<Session> session = without_gil("", [&] {
    // Taken after the interpreter lock is released, so a thread waiting for its turn does not hold
    // up the rest of Python. It covers both lines below: otherwise another thread could set its
    // own limit between them, and this camera would open with that one.
    std::lock_guard<std::mutex> lock(opening);
    zansdk::set_open_time_limit(limit);
    return Session::open(selector);
  });
  return std::make_unique<PySession>(std::move(session));
}

std::vector<std::unique_ptr<PySession>> open_cameras(int64_t timeout_ms) {
  const uint32_t limit = time_limit_ms_checked(timeout_ms);
  LONG code = ZAN_SUCCESS;
  std::vector<std::unique_ptr<Session>> sessions = without_gil("", [&] {
    std::lock_guard<std::mutex> lock(opening);
    zansdk::set_open_time_limit(limit);
    auto all = Session::open_all();
    // Read at once, in the thread that opened and before another call can change it. It tells an
    // empty result with a cause from one where no camera is attached.
    code = zanGetLastError();
    return all;
  });
  // Cameras attached and none opened (no permission, say): the reason
  // names the fix; no camera at all is an empty list.
  if (sessions.empty() && code != ZAN_SUCCESS)
    throw CameraFailure{zansdk::no_camera_reason(), code, "zanOpen"};
  std::vector<std::unique_ptr<PySession>> result;
  // A null session becomes None in the same place and is not skipped, so the other cameras keep
  // their positions in the list. It also keeps null away from PySession's constructor, which uses
  // its argument.
  for (auto& session : sessions)
    result.push_back(session ? std::make_unique<PySession>(std::move(session)) : nullptr);
  return result;
}

}  // namespace

void bind_session(py::module_& m) {
  using zansdk::FramePlan;
  py::class_<FramePlan> plan(m, "Plan", "The window the camera reads for a request (Camera.plan).");
  def_window(plan, &FramePlan::window, "(x, y, width, height) in sensor pixels.")
      .def_readonly("trimmed", &FramePlan::trimmed,
                    "True when the window was trimmed to whole bins.")
      .def_readonly("note", &FramePlan::note, "What trimming left out ('' when not trimmed).");

  // Python has no constructor for this class; instances come from open and open_all below. The
  // short getters call s.get(), which raises once the camera is closed, and return their value as
  // a copy, so it does not depend on the session that the temporary pointer held.
  py::class_<PySession>(m, "Session", "One open camera (zansdk.Camera is made of one).")
      .def_property_readonly("closed", &PySession::closed)
      .def("close", &PySession::close)
      // Identity, read when the session began.
      .def_property_readonly("model", [](const PySession& s) { return s.get()->identity().model; })
      .def_property_readonly(
          "firmware_version",
          [](const PySession& s) { return s.get()->identity().firmware_version; })
      .def_property_readonly("build_number",
                             [](const PySession& s) { return s.get()->identity().build_number; })
      .def_property_readonly("firmware", [](const PySession& s) { return s.get()->firmware(); })
      .def_property_readonly("serial", [](const PySession& s) { return s.get()->serial(); })
      .def_property_readonly("instrument", [](const PySession& s) { return s.get()->instrument(); })
      .def_property_readonly("has_cooler", [](const PySession& s) { return s.get()->has_cooler(); })
      .def_property_readonly("has_shutter",
                             [](const PySession& s) { return s.get()->has_shutter(); })
      .def_property_readonly("has_eeprom", [](const PySession& s) { return s.get()->has_eeprom(); })
      // Parameter record.
      .def_property_readonly("last_params",
                             [](const PySession& s) { return params_dict(s.get()->params()); })
      .def("refresh_params",
           [](const PySession& s) {
             auto session = s.get();
             // The camera is read without the interpreter lock, but the dict is built after that
             // lock is back, as Python objects demand.
             return params_dict(without_gil("reading the parameter record",
                                            [&] { return session->refresh_params(); }));
           })
      .def("set_params",
           [](const PySession& s, const py::dict& fields) {
             auto session = s.get();
             // The fields are checked in full before a lock is taken or a byte is sent.
             const zansdk::Params record = params_record(session->params(), fields);
             return params_dict(without_gil("setting the parameter record", [&] {
               {
                 // The inner block ends this lock before refresh_params is called. The check for a
                 // pending exposure stands under the same lock as the sending, so no other holder
                 // of it can come between the two.
                 auto io = session->io_lock();
                 session->refuse_while_pending("setting the parameter record");
                 session->camera().set_params(record);
               }
               // Returns what the camera reports afterwards, not what was asked for, so the caller
               // sees the record as the camera now holds it.
               return session->refresh_params();
             }));
           })
      // Time limit of each exchange, in ms (0: none).
      .def_property("time_limit_ms", &PySession::time_limit_ms, &PySession::set_time_limit_ms)
      // The window and binning rule.
      .def("plan",
           [](const PySession& s, py::handle window, py::handle binning) {
             auto session = s.get();
             // Needs no output array and starts nothing. Trimming is told by the result's
             // `trimmed` and `note` here, while an exposure with the same window also warns.
             return session->plan(window_request(*session, window, binning));
           })
      // Exposures.
      .def("expose", &PySession::expose, py::arg("seconds"), py::arg("window"), py::arg("binning"),
           py::arg("frame"), py::arg("gated"), py::arg("timeout_ms"), py::arg("out"))
      .def("start_exposure", &PySession::start_exposure, py::arg("seconds"), py::arg("window"),
           py::arg("binning"), py::arg("frame"), py::arg("gated"), py::arg("out"))
      .def("read_image", &PySession::read_image, py::arg("timeout_ms"))
      .def("abort_exposure", &PySession::abort_exposure)
      .def("exposure_remaining",
           [](const PySession& s) {
             auto session = s.get();
             return without_gil("reading the exposure timer",
                                [&] { return session->exposure_remaining(); });
           })
      .def_property_readonly("exposure_pending",
                             [](const PySession& s) { return s.get()->exposure_pending(); })
      .def_property_readonly("last_frame", [](const PySession& s) { return s.get()->last_frame(); })
      // Cooler: (degrees Celsius, on).
      .def("cooler",
           [](const PySession& s) {
             auto session = s.get();
             const auto state =
                 without_gil("reading the cooler", [&] { return session->cooler(); });
             return py::make_tuple(state.celsius, state.on);
           })
      .def("set_cooler",
           [](const PySession& s, py::handle celsius) {
             auto session = s.get();
             // Converted first, because real() works on a Python object and needs the interpreter
             // lock that the next line gives up.
             const double value = real(celsius, "the set point");
             without_gil("setting the cooler", [&] { return session->set_cooler(value); });
           })
      .def("cooler_off",
           [](const PySession& s) {
             auto session = s.get();
             without_gil("switching the cooler off", [&] { return session->cooler_off(); });
           })
      .def_property_readonly("set_point", [](const PySession& s) { return s.get()->set_point(); })
      // Shutter.
      .def_property_readonly("shutter_open",
                             [](const PySession& s) { return s.get()->shutter_open(); })
      .def("move_shutter",
           [](const PySession& s, bool open) {
             auto session = s.get();
             // The same pattern as PySession::start: the layer waits through `interrupts`, and
             // what stopped it is raised once the interpreter lock is held again.
             Interrupts interrupts;
             try {
               without_gil(open ? "opening the shutter" : "closing the shutter",
                           [&] { session->move_shutter(open, interrupts.wait()); });
             } catch (const zansdk::Interrupted&) {
               interrupts.raise();
             }
           })
      .def("set_tovran",
           [](const PySession& s, py::handle value) {
             auto session = s.get();
             const auto tovran = static_cast<uint8_t>(whole_within(value, "TOVRAN", 0, 255));
             without_gil("sending TOVRAN", [&] {
               auto io = session->io_lock();
               session->camera().set_tovran(tovran);
             });
           })
      // EEPROM.
      .def("eeprom_read",
           [](const PySession& s, py::handle address, py::handle count) {
             auto session = s.get();
             const int64_t at = whole(address, "address"), n = whole(count, "count");
             check_eeprom(*session, at, n);
             return eeprom_read(*session, at, n);
           })
      .def("eeprom_write",
           [](const PySession& s, py::handle address, py::handle data, py::handle admin_code) {
             auto session = s.get();
             const int64_t at = whole(address, "address");
             // From here on the call works on this copy, both for sending and for the comparison
             // at the end, so a change to the caller's buffer cannot cause a false mismatch.
             const std::string bytes = bytes_of(data, "data");
             const auto admin =
                 static_cast<uint16_t>(whole_within(admin_code, "admin_code", 0, 0xFFFF));
             check_eeprom(*session, at, static_cast<int64_t>(bytes.size()));
             without_gil("writing the EEPROM", [&] {
               auto io = session->io_lock();
               // Asked before the first piece, so a pending exposure refuses the write as a whole
               // and not halfway through.
               session->refuse_while_pending("writing the EEPROM");
               for (size_t done = 0; done < bytes.size();) {
                 const size_t piece = std::min<size_t>(ZAN_MAX_DATA_COUNT, bytes.size() - done);
                 session->camera().eeprom_write(
                     static_cast<uint16_t>(at + static_cast<int64_t>(done)),
                     reinterpret_cast<const uint8_t*>(bytes.data() + done), piece, admin);
                 done += piece;
               }
             });
             // The write alone does not prove that the bytes were stored, so the same range is
             // read back and compared. The transfer lock of the write has ended by now, and
             // eeprom_read takes it anew.
             const std::string stored =
                 eeprom_read(*session, at, static_cast<int64_t>(bytes.size()));
             if (stored != bytes) {
               // The search needs no end test: both strings have the same length and are known to
               // differ, so it stops at a differing byte.
               size_t first = 0;
               while (stored[first] == bytes[first]) ++first;
               std::string message =
                   "the camera did not store the EEPROM bytes (first difference at "
                   "address " +
                   std::to_string(at + static_cast<int64_t>(first)) + ")";
               // The start address decides whether the hint about the admin code is added: a write
               // that begins below this boundary touches at least one identity byte, even if it
               // runs on past it.
               if (at < ZAN_EEPROM_IDENTITY_SIZE)
                 message += ": bytes below " + std::to_string(ZAN_EEPROM_IDENTITY_SIZE) +
                            " need the camera's admin code";
               throw CameraFailure{message, ZAN_ERROR_IO, "zanWriteEEPROM"};
             }
           })
      // Serial ports.
      .def("serial_port_number",
           [](const PySession& s, py::handle port) { return serial_port_number(*s.get(), port); })
      .def("serial_write",
           [](const PySession& s, py::handle port, py::handle data, bool flush) {
             auto session = s.get();
             const uint16_t n = serial_port_number(*session, port);
             const std::string bytes = bytes_of(data, "data");
             without_gil("writing to the serial port", [&] {
               auto io = session->io_lock();
               // Sends the whole copy in one call, under the transfer lock. The port number and
               // the bytes were made from Python objects before the interpreter lock was given up.
               session->camera().serial_write(n, reinterpret_cast<const uint8_t*>(bytes.data()),
                                              bytes.size(), flush);
             });
           })
      .def("serial_read",
           [](const PySession& s, py::handle port, py::handle count) {
             auto session = s.get();
             const uint16_t n = serial_port_number(*session, port);
             const auto most = static_cast<size_t>(whole_within(count, "count", 0, INT32_MAX));
             std::string data;
             without_gil("reading the serial port", [&] {
               auto io = session->io_lock();
               // Collects what has already arrived and does not wait for more, so the result may
               // be shorter than asked for, or empty. With a count of 10 and 6 bytes waiting, the
               // first round takes 6; if none has come by the second, those 6 are returned.
               while (data.size() < most) {
                 // Asked again in each round, because bytes may arrive while the earlier ones are
                 // being read.
                 const size_t waiting = serial_property(*session, n, ZAN_SERIAL_BYTES_WAITING);
                 const size_t piece =
                     std::min({waiting, most - data.size(), size_t{ZAN_MAX_DATA_COUNT}});
                 // Nothing is waiting: without this the loop would spin, holding the transfer
                 // lock, until enough bytes came in.
                 if (piece == 0) break;
                 std::vector<uint8_t> buffer(piece);
                 session->camera().serial_read(n, buffer.data(), piece);
                 data.append(buffer.begin(), buffer.end());
               }
             });
             return py::bytes(data);
           })
      .def("serial_property", [](const PySession& s, py::handle port, py::handle property) {
        auto session = s.get();
        const uint16_t n = serial_port_number(*session, port);
        const auto index = static_cast<uint16_t>(whole_within(property, "property", 0, 0xFFFF));
        return without_gil("reading a property of the serial port", [&] {
          // Covers the query together with the error check that serial_property makes right after
          // it.
          auto io = session->io_lock();
          return serial_property(*session, n, index);
        });
      });

  m.def("open", &open_camera, py::arg("selector"), py::arg("timeout_ms"),
        "The camera that `selector` names (index or serial number), as Session.");
  m.def("open_all", &open_cameras, py::arg("timeout_ms"),
        "Every attached camera, None for one in use by another program.");
}

}  // namespace zanpy
