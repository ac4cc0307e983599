"""Writes the audio fixtures of the C++ audio tests into the folder given as the only argument.

Every fixture NAME.EXT comes with the mono samples the decoder must give, as raw little-endian
32-bit floats: NAME.expected.f32 for lossless files (the conversion table applied in numpy,
channels added in order in 32-bit float, then divided by the count) and NAME.reference.f32 for
lossy ones (the FFmpeg command-line tool's own decode, mixed the same way). The signals are
seeded noise and tones, a fraction of a second long.
"""

import os
import shutil
import subprocess
import sys

import numpy as np
import soundfile as sf

RNG = np.random.default_rng(20261212)


def mono_f32(converted):
    """Mono mix of [frames, channels] 32-bit floats, channel after channel."""
    mono = np.zeros(converted.shape[0], dtype=np.float32)
    for c in range(converted.shape[1]):
        mono = mono + converted[:, c]
    return mono / np.float32(converted.shape[1])


def save(path, samples):
    np.asarray(samples, dtype="<f4").tofile(path)


def int16_signal(frames, channels):
    x = RNG.integers(-32768, 32768, size=(frames, channels), dtype=np.int16)
    x[:4, 0] = [-32768, 32767, 0, -1]  # the extremes convert exactly too
    return x


def tone(frames, channels, rate, amplitude=0.3):
    t = np.arange(frames) / rate
    cols = [amplitude * np.sin(2 * np.pi * (220 * (c + 1)) * t) for c in range(channels)]
    return np.stack(cols, axis=1).astype(np.float32)


def write_lossless(out, name, frames, channels, rate, subtype, fmt="WAV"):
    ext = "flac" if fmt == "FLAC" else "wav"
    path = os.path.join(out, f"{name}.{ext}")
    if subtype in ("FLOAT", "DOUBLE"):
        sf.write(path, tone(frames, channels, rate) + RNG.normal(0, 0.01, (frames, channels)),
                 rate, subtype=subtype, format=fmt)
    else:
        sf.write(path, int16_signal(frames, channels), rate, subtype=subtype, format=fmt)
    # What the file holds, read back by libsndfile in the widest integer or float form.
    if subtype == "PCM_U8":
        raw = sf.read(path, dtype="int16", always_2d=True)[0]
        u8 = (raw.astype(np.int32) >> 8) + 128
        converted = u8.astype(np.float32) / np.float32(128) - np.float32(1)
    elif subtype == "PCM_16":
        raw = sf.read(path, dtype="int16", always_2d=True)[0]
        converted = raw.astype(np.float32) / np.float32(32768)
    elif subtype in ("PCM_24", "PCM_32"):
        raw = sf.read(path, dtype="int32", always_2d=True)[0]
        converted = (raw.astype(np.float64) * 2.0**-31).astype(np.float32)
    elif subtype == "FLOAT":
        converted = sf.read(path, dtype="float32", always_2d=True)[0]
    else:  # DOUBLE
        converted = sf.read(path, dtype="float64", always_2d=True)[0].astype(np.float32)
    save(os.path.join(out, f"{name}.expected.f32"), mono_f32(converted))


def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", *args], check=True)


def write_reference(out, name, path, channels):
    """The command-line tool's decode of `path`, every channel kept, mixed here."""
    raw = os.path.join(out, f"{name}.ref.raw")
    ffmpeg("-i", path, "-f", "f32le", "-c:a", "pcm_f32le", raw)
    decoded = np.fromfile(raw, dtype="<f4").reshape(-1, channels)
    os.remove(raw)
    save(os.path.join(out, f"{name}.reference.f32"), mono_f32(decoded))


