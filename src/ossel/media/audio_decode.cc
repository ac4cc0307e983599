// Audio decoding on FFmpeg. The file is read from memory through a 64 KiB I/O buffer; the demuxer
// and decoder are limited to the listed containers and codecs, nested opens are refused, and the
// decoder runs on the calling thread. Each decoded buffer is mixed to mono as it arrives, so no
// multi-channel copy of the recording exists, and the decoder is drained at the end of the file so
// that the frames it still holds (codec delay) are kept.
#include "ossel/media/audio_decode.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <cstdio>
#include <memory>
#include <optional>

namespace ossel {
namespace {

constexpr int kIoBufferSize = 64 * 1024;

// Demuxer names (a demuxer whose name list shares one entry is allowed: "mov" stands for
// "mov,mp4,m4a,3gp,3g2,mj2", "matroska" for "matroska,webm", "aac" is ADTS).
constexpr const char* kAllowedDemuxers = "wav,ogg,matroska,webm,mov,mp4,mp3,flac,aac";
// Decoder names, for the decoders that the probe opens to fill in stream parameters.
constexpr const char* kAllowedProbeDecoders =
    "aac,aac_fixed,flac,mp1,mp1float,mp2,mp2float,mp3,mp3float,vorbis,"
    "adpcm_4xm,adpcm_adx,adpcm_afc,adpcm_agm,adpcm_aica,adpcm_argo,adpcm_ct,adpcm_dtk,adpcm_ea,"
    "adpcm_ea_maxis_xa,adpcm_ea_r1,adpcm_ea_r2,adpcm_ea_r3,adpcm_ea_xas,adpcm_g722,adpcm_g726,"
    "adpcm_g726le,adpcm_ima_acorn,adpcm_ima_alp,adpcm_ima_amv,adpcm_ima_apc,adpcm_ima_apm,"
    "adpcm_ima_cunning,adpcm_ima_dat4,adpcm_ima_dk3,adpcm_ima_dk4,adpcm_ima_ea_eacs,"
    "adpcm_ima_ea_sead,adpcm_ima_iss,adpcm_ima_moflex,adpcm_ima_mtf,adpcm_ima_oki,adpcm_ima_qt,"
    "adpcm_ima_rad,adpcm_ima_smjpeg,adpcm_ima_ssi,adpcm_ima_wav,adpcm_ima_ws,adpcm_ms,adpcm_mtaf,"
    "adpcm_psx,adpcm_sbpro_2,adpcm_sbpro_3,adpcm_sbpro_4,adpcm_swf,adpcm_thp,adpcm_thp_le,"
    "adpcm_vima,adpcm_xa,adpcm_yamaha,adpcm_zork,"
    "pcm_alaw,pcm_bluray,pcm_dvd,pcm_f16le,pcm_f24le,pcm_f32be,pcm_f32le,pcm_f64be,pcm_f64le,"
    "pcm_lxf,pcm_mulaw,pcm_s16be,pcm_s16be_planar,pcm_s16le,pcm_s16le_planar,pcm_s24be,"
    "pcm_s24daud,pcm_s24le,pcm_s24le_planar,pcm_s32be,pcm_s32le,pcm_s32le_planar,pcm_s64be,"
    "pcm_s64le,pcm_s8,pcm_s8_planar,pcm_sga,pcm_u16be,pcm_u16le,pcm_u24be,pcm_u24le,pcm_u32be,"
    "pcm_u32le,pcm_u8,pcm_vidc";

bool is_pcm(AVCodecID id) {
  return id >= AV_CODEC_ID_FIRST_AUDIO && id < AV_CODEC_ID_ADPCM_IMA_QT;
}
bool is_adpcm(AVCodecID id) { return id >= AV_CODEC_ID_ADPCM_IMA_QT && id < AV_CODEC_ID_AMR_NB; }

bool is_allowed_codec(AVCodecID id) {
  switch (id) {
    case AV_CODEC_ID_AAC:
    case AV_CODEC_ID_FLAC:
    case AV_CODEC_ID_MP1:
    case AV_CODEC_ID_MP2:
    case AV_CODEC_ID_MP3:
    case AV_CODEC_ID_VORBIS:
      return true;
    default:
      return is_pcm(id) || is_adpcm(id);
  }
}

std::string av_error_text(int error) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  if (av_strerror(error, buf, sizeof buf) < 0) {
    std::snprintf(buf, sizeof buf, "Error number %d occurred", error);
  }
  return buf;
}

// ---------------------------------------------------------------- in-memory source

struct MemorySource {
  const std::uint8_t* data;
  std::int64_t size;
  std::int64_t position = 0;
};

int read_memory(void* opaque, std::uint8_t* buf, int buf_size) {
  auto* source = static_cast<MemorySource*>(opaque);
  const std::int64_t left = source->size - source->position;
  if (left <= 0) return AVERROR_EOF;
  const int count = static_cast<int>(std::min<std::int64_t>(left, buf_size));
  std::memcpy(buf, source->data + source->position, static_cast<std::size_t>(count));
  source->position += count;
  return count;
}

std::int64_t seek_memory(void* opaque, std::int64_t offset, int whence) {
  auto* source = static_cast<MemorySource*>(opaque);
  if (whence & AVSEEK_SIZE) return source->size;
  std::int64_t base = 0;
  switch (whence & ~AVSEEK_FORCE) {
    case SEEK_SET:
      base = 0;
      break;
    case SEEK_CUR:
      base = source->position;
      break;
    case SEEK_END:
      base = source->size;
      break;
    default:
      return AVERROR(EINVAL);
  }
  // base + offset, without overflow for hostile offsets.
  if (offset < -base || offset > source->size - base) return AVERROR(EINVAL);
  source->position = base + offset;
  return source->position;
}

// A container never opens another file or URL (playlists, external references).
int refuse_nested_open(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) {
  return AVERROR(EPERM);
}

// Owns every FFmpeg object of one decode; released in reverse order of creation.
struct DecodeSession {
  MemorySource source;
  AVIOContext* io = nullptr;
  AVFormatContext* format = nullptr;
  AVCodecContext* decoder = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;

