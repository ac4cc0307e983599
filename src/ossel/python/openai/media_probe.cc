/*
 * Probes media payloads through the interpreter's standard library and Pillow. A base64 data-URI
 * image is decoded, opened with PIL.Image.open and reduced to its width, height and format name;
 * WAV bytes are opened with the wave module to read the frame count and sample rate. Shared
 * helpers fetch module attributes, make one-argument calls, coerce objects to exact bytes and turn
 * a pending exception into "Type: message" text. The functions that call into Python need the GIL
 * and report failure as a pending Python exception.
 */
#include "ossel/python/openai/media_probe.h"

#include <fmt/format.h>

#include <cstring>

#include "ossel/media/data_uri.h"
#include "ossel/python/core/convert.h"
#include "ossel/python/core/errors.h"

namespace ossel::python {

PyRef module_attribute(const char* module, const char* name) {
  // The import machinery's own entry (an imported, fully initialised module comes straight from
  // sys.modules) rather than a call of builtins.__import__; a dotted name goes the long way,
  // since this entry gives back the top package for it.
  PyRef imported = PyRef::steal(std::strchr(module, '.') == nullptr
                                    ? PyImport_ImportModuleLevel(module, nullptr, nullptr,
                                                                 nullptr, 0)
                                    : PyImport_ImportModule(module));
  // A failed import leaves its exception pending and comes back as an empty reference.
  if (!imported) return {};
  return PyRef::steal(PyObject_GetAttrString(imported.get(), name));
}

PyRef call_one(PyObject* callable, PyObject* argument) {
  return PyRef::steal(PyObject_CallOneArg(callable, argument));
}

// Consumes the pending exception, so none is left set afterwards, and renders it as the qualified
// type name, ": " and str(value). A failing str() is cleared and replaced by a placeholder, so the
// caller always gets text.
std::string take_exception_text() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  // Normalising turns a raw value into an instance of the type, so str() shows the real message.
  PyErr_NormalizeException(&type, &value, &traceback);
  PyRef type_ref = PyRef::steal(type);
  PyRef exception = PyRef::steal(value);
  PyRef traceback_ref = PyRef::steal(traceback);
  std::string text = type_qualname(reinterpret_cast<PyTypeObject*>(type));
  text += ": ";
  PyRef shown = PyRef::steal(PyObject_Str(value));
  PyResult<std::string> converted =
      shown ? from_py<std::string>(shown.get()) : PyResult<std::string>(raised());
  if (converted) {
    text += *converted;
  } else {
    PyErr_Clear();
    text += "<exception str() failed>";
  }
  return text;
}

// Exact bytes are borrowed without a copy. A str is refused with raise_str_for_list's error rather
// than encoded. Any other object goes through bytes(), which accepts buffer objects and iterables
// of integers.
PyResult<PyRef> to_bytes(PyObject* object) {
  if (PyBytes_CheckExact(object)) return PyRef::borrow(object);
  if (PyUnicode_Check(object)) {
    raise_str_for_list();
    return raised();
  }
  PyRef bytes = PyRef::steal(PyBytes_FromObject(object));
  if (!bytes) return raised();
  return bytes;
}

// A location that is not a data URI gives an empty optional with no exception set. Past that
// point, every failure of decoding, opening or reading attributes is returned pending.
PyResult<std::optional<ProbedImage>> probe_image_bytes(std::string_view location) {
  std::optional<std::string_view> payload = split_data_uri(location);
  if (!payload) return std::optional<ProbedImage>();
  PyRef decode = module_attribute("base64", "b64decode");
  if (!decode) return raised();
  PyRef text = str_from_utf8(*payload);
  if (!text) return raised();
  PyRef decoded = call_one(decode.get(), text.get());
  if (!decoded) return raised();
  PyResult<PyRef> bytes = to_bytes(decoded.get());
  if (!bytes) return raised();
  PyRef stream_class = module_attribute("io", "BytesIO");
  if (!stream_class) return raised();
  PyRef stream = call_one(stream_class.get(), bytes->get());
  if (!stream) return raised();
  PyRef open = module_attribute("PIL.Image", "open");
  if (!open) return raised();
  PyRef image = call_one(open.get(), stream.get());
  if (!image) return raised();

  PyRef size = PyRef::steal(PyObject_GetAttrString(image.get(), "size"));
  if (!size) return raised();
  PyResult<std::vector<std::uint32_t>> pair = from_py<std::vector<std::uint32_t>>(size.get());
  if (!pair) return raised();
  // The size must convert to exactly two unsigned values; a three-item size, for example, raises
  // "got 3 values".
  if (pair->size() != 2) {
    raise_message(PyExc_ValueError,
                  fmt::format("image size must be a pair of integers, got {} values", pair->size()));
    return raised();
  }
  ProbedImage probed{.width = (*pair)[0], .height = (*pair)[1]};
  PyRef format = PyRef::steal(PyObject_GetAttrString(image.get(), "format"));
  if (!format) return raised();
  // A None format leaves format_name unset, which image_format_of_probe then maps to PNG.
  if (format.get() != Py_None) {
    PyResult<std::string> name = from_py<std::string>(format.get());
    if (!name) return raised();
    probed.format_name = std::move(*name);
  }
  return std::optional<ProbedImage>(std::move(probed));
}

