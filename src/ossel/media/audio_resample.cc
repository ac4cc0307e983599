// Resampling through librosa. This is the one file of the audio pipeline that calls the Python
// interpreter: the samples cross as a float64 numpy array over a bytearray (one memcpy-sized
// pass, instead of one Python float object per sample) and come back through the buffer
// protocol.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "ossel/media/audio_resample.h"

#include <cstring>
#include <memory>

#include "ossel/media/audio_decode.h"

namespace ossel {
namespace {

struct DecRef {
  void operator()(PyObject* object) const { Py_XDECREF(object); }
};
using Owned = std::unique_ptr<PyObject, DecRef>;

// Holds the interpreter lock for one scope, whether or not the thread held it before.
class GilScope {
 public:
  GilScope() : state_(PyGILState_Ensure()) {}
  ~GilScope() { PyGILState_Release(state_); }
  GilScope(const GilScope&) = delete;
  GilScope& operator=(const GilScope&) = delete;

 private:
  PyGILState_STATE state_;
};

std::string utf8_of(PyObject* text) {
  Py_ssize_t size = 0;
  if (const char* utf8 = PyUnicode_AsUTF8AndSize(text, &size)) return std::string(utf8, size);
  // Lone surrogates: encode them replaced instead of failing.
  PyErr_Clear();
  Owned bytes(PyUnicode_AsEncodedString(text, "utf-8", "replace"));
  if (bytes == nullptr) {
    PyErr_Clear();
    return {};
  }
  return std::string(PyBytes_AS_STRING(bytes.get()), PyBytes_GET_SIZE(bytes.get()));
}

// "{type}: {str}" of the pending exception, which is cleared; the type by its qualified name.
std::string take_exception_text() {
  PyObject* raw_type = nullptr;
  PyObject* raw_value = nullptr;
  PyObject* raw_traceback = nullptr;
  PyErr_Fetch(&raw_type, &raw_value, &raw_traceback);
  PyErr_NormalizeException(&raw_type, &raw_value, &raw_traceback);
  Owned type(raw_type), value(raw_value), traceback(raw_traceback);
  std::string text;
  Owned qualname(type ? PyObject_GetAttrString(type.get(), "__qualname__") : nullptr);
  if (qualname != nullptr && PyUnicode_Check(qualname.get())) {
    text = utf8_of(qualname.get());
  } else {
    PyErr_Clear();
    text = type && PyType_Check(type.get())
               ? reinterpret_cast<PyTypeObject*>(type.get())->tp_name
               : "<unknown>";
  }
  Owned message(value ? PyObject_Str(value.get()) : nullptr);
  if (message == nullptr) {
    PyErr_Clear();
    return text + ": <exception str() failed>";
  }
  return text + ": " + utf8_of(message.get());
}

// The librosa call proper; returns nullopt with a Python exception pending on failure.
std::optional<std::vector<float>> call_librosa(const std::vector<float>& samples,
                                               std::uint32_t original_rate,
                                               std::uint32_t target_rate) {
  Owned numpy(PyImport_ImportModule("numpy"));
  if (numpy == nullptr) return std::nullopt;
  Owned librosa(PyImport_ImportModule("librosa"));
  if (librosa == nullptr) return std::nullopt;

  // y: a float64 array over a bytearray holding the widened samples.
  Owned storage(PyByteArray_FromStringAndSize(
      nullptr, static_cast<Py_ssize_t>(samples.size() * sizeof(double))));
  if (storage == nullptr) return std::nullopt;
  double* wide = reinterpret_cast<double*>(PyByteArray_AS_STRING(storage.get()));
  for (std::size_t i = 0; i < samples.size(); ++i) wide[i] = samples[i];
  Owned y(PyObject_CallMethod(numpy.get(), "frombuffer", "Os", storage.get(), "float64"));
  if (y == nullptr) return std::nullopt;

  Owned resample(PyObject_GetAttrString(librosa.get(), "resample"));
  if (resample == nullptr) return std::nullopt;
  Owned args(PyTuple_Pack(1, y.get()));
  Owned kwargs(Py_BuildValue("{s:I,s:I}", "orig_sr", static_cast<unsigned>(original_rate),
                             "target_sr", static_cast<unsigned>(target_rate)));
  if (args == nullptr || kwargs == nullptr) return std::nullopt;
  Owned resampled(PyObject_Call(resample.get(), args.get(), kwargs.get()));
  if (resampled == nullptr) return std::nullopt;
  Owned flat(PyObject_CallMethod(resampled.get(), "flatten", nullptr));
  if (flat == nullptr) return std::nullopt;

  // Every element read as a 64-bit float, then narrowed.
  Owned float64(PyObject_GetAttrString(numpy.get(), "float64"));
  if (float64 == nullptr) return std::nullopt;
  Owned contiguous(
      PyObject_CallMethod(numpy.get(), "ascontiguousarray", "OO", flat.get(), float64.get()));
  if (contiguous == nullptr) return std::nullopt;
  Py_buffer view;
  if (PyObject_GetBuffer(contiguous.get(), &view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) != 0) {
    return std::nullopt;
  }
  std::optional<std::vector<float>> out;
  if (view.itemsize != sizeof(double) || view.format == nullptr ||
      std::strcmp(view.format, "d") != 0) {
    PyErr_SetString(PyExc_TypeError, "librosa.resample did not give float64 samples");
  } else {
    const auto count = static_cast<std::size_t>(view.len) / sizeof(double);
    const double* values = static_cast<const double*>(view.buf);
    out.emplace(count);
    for (std::size_t i = 0; i < count; ++i) (*out)[i] = static_cast<float>(values[i]);
  }
  PyBuffer_Release(&view);
  return out;
}

}  // namespace

std::expected<std::vector<float>, std::string> resample_audio(
    std::string_view bytes, std::uint32_t target_sample_rate,
    std::optional<std::string_view> name_hint) {
  if (bytes.empty()) return std::vector<float>{};
  const std::string_view name = name_hint.value_or("input.wav");
  auto decoded = decode_audio_file(bytes, name);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  if (decoded->sample_rate == target_sample_rate) return std::move(decoded->samples);

  const std::string prefix = "librosa.resample failed for " + std::string(name) + ": ";
  if (!Py_IsInitialized()) {
    return std::unexpected(prefix + "RuntimeError: the Python interpreter is not running");
  }
  GilScope gil;
  auto resampled = call_librosa(decoded->samples, decoded->sample_rate, target_sample_rate);
  if (!resampled) return std::unexpected(prefix + take_exception_text());
  return std::move(*resampled);
}

}  // namespace ossel