  explicit DecodeSession(std::string_view bytes)
      : source{reinterpret_cast<const std::uint8_t*>(bytes.data()),
               static_cast<std::int64_t>(bytes.size())} {}
  DecodeSession(const DecodeSession&) = delete;
  DecodeSession& operator=(const DecodeSession&) = delete;
  ~DecodeSession() {
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&decoder);
    avformat_close_input(&format);  // also frees a context that was never opened
    if (io != nullptr) av_freep(&io->buffer);
    avio_context_free(&io);
  }
};

// ---------------------------------------------------------------- sample conversion

// How the samples of a decoded buffer convert to float, by what they are rather than by the
// container FFmpeg hands them over in: it widens signed 8-bit PCM to unsigned 8-bit, 24-bit PCM
// to 32-bit, and flips unsigned 16- and 32-bit PCM to signed.
enum class SampleKind { kU8, kS16, kS32, kF32, kF64, kUnsupported };

SampleKind sample_kind(AVSampleFormat format, const AVCodecContext& decoder) {
  const AVCodecID id = decoder.codec_id;
  switch (format) {
    case AV_SAMPLE_FMT_U8:
    case AV_SAMPLE_FMT_U8P:
      return (id == AV_CODEC_ID_PCM_S8 || id == AV_CODEC_ID_PCM_S8_PLANAR ||
              id == AV_CODEC_ID_PCM_SGA)
                 ? SampleKind::kUnsupported
                 : SampleKind::kU8;
    case AV_SAMPLE_FMT_S16:
    case AV_SAMPLE_FMT_S16P:
      // Unsigned 16-bit PCM arrives flipped to signed; x/32768 - 1 of the unsigned value is
      // exactly (x - 32768)/32768 in 32-bit float, so it converts as signed.
      return SampleKind::kS16;
    case AV_SAMPLE_FMT_S32:
    case AV_SAMPLE_FMT_S32P:
      // 24-bit PCM (left-justified in 32 bits) and unsigned 32-bit PCM are refused; FLAC keeps
      // its full-range 32-bit samples whatever its bit depth.
      if (is_pcm(id) && (decoder.bits_per_raw_sample != 32 || id == AV_CODEC_ID_PCM_U32LE ||
                         id == AV_CODEC_ID_PCM_U32BE)) {
        return SampleKind::kUnsupported;
      }
      return SampleKind::kS32;
    case AV_SAMPLE_FMT_FLT:
    case AV_SAMPLE_FMT_FLTP:
      return SampleKind::kF32;
    case AV_SAMPLE_FMT_DBL:
    case AV_SAMPLE_FMT_DBLP:
      return SampleKind::kF64;
    default:
      return SampleKind::kUnsupported;
  }
}

