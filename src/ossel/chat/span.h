// Token spans, the unit of rendered token sequences (runs of token ids, image placeholders,
// audio feature frames, padding), training examples, and the span operations that rendering
// and example assembly share: token counts, merging neighbours, splitting into single-token
// spans (as a list, or in the compact AtomizedSpans form) and truncation.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ossel/media/concurrent_tensor.h"
#include "ossel/media/media_pointer.h"
#include "ossel/tokenizers/chat_tokenizer.h"

namespace ossel {

// A shared, reference-counted list of token ids. Copies share one list; `make_mut` gives
// this holder an exclusive list first when any other holder shares it (copy-on-write). An
// empty holder (default, or moved-from) is the empty list and allocates nothing. Reading is
// safe from any thread; one holder is not written concurrently.
class SharedTokenList {
 public:
  SharedTokenList() = default;
  explicit SharedTokenList(std::vector<Rank> ids)
      : ids_(std::make_shared<std::vector<Rank>>(std::move(ids))) {}
  SharedTokenList(std::initializer_list<Rank> ids) : SharedTokenList(std::vector<Rank>(ids)) {}

  std::span<const Rank> ids() const {
    return ids_ ? std::span<const Rank>(*ids_) : std::span<const Rank>();
  }
  std::size_t size() const { return ids_ ? ids_->size() : 0; }
  bool empty() const { return size() == 0; }
  Rank operator[](std::size_t i) const { return (*ids_)[i]; }
  const Rank* begin() const { return ids().data(); }
  const Rank* end() const { return ids().data() + size(); }

  // The list, exclusive to this holder: copied first when another holder shares it.
  std::vector<Rank>& make_mut();

  // True when both hold the same list object (two empty holders count as the same).
  bool shares_with(const SharedTokenList& other) const { return ids_ == other.ids_; }
  // Number of holders of the list (0 for an empty holder).
  long use_count() const { return ids_.use_count(); }
  // A read-only handle to the list, e.g. to export it without copying. Keeping it makes the
  // list shared, so a later make_mut of this holder copies.
  std::shared_ptr<const std::vector<Rank>> holder() const;

  // Equal when both hold the same list object or equal id lists.
  friend bool operator==(const SharedTokenList& a, const SharedTokenList& b) {
    if (a.ids_ == b.ids_) return true;
    const auto x = a.ids();
    const auto y = b.ids();
    return std::equal(x.begin(), x.end(), y.begin(), y.end());
  }

 private:
  std::shared_ptr<std::vector<Rank>> ids_;
};

// A run of ordinary token ids.
struct EncodedTextTokenSpan {
  SharedTokenList tokens;

  friend bool operator==(const EncodedTextTokenSpan&, const EncodedTextTokenSpan&) = default;
};

// The placeholder of one image's tokens. The virtual size is set (both or neither) when the
// image tokenizer scaled the image to another size than the pointer's own.
struct ImageAssetPointerTokenSpan {
  std::string location;
  ImageFormat format = ImageFormat::kPng;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t num_tokens = 0;
  std::optional<std::uint32_t> virtual_width;
  std::optional<std::uint32_t> virtual_height;

  friend bool operator==(const ImageAssetPointerTokenSpan&,
                         const ImageAssetPointerTokenSpan&) = default;
};

// An audio span: discrete mel features, frames by bins, one token per frame. The tensor is
// shared between copies of the span.
struct DmelTokenSpan {
  SharedTensor dmel = ConcurrentTensor::empty();
  std::uint32_t target_audio_token = 0;

  // Equal target tokens, then the same tensor or equal tensors (ConcurrentTensor::equals).
  friend bool operator==(const DmelTokenSpan& a, const DmelTokenSpan& b);
};

// A run of padding positions.
struct PaddingTokenSpan {
  std::uint32_t num_tokens = 0;

