// Encoding of render pieces into token spans.
#include "ossel/chat/span_encoding.h"

#include <fmt/format.h>

#include "ossel/chat/detail/bounded_text.h"

namespace ossel {

// A tokenizer failure becomes an encoding error carrying the tokenizer's own message text.
RenderResult<Span> encode_text_piece(const ChatTokenizer& tokenizer, std::string_view text) {
  auto ids = tokenizer.encode_ordinary(text);
  if (!ids) return std::unexpected(RenderError::encoding_error(ids.error().to_string()));
  return Span::text(std::move(*ids));
}

// The special token becomes a one-id text span, so coalescing can merge it with neighbouring text.
RenderResult<Span> encode_special_token_piece(const ChatTokenizer& tokenizer,
                                              std::string_view name) {
  auto id = tokenizer.encode_special(name);
  if (!id) return std::unexpected(RenderError::encoding_error(id.error().to_string()));
  return Span::text({*id});
}

// Checks run in order: missing tokenizer, zero pointer size, half-set override, zero override
// size. Each one fails before the image tokenizer is called.
RenderResult<Span> encode_image_piece(const ImageTokenizer* image_tokenizer,
                                      const ImagePointer& image) {
  if (image_tokenizer == nullptr) {
    return std::unexpected(RenderError::unsupported_media_type("image"));
  }
  if (image.width == 0 || image.height == 0) {
    return std::unexpected(RenderError::other(
        fmt::format("ImagePointer dims must be positive, got {}x{} for {}", image.width,
                    image.height, detail::bounded(image.location))));
  }
  if (image.override_width.has_value() != image.override_height.has_value()) {
    return std::unexpected(RenderError::other(
        fmt::format("ImagePointer override must set both width and height or neither for {}",
                    detail::bounded(image.location))));
  }
  // When set, the override replaces the pointer's size as the input to resize.
  ImageSize working{image.width, image.height};
  if (image.override_width.has_value()) {
    working = {*image.override_width, *image.override_height};
    if (working.width == 0 || working.height == 0) {
      return std::unexpected(RenderError::other(
          fmt::format("ImagePointer override dims must be positive, got {}x{} for {}",
                      working.width, working.height, detail::bounded(image.location))));
    }
  }
  // The token count is taken at the resized size, not at the pointer's or the override's size.
  const ImageSize resized = image_tokenizer->resize(working.width, working.height);
  auto count = image_tokenizer->token_count(resized.width, resized.height);
  if (!count) return std::unexpected(RenderError::media_error(std::move(count.error().message)));

  ImageAssetPointerTokenSpan span;
  span.location = image.location;
  span.format = image.format;
  span.width = image.width;
  span.height = image.height;
  span.num_tokens = *count;
  // Compared with the pointer's own size, not the override.
  if (resized.width != image.width || resized.height != image.height) {
    // For a 1024x768 pointer resized to 512x384, the virtual size is 512x384. For a 512x384
    // pointer with a 1024x768 override that resizes back to 512x384, no virtual size is set.
    span.virtual_width = resized.width;
    span.virtual_height = resized.height;
  }
  return Span(std::move(span));
}

// Without an audio tokenizer, audio is reported as an unsupported media type. Otherwise the
// features' tensor and target token move into the new dmel span.
RenderResult<Span> encode_audio_piece(const ChatTokenizer& tokenizer,
                                      const AudioTokenizer* audio_tokenizer,
                                      const AudioPointer& audio) {
  if (audio_tokenizer == nullptr) {
    return std::unexpected(RenderError::unsupported_media_type("audio"));
  }
  auto features = audio_tokenizer->tokenize(tokenizer, audio);
  if (!features) return std::unexpected(RenderError::media_error(features.error().to_string()));
  return Span(DmelTokenSpan{std::move(features->dmel), features->target_audio_token});
}

// Dispatches on the piece kind. A media piece given a null tokenizer fails as an unsupported media
// type.
RenderResult<Span> encode_content_piece(const ChatTokenizer& tokenizer,
                                        const ImageTokenizer* image_tokenizer,
                                        const AudioTokenizer* audio_tokenizer,
                                        const RenderPiece& piece) {
  struct Encode {
    const ChatTokenizer& tokenizer;
    const ImageTokenizer* image_tokenizer;
    const AudioTokenizer* audio_tokenizer;
    RenderResult<Span> operator()(const RenderPiece::Text& p) const {
      return encode_text_piece(tokenizer, p.text);
    }
    RenderResult<Span> operator()(const RenderPiece::SpecialToken& p) const {
      return encode_special_token_piece(tokenizer, p.name);
    }
    RenderResult<Span> operator()(const RenderPiece::Image& p) const {
      return encode_image_piece(image_tokenizer, p.pointer);
    }
    RenderResult<Span> operator()(const RenderPiece::Audio& p) const {
      return encode_audio_piece(tokenizer, audio_tokenizer, p.pointer);
    }
  };
  return std::visit(Encode{tokenizer, image_tokenizer, audio_tokenizer}, piece.value);
}

// The buffered run is encoded as one string, so tokenization sees across piece boundaries. The
// buffer is cleared before the error check, so it is empty on failure as well.
RenderResult<void> SpanEncoder::flush_text(std::vector<Span>& out) {
  if (text_buffer_.empty()) return {};
  auto span = encode_text_piece(tokenizer_, text_buffer_);
  text_buffer_.clear();  // keeps the capacity for the next run
  if (!span) return std::unexpected(std::move(span.error()));
  out.push_back(std::move(*span));
  return {};
}

// Adjacent text pieces gather in text_buffer_ and are encoded together when a non-text piece or
// the end arrives. For example, [Text "a", Text "b", Special] gives two spans: the ids of "ab",
// then the special token. Any error returns at once and discards the spans built so far.
RenderResult<std::vector<Span>> SpanEncoder::encode(std::span<const RenderPiece> pieces) {
  std::vector<Span> out;
  // Clearing first keeps text left behind by an earlier failed call out of this result.
  text_buffer_.clear();
  for (const RenderPiece& piece : pieces) {
    if (const auto* text = std::get_if<RenderPiece::Text>(&piece.value)) {
      text_buffer_ += text->text;
      continue;
    }
    // Flushing before encoding the non-text piece keeps the spans in piece order.
    if (auto flushed = flush_text(out); !flushed)
      return std::unexpected(std::move(flushed.error()));
    auto span = encode_content_piece(tokenizer_, image_tokenizer_, audio_tokenizer_, piece);
    if (!span) return std::unexpected(std::move(span.error()));
    out.push_back(std::move(*span));
  }
  // Text after the last non-text piece is flushed here.
  if (auto flushed = flush_text(out); !flushed) return std::unexpected(std::move(flushed.error()));
  return out;
}

// Each call uses a fresh encoder, so no buffer is shared between calls.
RenderResult<std::vector<Span>> encode_content_spans(const ChatTokenizer& tokenizer,
                                                     const ImageTokenizer* image_tokenizer,
                                                     const AudioTokenizer* audio_tokenizer,
                                                     std::span<const RenderPiece> pieces) {
  SpanEncoder encoder(tokenizer, image_tokenizer, audio_tokenizer);
  return encoder.encode(pieces);
}

// Produces at most one text span. Text runs and special-token ids are joined into one id list.
// Media pieces are checked with null tokenizers, so any image or audio piece fails as an
// unsupported media type.
RenderResult<std::vector<Span>> encode_text_pieces(const ChatTokenizer& tokenizer,
                                                   std::span<const RenderPiece> pieces) {
  std::size_t text_bytes = 0;
  for (const RenderPiece& piece : pieces) {
    if (const auto* text = std::get_if<RenderPiece::Text>(&piece.value)) text_bytes += text->text.size();
  }
  std::vector<Rank> ids;
  // For 300 bytes of text in 5 pieces, this reserves 105 ids.
  ids.reserve(text_bytes / 3 + pieces.size());  // about 4 bytes per token of ordinary text
  // Reused across runs, so its capacity is kept between them.
  std::string joined;  // a run of two or more adjacent texts
  auto append_text = [&](std::string_view text) -> RenderResult<void> {
    if (text.empty()) return {};
    auto encoded = tokenizer.encode_ordinary(text);
    if (!encoded) return std::unexpected(RenderError::encoding_error(encoded.error().to_string()));
    ids.insert(ids.end(), encoded->begin(), encoded->end());
    return {};
  };
  for (std::size_t i = 0; i < pieces.size();) {
    if (const auto* text = std::get_if<RenderPiece::Text>(&pieces[i].value)) {
      std::size_t end = i + 1;
      while (end < pieces.size() && std::holds_alternative<RenderPiece::Text>(pieces[end].value)) {
        ++end;
      }
      RenderResult<void> appended;
      // A lone text piece is encoded directly, without copying it into `joined`.
      if (end == i + 1) {
        appended = append_text(text->text);
      } else {
        joined.clear();
        for (std::size_t k = i; k < end; ++k) joined += std::get<RenderPiece::Text>(pieces[k].value).text;
        appended = append_text(joined);
      }
      if (!appended) return std::unexpected(std::move(appended.error()));
      i = end;
      continue;
    }
    if (const auto* special = std::get_if<RenderPiece::SpecialToken>(&pieces[i].value)) {
      auto id = tokenizer.encode_special(special->name);
      if (!id) return std::unexpected(RenderError::encoding_error(id.error().to_string()));
      ids.push_back(*id);
    } else {
      // Only the error matters here; a successful result would be discarded.
      auto media = encode_content_piece(tokenizer, nullptr, nullptr, pieces[i]);
      if (!media) return std::unexpected(std::move(media.error()));
    }
    ++i;
  }
  std::vector<Span> spans;
  // No ids means no span, so empty input gives an empty list.
  if (!ids.empty()) spans.push_back(Span::text(std::move(ids)));
  return spans;
}

}  // namespace ossel