struct ConvertU8 {
  using Sample = std::uint8_t;
  float operator()(Sample x) const { return static_cast<float>(x) / 128.0f - 1.0f; }
};
struct ConvertS16 {
  using Sample = std::int16_t;
  float operator()(Sample x) const { return static_cast<float>(x) / 32768.0f; }
};
struct ConvertS32 {
  using Sample = std::int32_t;
  float operator()(Sample x) const {
    return static_cast<float>(static_cast<double>(x) * (1.0 / 2147483648.0));
  }
};
struct ConvertF32 {
  using Sample = float;
  float operator()(Sample x) const { return x; }
};
struct ConvertF64 {
  using Sample = double;
  float operator()(Sample x) const { return static_cast<float>(x); }
};

// Adds channel after channel into `mono` (F frames), in 32-bit float.
template <typename Convert>
void accumulate_channels(const AVFrame& frame, int channels, bool is_planar, float* mono) {
  using Sample = typename Convert::Sample;
  const Convert convert;
  const int frames = frame.nb_samples;
  if (is_planar) {
    for (int c = 0; c < channels; ++c) {
      const auto* plane = reinterpret_cast<const Sample*>(frame.extended_data[c]);
      for (int i = 0; i < frames; ++i) mono[i] += convert(plane[i]);
    }
  } else {
    const auto* interleaved = reinterpret_cast<const Sample*>(frame.extended_data[0]);
    for (int i = 0; i < frames; ++i) {
      const Sample* row = interleaved + static_cast<std::size_t>(i) * channels;
      float sum = mono[i];
      for (int c = 0; c < channels; ++c) sum += convert(row[c]);
      mono[i] = sum;
    }
  }
}

// Appends the mono mix of one decoded buffer to `out`, refusing to grow it past `max_samples`.
std::expected<void, std::string> append_mono(const AVFrame& frame, const AVCodecContext& decoder,
                                             std::size_t max_samples, std::vector<float>& out) {
  const int channels = frame.ch_layout.nb_channels;
  if (channels <= 0) return std::unexpected("Decode error: decoded audio buffer has no channels");
  const auto format = static_cast<AVSampleFormat>(frame.format);
  const SampleKind kind = sample_kind(format, decoder);
  if (kind == SampleKind::kUnsupported) return std::unexpected("Unsupported audio sample format");
  const int frames = frame.nb_samples;
  if (frames <= 0) return {};
  if (static_cast<std::size_t>(frames) > max_samples - std::min(out.size(), max_samples)) {
    return std::unexpected(fmt::format("Decode error: decoded audio exceeds {} samples",
                                       max_samples));
  }
  const std::size_t base = out.size();
  out.resize(base + static_cast<std::size_t>(frames), 0.0f);
  float* mono = out.data() + base;
  const bool is_planar = av_sample_fmt_is_planar(format) != 0;
  switch (kind) {
    case SampleKind::kU8:
      accumulate_channels<ConvertU8>(frame, channels, is_planar, mono);
      break;
    case SampleKind::kS16:
      accumulate_channels<ConvertS16>(frame, channels, is_planar, mono);
      break;
    case SampleKind::kS32:
      accumulate_channels<ConvertS32>(frame, channels, is_planar, mono);
      break;
    case SampleKind::kF32:
      accumulate_channels<ConvertF32>(frame, channels, is_planar, mono);
      break;
    case SampleKind::kF64:
      accumulate_channels<ConvertF64>(frame, channels, is_planar, mono);
      break;
    case SampleKind::kUnsupported:
      break;
  }
  const float divisor = static_cast<float>(channels);
  for (int i = 0; i < frames; ++i) mono[i] /= divisor;
  return {};
}

// ---------------------------------------------------------------- decoding steps

// Whether the container's header already states what decoding the default audio track needs.
bool has_audio_parameters(const AVFormatContext& format) {
  const int index = av_find_best_stream(const_cast<AVFormatContext*>(&format), AVMEDIA_TYPE_AUDIO,
                                        -1, -1, nullptr, 0);
  if (index < 0) return false;
  const AVCodecParameters& parameters = *format.streams[index]->codecpar;
  return parameters.codec_id != AV_CODEC_ID_NONE && parameters.sample_rate > 0 &&
         parameters.ch_layout.nb_channels > 0;
}