// The names are compared case-sensitively. "JPEG" and "JPG" give kJpeg and "WEBP" gives kWebp;
// anything else, including no name, falls back to kPng.
ImageFormat image_format_of_probe(const std::optional<std::string>& format_name) {
  if (format_name == "JPEG" || format_name == "JPG") return ImageFormat::kJpeg;
  if (format_name == "WEBP") return ImageFormat::kWebp;
  return ImageFormat::kPng;
}

namespace {

constexpr std::string_view kWavFailure = "could not read WAV header from input_audio data: {}";

// Wraps the pending failure in the WAV ValueError, unless it is no Exception (an interruption or
// exit), which is left pending.
PyResult<WavInfo> wav_failure() {
  // A KeyboardInterrupt or SystemExit is not an Exception, so it propagates untouched instead of
  // being wrapped.
  if (!PyErr_ExceptionMatches(PyExc_Exception)) return raised();
  raise_message(PyExc_ValueError, fmt::format(fmt::runtime(kWavFailure), take_exception_text()));
  return raised();
}

// Calls a no-argument method of the reader; a result outside the uint32 range fails in from_py.
PyResult<std::uint32_t> call_count(PyObject* reader, const char* method) {
  PyRef result = PyRef::steal(PyObject_CallMethod(reader, method, nullptr));
  if (!result) return raised();
  return from_py<std::uint32_t>(result.get());
}

}  // namespace

// Every Exception raised while opening or reading becomes a ValueError, for example "could not
// read WAV header from input_audio data: EOFError: ...".
PyResult<WavInfo> read_wav_info(PyObject* bytes) {
  PyRef stream_class = module_attribute("io", "BytesIO");
  if (!stream_class) return wav_failure();
  PyResult<PyRef> exact = to_bytes(bytes);
  if (!exact) return wav_failure();
  PyRef stream = call_one(stream_class.get(), exact->get());
  if (!stream) return wav_failure();
  PyRef open = module_attribute("wave", "open");
  if (!open) return wav_failure();
  PyRef mode = str_from_utf8("rb");
  if (!mode) return wav_failure();
  PyRef reader = PyRef::steal(PyObject_CallFunctionObjArgs(open.get(), stream.get(), mode.get(),
                                                           nullptr));
  if (!reader) return wav_failure();

  WavInfo info;
  PyResult<std::uint32_t> frames = call_count(reader.get(), "getnframes");
  // getframerate runs only after getnframes succeeds, so at most one error is pending when the
  // check below runs.
  PyResult<std::uint32_t> rate = frames ? call_count(reader.get(), "getframerate")
                                        : PyResult<std::uint32_t>(raised());
  if (!frames || !rate) {
    // The first failure is the one reported; close() runs all the same and its own failure is
    // dropped (unless it is an interruption, which wins).
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    PyRef closed = PyRef::steal(PyObject_CallMethod(reader.get(), "close", nullptr));
    if (!closed) {
      if (!PyErr_ExceptionMatches(PyExc_Exception)) {
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(traceback);
        return raised();
      }
      PyErr_Clear();
    }
    // Puts the first failure back so that wav_failure wraps the read error rather than the close
    // error.
    PyErr_Restore(type, value, traceback);
    return wav_failure();
  }
  PyRef closed = PyRef::steal(PyObject_CallMethod(reader.get(), "close", nullptr));
  // Even after both reads succeed, a failing close() fails the whole call.
  if (!closed) return wav_failure();
  info.num_frames = *frames;
  info.sample_rate = *rate;
  return info;
}

// Only the exact lower-case names "wav", "mp3" and "flac" map to a MIME type; "WAV" gives nullopt.
std::optional<std::string_view> audio_mime_type(std::string_view format_name) {
  if (format_name == "wav") return "audio/wav";
  if (format_name == "mp3") return "audio/mpeg";
  if (format_name == "flac") return "audio/flac";
  return std::nullopt;
}

}  // namespace ossel::python
