// The media operations of the OpenAI-shaped conversion that call Python: the size and format of
// an inline image (PIL), the frame count and rate of inline WAV audio (wave), the MIME type of
// an accepted audio format. Modules are imported at each use, never at module start.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ossel/media/media_pointer.h"
#include "ossel/python/core/py_ref.h"

namespace ossel::python {

// `module.name` of a module imported through the interpreter's import machinery (an imported
// module is taken from sys.modules); the import or attribute error is left pending.
PyRef module_attribute(const char* module, const char* name);

// Calls `callable(argument)`; the callable's exception is left pending.
PyRef call_one(PyObject* callable, PyObject* argument);

// "{type name}: {text}" of the pending exception, which is cleared; for messages that wrap it.
std::string take_exception_text();

struct ProbedImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::optional<std::string> format_name;
};

// Nothing when `location` is not a base64 data: URI; otherwise the payload decoded with
// base64.b64decode (the lenient default), opened with PIL.Image.open and its size and format
// read (the image is never decoded). Python exceptions propagate unchanged.
PyResult<std::optional<ProbedImage>> probe_image_bytes(std::string_view location);

// "JPEG" and "JPG" give Jpeg, "WEBP" Webp, anything else (and no name) Png.
ImageFormat image_format_of_probe(const std::optional<std::string>& format_name);

// The new `bytes` of a bytes-like result (bytes, bytearray or a sequence of ints; a str is the
// list refusal).
PyResult<PyRef> to_bytes(PyObject* object);

struct WavInfo {
  std::uint32_t num_frames = 0;
  std::uint32_t sample_rate = 0;
};

// wave.open(io.BytesIO(bytes), "rb"), getnframes, getframerate; the reader is closed whenever
// it was opened. Failures are ValueError "could not read WAV header from input_audio data: {}"
// (an interruption or exit propagates unchanged).
PyResult<WavInfo> read_wav_info(PyObject* bytes);

// "wav" audio/wav, "mp3" audio/mpeg, "flac" audio/flac; anything else nothing.
std::optional<std::string_view> audio_mime_type(std::string_view format_name);

}  // namespace ossel::python