std::expected<void, std::string> open_container(DecodeSession& session,
                                                std::string_view name_hint) {
  std::uint8_t* buffer = static_cast<std::uint8_t*>(av_malloc(kIoBufferSize));
  if (buffer == nullptr) return std::unexpected("Probe error: " + av_error_text(AVERROR(ENOMEM)));
  session.io = avio_alloc_context(buffer, kIoBufferSize, 0, &session.source, read_memory,
                                  nullptr, seek_memory);
  if (session.io == nullptr) {
    av_free(buffer);
    return std::unexpected("Probe error: " + av_error_text(AVERROR(ENOMEM)));
  }
  session.format = avformat_alloc_context();
  if (session.format == nullptr) {
    return std::unexpected("Probe error: " + av_error_text(AVERROR(ENOMEM)));
  }
  session.format->pb = session.io;
  session.format->flags |= AVFMT_FLAG_CUSTOM_IO;
  session.format->io_open = refuse_nested_open;
  session.format->format_whitelist = av_strdup(kAllowedDemuxers);
  session.format->codec_whitelist = av_strdup(kAllowedProbeDecoders);
  session.format->protocol_whitelist = av_strdup("none");
  // The hint's extension ("wav" of "input.wav") guides the probe; nothing is opened by name.
  const std::string url(name_hint);
  int error = avformat_open_input(&session.format, url.c_str(), nullptr, nullptr);
  if (error < 0) return std::unexpected("Probe error: " + av_error_text(error));
  if (has_audio_parameters(*session.format)) return {};
  // Raw streams (ADTS) state their parameters only in their frames: read some of them. Not
  // done when the header told everything: for a 60-second 16-bit WAV this reading took 9 ms
  // of a 10 ms decode.
  std::vector<AVDictionary*> options(session.format->nb_streams, nullptr);
  for (AVDictionary*& stream_options : options) av_dict_set(&stream_options, "threads", "1", 0);
  error = avformat_find_stream_info(session.format, options.data());
  for (AVDictionary*& stream_options : options) av_dict_free(&stream_options);
  if (error < 0) return std::unexpected("Probe error: " + av_error_text(error));
  return {};
}

std::expected<void, std::string> open_decoder(DecodeSession& session, const AVStream& stream) {
  const AVCodecParameters& parameters = *stream.codecpar;
  const AVCodec* codec =
      is_allowed_codec(parameters.codec_id) ? avcodec_find_decoder(parameters.codec_id) : nullptr;
  if (codec == nullptr) {
    return std::unexpected("Decoder error: " + av_error_text(AVERROR_DECODER_NOT_FOUND));
  }
  session.decoder = avcodec_alloc_context3(codec);
  if (session.decoder == nullptr) {
    return std::unexpected("Decoder error: " + av_error_text(AVERROR(ENOMEM)));
  }
  int error = avcodec_parameters_to_context(session.decoder, &parameters);
  if (error >= 0) {
    session.decoder->thread_count = 1;
    session.decoder->pkt_timebase = stream.time_base;
    error = avcodec_open2(session.decoder, codec, nullptr);
  }
  if (error < 0) return std::unexpected("Decoder error: " + av_error_text(error));
  return {};
}

// Size of the "data" chunk of a RIFF WAVE file, when it states one; 0 and 0xFFFFFFFF are the
// markers of streamed files, which state nothing.
std::optional<std::uint32_t> wav_data_chunk_size(std::string_view bytes) {
  auto le32 = [&](std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[at])) |
           static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[at + 1])) << 8 |
           static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[at + 2])) << 16 |
           static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[at + 3])) << 24;
  };
  if (bytes.size() < 12 || bytes.substr(0, 4) != "RIFF" || bytes.substr(8, 4) != "WAVE") {
    return std::nullopt;
  }
  std::size_t at = 12;
  while (bytes.size() - at >= 8) {
    const std::uint32_t size = le32(at + 4);
    if (bytes.substr(at, 4) == "data") {
      if (size == 0 || size == 0xFFFFFFFFu) return std::nullopt;
      return size;
    }
    // Chunks are padded to even sizes.
    const std::uint64_t next = at + 8 + static_cast<std::uint64_t>(size) + (size & 1u);
    if (next > bytes.size()) return std::nullopt;
    at = static_cast<std::size_t>(next);
  }
  return std::nullopt;
}

// The sample count the container states exactly, if it does: PCM in WAV (the data chunk's size
// over the block size) and FLAC (the total in its stream info). Other containers only estimate
// a duration, and FFmpeg itself drops a WAV data size that runs past the end of the file.
std::optional<std::uint64_t> stated_frame_count(const AVFormatContext& format,
                                                const AVStream& stream, std::string_view bytes) {
  const AVCodecParameters& parameters = *stream.codecpar;
  const std::string_view demuxer = format.iformat->name;
  if (demuxer == "wav" && is_pcm(parameters.codec_id)) {
    const auto data_size = wav_data_chunk_size(bytes);
    if (!data_size || parameters.block_align <= 0) return std::nullopt;
    return *data_size / static_cast<std::uint32_t>(parameters.block_align);
  }
  if (demuxer == "flac" && stream.duration != AV_NOPTS_VALUE && stream.duration > 0) {
    return static_cast<std::uint64_t>(
        av_rescale_q(stream.duration, stream.time_base, AVRational{1, parameters.sample_rate}));
  }
  return std::nullopt;
}