def main(out):
    rate = 16000
    for name, subtype, channels in [
        ("wav_u8", "PCM_U8", 2),
        ("wav_s16", "PCM_16", 2),
        ("wav_s16_mono", "PCM_16", 1),
        ("wav_s32", "PCM_32", 3),
        ("wav_f32", "FLOAT", 2),
        ("wav_f64", "DOUBLE", 2),
    ]:
        write_lossless(out, name, 3001, channels, rate, subtype)
    write_lossless(out, "flac_s16", 5000, 2, rate, "PCM_16", fmt="FLAC")
    write_lossless(out, "flac_s24", 5000, 2, rate, "PCM_24", fmt="FLAC")
    with open(os.path.join(out, "flac_s16.flac"), "rb") as f:
        data = f.read()
    with open(os.path.join(out, "flac_truncated.flac"), "wb") as f:
        f.write(data[: len(data) * 2 // 3])
    # FLAC whose stream info states 100 frames more than its frames hold: the 36-bit total
    # ends the 64-bit big-endian field at bytes 18..25 ("fLaC", block header, 10 bytes in).
    assert data[:4] == b"fLaC"
    field = int.from_bytes(data[18:26], "big")
    assert field & (2**36 - 1) == 5000
    field = (field & ~(2**36 - 1)) | 5100
    with open(os.path.join(out, "flac_overstated.flac"), "wb") as f:
        f.write(data[:18] + field.to_bytes(8, "big") + data[26:])
    # 24-bit PCM: refused by the decoder.
    sf.write(os.path.join(out, "wav_s24.wav"), int16_signal(1000, 1), rate, subtype="PCM_24")

    # A container outside the accepted set.
    sf.write(os.path.join(out, "aiff_s16.aiff"), int16_signal(1000, 1), rate, subtype="PCM_16")

    # Stereo +-16384: each channel converts to +-0.5 and the mix is 0.0.
    opposite = np.tile(np.array([[16384, -16384]], dtype=np.int16), (800, 1))
    sf.write(os.path.join(out, "wav_opposite.wav"), opposite, rate, subtype="PCM_16")

    # A WAV whose data chunk states more frames than the file holds.
    sf.write(os.path.join(out, "full.wav"), int16_signal(2000, 2), rate, subtype="PCM_16")
    with open(os.path.join(out, "full.wav"), "rb") as f:
        data = f.read()
    with open(os.path.join(out, "wav_truncated.wav"), "wb") as f:
        f.write(data[:-400])  # 100 stereo frames of 4 bytes fewer than stated
    os.remove(os.path.join(out, "full.wav"))

    # 44.1 kHz stereo: resampled; the expected result is librosa's on the decoded samples.
    write_lossless(out, "wav_44k", 4410, 2, 44100, "PCM_16")
    import librosa

    decoded = np.fromfile(os.path.join(out, "wav_44k.expected.f32"), dtype="<f4")
    resampled = librosa.resample(decoded.astype(np.float64), orig_sr=44100, target_sr=16000)
    save(os.path.join(out, "wav_44k.resampled.f32"), resampled.flatten().astype(np.float32))

    # Lossy files by libsndfile.
    signal = tone(8000, 2, rate) + RNG.normal(0, 0.01, (8000, 2)).astype(np.float32)
    lossy = [("ogg_vorbis", "ogg", "OGG", "VORBIS"), ("mp3", "mp3", "MP3", "MPEG_LAYER_III")]
    for name, ext, fmt, subtype in lossy:
        path = os.path.join(out, f"{name}.{ext}")
        sf.write(path, signal, rate, format=fmt, subtype=subtype)
        write_reference(out, name, path, 2)

    # Lossy and other containers by the command-line tool, from a lossless source.
    source = os.path.join(out, "source.wav")
    sf.write(source, signal, rate, subtype="FLOAT")
    for name, ext, codec_args in [
        ("mp4_aac", "m4a", ["-c:a", "aac"]),
        ("adts_aac", "aac", ["-c:a", "aac", "-f", "adts"]),
        ("webm_vorbis", "webm", ["-c:a", "libvorbis"]),
        ("mka_flac", "mka", ["-c:a", "flac"]),
        ("mp2", "mp2", ["-c:a", "mp2", "-b:a", "96k"]),
        ("wav_adpcm", "wav", ["-c:a", "adpcm_ima_wav"]),
    ]:
        path = os.path.join(out, f"{name}.{ext}")
        ffmpeg("-i", source, *codec_args, path)
        write_reference(out, name, path, 2)
    # An Opus file: the container is allowed, the codec is not.
    ffmpeg("-i", source, "-c:a", "libopus", os.path.join(out, "ogg_opus.ogg"))
    os.remove(source)


if __name__ == "__main__":
    if shutil.which("ffmpeg") is None:
        raise SystemExit("the ffmpeg command-line tool is not installed")
    main(sys.argv[1])