  friend bool operator==(const PaddingTokenSpan&, const PaddingTokenSpan&) = default;
};

// One token span. Alternatives in their fixed order (the index is the variant id of pickles);
// the default is a padding span of 0 tokens, not the first alternative.
class Span : public std::variant<EncodedTextTokenSpan, ImageAssetPointerTokenSpan, DmelTokenSpan,
                                 PaddingTokenSpan> {
 public:
  using Variant = std::variant<EncodedTextTokenSpan, ImageAssetPointerTokenSpan, DmelTokenSpan,
                               PaddingTokenSpan>;
  static constexpr std::array<std::string_view, 4> kVariantNames = {
      "EncodedTextTokenSpan", "ImageAssetPointerTokenSpan", "DmelTokenSpan", "PaddingTokenSpan"};

  Span() : Variant(PaddingTokenSpan{}) {}
  using Variant::Variant;

  // A text span holding `ids` in a new list.
  static Span text(std::vector<Rank> ids) {
    return EncodedTextTokenSpan{SharedTokenList(std::move(ids))};
  }
  static Span padding(std::uint32_t num_tokens) { return PaddingTokenSpan{num_tokens}; }

  const Variant& as_variant() const { return *this; }
  Variant& as_variant() { return *this; }
  std::string_view variant_name() const { return kVariantNames[index()]; }
  template <typename T>
  bool is() const {
    return std::holds_alternative<T>(as_variant());
  }
  template <typename T>
  const T* get_if() const {
    return std::get_if<T>(&as_variant());
  }
  template <typename T>
  T* get_if() {
    return std::get_if<T>(&as_variant());
  }

  // The number of token positions: the ids of a text span, `num_tokens` of an image or
  // padding span, the frames (size of dimension 0) of a dmel span.
  std::uint64_t token_count() const;

  // Absorbs `next` into this span when the two merge, leaving `next` moved-from, and answers
  // true; otherwise answers false and leaves both untouched. What merges:
  //  - two text spans: this list (made exclusive) gets next's ids appended;
  //  - two dmel spans with equal target tokens whose tensors have the same number of
  //    dimensions (at least one) and equal sizes in every dimension but the first: this span
  //    holds the frames of both along dimension 0. A tensor shared with other spans is not
  //    changed: this span gets a new tensor. Two spans sharing one tensor give its frames
  //    twice.
  //  - two padding spans whose counts add up to at most 2^32 - 1.
  // Nothing else merges (two image spans never do).
  bool try_merge(Span& next);

  // Single-token spans, in order: one text span per id (each in its own list), n padding
  // spans of 1 for a padding span of n, and an image or dmel span whole (a copy sharing the
  // tensor). Allocates per token; AtomizedSpans is the compact form.
  std::vector<Span> atomize() const;

  // A text span keeps at most its first `count` ids (made exclusive first when it is cut) and
  // answers true, cut or not; other spans are left alone and answer false.
  bool truncate_tokens(std::uint64_t count);

  friend bool operator==(const Span& a, const Span& b) { return a.as_variant() == b.as_variant(); }
};

inline std::uint64_t span_token_count(const Span& span) { return span.token_count(); }
// The token count of a whole list.
std::uint64_t total_token_count(std::span<const Span> spans);

// Merges neighbours left to right: each span is merged into the pending one when try_merge
// allows, else the pending one is emitted and the span becomes pending. Keeps the order;
// never longer than the input. A text list that grows is copied once at most.
std::vector<Span> coalesce_spans(std::vector<Span> spans);

// The concatenation of Span::atomize over `spans`.
std::vector<Span> atomize_spans(std::vector<Span> spans);

// The builder behind coalesce_spans: spans pushed in order come out with mergeable
// neighbours merged.
class SpanCoalescer {
 public:
  SpanCoalescer() = default;
  void reserve(std::size_t span_count) { out_.reserve(span_count); }

  void push(Span span);
  // Pushes the one-id text span [id] without building it.
  void push_text_token(Rank id);
  // The merged spans; the coalescer is empty afterwards.
  std::vector<Span> finish();

 private:
  std::vector<Span> out_;
  std::optional<Span> pending_;
};

// The atomized form of a span list in flat arrays: one 8-byte atom per single-token span
// (a text atom holds its id, a padding atom stands for a padding span of 1) plus, aside, the
// image and dmel spans, which atomize whole. This is what comparing and splitting long
// renderings works on; atom i is the i-th span of atomize_spans of the same list.
class AtomizedSpans {
 public:
  AtomizedSpans() = default;
  explicit AtomizedSpans(std::span<const Span> spans);

  std::size_t size() const { return atoms_.size(); }

  // Atom i as a span.
  Span span_at(std::size_t i) const;
  // True when atom i of this list and atom j of `other` are equal spans.
  bool atom_equals(std::size_t i, const AtomizedSpans& other, std::size_t j) const;
  // True when `prefix` has at most as many atoms and each equals the atom at its position.
  bool starts_with(const AtomizedSpans& prefix) const;
  // Pushes atoms [begin, end) to `out`.
  void push_to(SpanCoalescer& out, std::size_t begin, std::size_t end) const;

 private:
  enum class Kind : std::uint8_t { kText, kPadding, kWhole };
  struct Atom {
    std::uint32_t value;  // kText: the token id; kWhole: index into wholes_; kPadding: 1
    Kind kind;
  };
  std::vector<Atom> atoms_;
  std::vector<Span> wholes_;
};

// A span inside a training example.
struct TokenSpan {
  Span span;

  friend bool operator==(const TokenSpan&, const TokenSpan&) = default;
};

// One supervised fine-tuning example: the input spans and one loss weight per input token,
// aligned with the input, not shifted. Producers keep the counts equal; the value does not
// enforce it.
struct TrainingExample {
  std::vector<TokenSpan> input_token_spans;
  std::vector<float> per_token_loss_weight_unshifted;

  friend bool operator==(const TrainingExample&, const TrainingExample&) = default;
};

}  // namespace ossel