// Receives every buffer the decoder has ready and mixes it into `out`.
std::expected<void, std::string> receive_buffers(DecodeSession& session, std::size_t max_samples,
                                                 DecodedAudio& out) {
  while (true) {
    const int error = avcodec_receive_frame(session.decoder, session.frame);
    if (error == AVERROR(EAGAIN) || error == AVERROR_EOF) return {};
    if (error < 0) return std::unexpected("Decode error: " + av_error_text(error));
    if (session.frame->sample_rate > 0) {
      out.sample_rate = static_cast<std::uint32_t>(session.frame->sample_rate);
    }
    auto mixed = append_mono(*session.frame, *session.decoder, max_samples, out.samples);
    av_frame_unref(session.frame);
    if (!mixed) return std::unexpected(std::move(mixed.error()));
  }
}

}  // namespace

std::expected<DecodedAudio, std::string> decode_audio_file(std::string_view bytes,
                                                           std::string_view name_hint,
                                                           std::size_t max_samples) {
  DecodeSession session(bytes);
  if (auto opened = open_container(session, name_hint); !opened) {
    return std::unexpected(std::move(opened.error()));
  }
  const int stream_index =
      av_find_best_stream(session.format, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  if (stream_index < 0) return std::unexpected("No default audio track");
  const AVStream& stream = *session.format->streams[stream_index];
  if (auto opened = open_decoder(session, stream); !opened) {
    return std::unexpected(std::move(opened.error()));
  }
  if (stream.codecpar->sample_rate <= 0) return std::unexpected("Missing sample rate");

  DecodedAudio out;
  out.sample_rate = static_cast<std::uint32_t>(stream.codecpar->sample_rate);
  // Size the output from the stated duration, once, instead of growing it buffer by buffer; a
  // header cannot make this reserve more than 16 samples per input byte.
  if (stream.duration != AV_NOPTS_VALUE && stream.duration > 0) {
    const std::int64_t estimate = av_rescale_q(stream.duration, stream.time_base,
                                               AVRational{1, stream.codecpar->sample_rate});
    const std::int64_t cap = static_cast<std::int64_t>(bytes.size()) * 16 + 4096;
    if (estimate > 0) {
      out.samples.reserve(std::min({static_cast<std::size_t>(std::min(estimate, cap)),
                                    max_samples}));
    }
  }
  session.packet = av_packet_alloc();
  session.frame = av_frame_alloc();
  if (session.packet == nullptr || session.frame == nullptr) {
    return std::unexpected("Decode error: " + av_error_text(AVERROR(ENOMEM)));
  }
  while (true) {
    const int error = av_read_frame(session.format, session.packet);
    // Only the end of the file ends the loop; a demuxer that fails on the bytes before it is a
    // decode error, not a shorter recording.
    if (error == AVERROR_EOF || (error < 0 && avio_feof(session.io))) break;
    if (error < 0) return std::unexpected("Decode error: " + av_error_text(error));
    if (session.packet->stream_index != stream_index) {
      av_packet_unref(session.packet);
      continue;
    }
    const int sent = avcodec_send_packet(session.decoder, session.packet);
    av_packet_unref(session.packet);
    if (sent < 0) return std::unexpected("Decode error: " + av_error_text(sent));
    if (auto received = receive_buffers(session, max_samples, out); !received) {
      return std::unexpected(std::move(received.error()));
    }
  }
  // Drain: the decoder may still hold frames (codec delay).
  if (const int sent = avcodec_send_packet(session.decoder, nullptr); sent < 0) {
    return std::unexpected("Decode error: " + av_error_text(sent));
  }
  if (auto received = receive_buffers(session, max_samples, out); !received) {
    return std::unexpected(std::move(received.error()));
  }

  if (const auto stated = stated_frame_count(*session.format, stream, bytes);
      stated.has_value() && *stated != out.samples.size()) {
    return std::unexpected(fmt::format(
        "Frame count mismatch: expected {} frames from metadata, but decoded {} frames. Likely "
        "packet drops.",
        *stated, out.samples.size()));
  }
  return out;
}

}  // namespace ossel
