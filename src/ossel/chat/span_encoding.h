// Encoding of render pieces into token spans through a format's chat tokenizer and its
// optional image and audio tokenizers.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ossel/chat/render_error.h"
#include "ossel/chat/render_piece.h"
#include "ossel/chat/span.h"
#include "ossel/media/audio_tokenizer.h"
#include "ossel/media/image_tokenizer.h"
#include "ossel/tokenizers/chat_tokenizer.h"

namespace ossel {

// Encodes piece lists. Consecutive text pieces are joined and encoded as one text (so token
// boundaries are chosen across the joins) in a buffer the encoder keeps and reuses; empty
// text makes no span; every other piece makes one span. The tokenizers are borrowed and must
// outlive the encoder; a null image or audio tokenizer means the format handles no such media.
// Not thread-safe (the buffer); make one per thread.
class SpanEncoder {
 public:
  SpanEncoder(const ChatTokenizer& tokenizer, const ImageTokenizer* image_tokenizer,
              const AudioTokenizer* audio_tokenizer)
      : tokenizer_(tokenizer),
        image_tokenizer_(image_tokenizer),
        audio_tokenizer_(audio_tokenizer) {}

  // The spans of `pieces` in order, or the first error (spans made so far are dropped).
  RenderResult<std::vector<Span>> encode(std::span<const RenderPiece> pieces);

 private:
  // Encodes and empties the text buffer, pushing a span when it held text.
  RenderResult<void> flush_text(std::vector<Span>& out);

  const ChatTokenizer& tokenizer_;
  const ImageTokenizer* image_tokenizer_;
  const AudioTokenizer* audio_tokenizer_;
  std::string text_buffer_;
};

// SpanEncoder::encode with a fresh encoder.
RenderResult<std::vector<Span>> encode_content_spans(const ChatTokenizer& tokenizer,
                                                     const ImageTokenizer* image_tokenizer,
                                                     const AudioTokenizer* audio_tokenizer,
                                                     std::span<const RenderPiece> pieces);

// encode_content_spans without image or audio tokenizer, then coalesce_spans, in one pass: the
// ids of text and special-token pieces in one text span (none when there are no ids). Adjacent
// texts are joined and encoded once; a text piece alone is encoded in place, and no span is made
// per piece. An image or audio piece fails as without a media tokenizer. For formats whose
// prompts hold no media: bench/harmony_render_parse, a 200-turn Harmony completion prompt of
// 1,660 pieces, 1.91 ms through encode_content_spans and coalesce_spans, 1.72 ms in one pass
// (1.41x -> 1.22x of encoding the same texts alone).
RenderResult<std::vector<Span>> encode_text_pieces(const ChatTokenizer& tokenizer,
                                                   std::span<const RenderPiece> pieces);

// The span of one piece, not joined with neighbours. Errors:
//  - text and special tokens: EncodingError with the tokenizer error's text;
//  - images: UnsupportedMediaType("image") without an image tokenizer; Other for a zero side
//    ("ImagePointer dims must be positive, got {w}x{h} for {location}"), for exactly one
//    override ("ImagePointer override must set both width and height or neither for {loc}"),
//    for a zero override ("ImagePointer override dims must be positive, got {w}x{h} for
//    {loc}"); MediaError when the token count does not fit in 32 bits;
//  - audio: UnsupportedMediaType("audio") without an audio tokenizer; MediaError with the
//    audio tokenizer's error text.
RenderResult<Span> encode_content_piece(const ChatTokenizer& tokenizer,
                                        const ImageTokenizer* image_tokenizer,
                                        const AudioTokenizer* audio_tokenizer,
                                        const RenderPiece& piece);

// Ordinary text as one text span (encode_ordinary).
RenderResult<Span> encode_text_piece(const ChatTokenizer& tokenizer, std::string_view text);
// A special token by bare name as a one-id text span (encode_special).
RenderResult<Span> encode_special_token_piece(const ChatTokenizer& tokenizer,
                                              std::string_view name);
// An image as its placeholder span; see encode_content_piece for the rules and errors. The
// image is tokenized at its override size when both overrides are set, else at its own size;
// the span records the resized size as its virtual size when it differs from the pointer's
// own width or height.
RenderResult<Span> encode_image_piece(const ImageTokenizer* image_tokenizer,
                                      const ImagePointer& image);
RenderResult<Span> encode_audio_piece(const ChatTokenizer& tokenizer,
                                      const AudioTokenizer* audio_tokenizer,
                                      const AudioPointer& audio);

}  // namespace ossel
