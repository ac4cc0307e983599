// audio_features: decode + features of a 60-second clip by encode_audio, side by side with
// librosa.load(sr=16000) + librosa.feature.melspectrogram with the same framing (800 zeros in
// front, the tail filled to a whole hop, no centring, 1600-sample Hann window and FFT, hop 800,
// 80 Slaney bands up to 8 kHz, magnitudes), in one process.
//
//   audio_features [--seconds S] [--repeat R]
//
// Files (written to a temporary folder by soundfile): 16 kHz mono WAV, 44.1 kHz stereo WAV and
// 44.1 kHz stereo MP3; the last two are resampled by both sides. Printed per file: the first
// call of each side (cold: our filter bank and window caches empty, librosa's first load) and
// the best of R later calls, with the ratio librosa / ours (above 1: we are faster).
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "ossel/media/audio_features.h"
#include "ossel/torch/stable_api.h"

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "audio_features: %s\n", what.c_str());
  std::exit(1);
}

// Runs `code` under the interpreter lock; returns the float left in the global `seconds`.
double run_timed_python(const std::string& code) {
  PyGILState_STATE state = PyGILState_Ensure();
  PyObject* globals = PyModule_GetDict(PyImport_AddModule("__main__"));
  PyObject* result = PyRun_String(code.c_str(), Py_file_input, globals, globals);
  if (result == nullptr) {
    PyErr_Print();
    fail("Python code failed");
  }
  Py_DECREF(result);
  const double seconds = PyFloat_AsDouble(PyDict_GetItemString(globals, "seconds"));
  PyGILState_Release(state);
  return seconds;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

double time_ours(const std::string& bytes, const ossel::EncoderParams& params) {
  const auto start = Clock::now();
  auto encoded = ossel::encode_audio(bytes, params);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!encoded) fail(encoded.error());
  return seconds;
}

double time_librosa(const std::string& path) {
  return run_timed_python(
      "t0 = time.perf_counter()\n"
      "y, _ = librosa.load(r'''" + path + "''', sr=16000)\n"
      "right = 800 - 1 - ((len(y) + 800 - 1) % 800)\n"
      "y = np.pad(y, (800, right))\n"
      "m = librosa.feature.melspectrogram(y=y, sr=16000, n_fft=1600, hop_length=800,\n"
      "    win_length=1600, window='hann', center=False, power=1.0, n_mels=80, fmin=0.0,\n"
      "    fmax=8000.0, htk=False, norm='slaney')\n"
      "m = np.log10(np.maximum(m, 1e-10))\n"
      "seconds = time.perf_counter() - t0\n");
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 60;
  int repeat = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--repeat") == 0) repeat = std::atoi(argv[i + 1]);
  }
  PyConfig config;
  PyConfig_InitPythonConfig(&config);
  PyConfig_SetBytesString(&config, &config.program_name, OSSEL_PYTHON_EXECUTABLE);
  if (PyStatus_Exception(Py_InitializeFromConfig(&config))) fail("Python did not start");
  PyConfig_Clear(&config);
  const std::string dir =
      (std::filesystem::temp_directory_path() / fmt::format("ossel-audio-bench-{}", getpid()))
          .string();
  std::filesystem::create_directories(dir);
  if (PyRun_SimpleString(fmt::format(
          "import time, numpy as np, soundfile as sf, torch, librosa\n"
          "rng = np.random.default_rng(1)\n"
          "def clip(rate, channels):\n"
          "    t = np.arange({0} * rate) / rate\n"
          "    tone = 0.2 * np.sin(2 * np.pi * 330 * t) * (1 + np.sin(2 * np.pi * 0.5 * t))\n"
          "    return np.stack([tone + rng.normal(0, 0.02, len(t)) for _ in range(channels)], 1)\n"
          "sf.write(r'''{1}/mono16k.wav''', clip(16000, 1), 16000, subtype='PCM_16')\n"
          "s = clip(44100, 2)\n"
          "sf.write(r'''{1}/stereo44k.wav''', s, 44100, subtype='PCM_16')\n"
          "sf.write(r'''{1}/stereo44k.mp3''', s, 44100, format='MP3')\n",
          seconds, dir)
          .c_str()) != 0) {
    fail("could not write the clips");
  }
  if (auto bound = ossel::torch_stable::init(ossel::torch_stable::kLibtorchCpuName); !bound) {
    fail(bound.error().to_string());
  }
  PyEval_SaveThread();

  ossel::EncoderParams params;
  params.audio_rms_norm_floor = 0.01;
  fmt::print("{}-second clips, best of {} later calls\n", seconds, repeat);
  fmt::print("{:<16} {:>12} {:>12} {:>7}   {:>12} {:>12} {:>7}\n", "file", "ours first",
             "librosa 1st", "ratio", "ours later", "librosa", "ratio");
  for (const char* name : {"mono16k.wav", "stereo44k.wav", "stereo44k.mp3"}) {
    const std::string path = dir + "/" + name;
    const std::string bytes = read_file(path);
    const double ours_first = time_ours(bytes, params);
    const double librosa_first = time_librosa(path);
    double ours_best = 1e9;
    double librosa_best = 1e9;
    for (int r = 0; r < repeat; ++r) {
      ours_best = std::min(ours_best, time_ours(bytes, params));
      librosa_best = std::min(librosa_best, time_librosa(path));
    }
    fmt::print("{:<16} {:>10.1f}ms {:>10.1f}ms {:>7.2f}   {:>10.1f}ms {:>10.1f}ms {:>7.2f}\n", name,
               ours_first * 1e3, librosa_first * 1e3, librosa_first / ours_first,
               ours_best * 1e3, librosa_best * 1e3, librosa_best / ours_best);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
