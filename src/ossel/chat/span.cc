// Span operations: token counts, copy-on-write token lists, merging, atomizing, truncation.
#include "ossel/chat/span.h"

#include <algorithm>
#include <limits>

#include "ossel/base/panic.h"

namespace ossel {
namespace {

// Pointer equality comes first: the same tensor, or two null handles, counts as equal without
// reading any data. A null against a non-null is unequal. Only two distinct tensors reach
// ConcurrentTensor::equals.
bool tensors_equal(const SharedTensor& a, const SharedTensor& b) {
  if (a == b) return true;
  if (a == nullptr || b == nullptr) return false;
  return a->equals(*b);
}

// Whether two dmel tensors can be joined along dimension 0: the same number of dimensions, at
// least one, and equal sizes in every other dimension. For the frames-by-bins tensors of the
// audio pipeline this is "equal bin counts"; it also keeps a scalar or a shape mismatch from
// reaching the tensor library's concatenation, which would fail.
bool dmel_joinable(const ConcurrentTensor& a, const ConcurrentTensor& b) {
  const std::size_t rank = a.dim();
  if (rank == 0 || b.dim() != rank) return false;
  for (std::size_t d = 1; d < rank; ++d) {
    if (a.size(d) != b.size(d)) return false;
  }
  return true;
}

// Answers false without touching `a` when the target tokens differ, either tensor is null or the
// shapes cannot be joined. try_merge relies on this to leave both spans as they were after a
// refusal.
bool merge_dmel(DmelTokenSpan& a, const DmelTokenSpan& b) {
  if (a.target_audio_token != b.target_audio_token || a.dmel == nullptr || b.dmel == nullptr ||
      !dmel_joinable(*a.dmel, *b.dmel)) {
    return false;
  }
  // A sole owner grows its tensor in place. Otherwise a new concatenated tensor replaces a's
  // handle, so other spans holding the old tensor keep seeing only their own frames.
  if (a.dmel.use_count() == 1) {
    a.dmel->append(*b.dmel, 0);  // no other span sees this tensor
  } else {
    a.dmel = a.dmel->concatenated(*b.dmel, 0);
  }
  return true;
}

}  // namespace

// Three cases. With no list yet, the holder gets a fresh empty one. A list shared with another
// holder is copied, so writes stay private. A sole holder gets its own list back without a copy.
// After a span is copied, both holders report use_count 2, so the first make_mut on either one
// copies.
std::vector<Rank>& SharedTokenList::make_mut() {
  if (!ids_) {
    ids_ = std::make_shared<std::vector<Rank>>();
  } else if (ids_.use_count() != 1) {
    ids_ = std::make_shared<std::vector<Rank>>(*ids_);
  }
  return *ids_;
}

// An empty holder returns a new empty list rather than null, so callers can always read the
// vector. Otherwise the returned handle shares the list and raises its use count.
std::shared_ptr<const std::vector<Rank>> SharedTokenList::holder() const {
  if (!ids_) return std::make_shared<const std::vector<Rank>>();
  return ids_;
}

bool operator==(const DmelTokenSpan& a, const DmelTokenSpan& b) {
  return a.target_audio_token == b.target_audio_token && tensors_equal(a.dmel, b.dmel);
}

// A dmel span with a null tensor counts 0 tokens. Image and padding spans report their stored
// num_tokens.
std::uint64_t Span::token_count() const {
  struct Count {
    std::uint64_t operator()(const EncodedTextTokenSpan& s) const { return s.tokens.size(); }
    std::uint64_t operator()(const ImageAssetPointerTokenSpan& s) const { return s.num_tokens; }
    std::uint64_t operator()(const DmelTokenSpan& s) const { return s.dmel ? s.dmel->size(0) : 0; }
    std::uint64_t operator()(const PaddingTokenSpan& s) const { return s.num_tokens; }
  };
  return std::visit(Count{}, as_variant());
}

// The text case answers true even when `next` has no ids, and then skips make_mut. An empty
// neighbour is therefore absorbed without copying a shared list.
bool Span::try_merge(Span& next) {
  if (auto* a = get_if<EncodedTextTokenSpan>()) {
    auto* b = next.get_if<EncodedTextTokenSpan>();
    if (b == nullptr) return false;
    const auto ids = b->tokens.ids();
    if (!ids.empty()) {
      std::vector<Rank>& list = a->tokens.make_mut();
      list.insert(list.end(), ids.begin(), ids.end());
    }
    return true;
  }
  if (auto* a = get_if<DmelTokenSpan>()) {
    auto* b = next.get_if<DmelTokenSpan>();
    return b != nullptr && merge_dmel(*a, *b);
  }
  if (auto* a = get_if<PaddingTokenSpan>()) {
    auto* b = next.get_if<PaddingTokenSpan>();
    // A sum beyond the 32-bit count would wrap; such neighbours stay apart.
    if (b == nullptr || b->num_tokens > std::numeric_limits<std::uint32_t>::max() - a->num_tokens) {
      return false;
    }
    a->num_tokens += b->num_tokens;
    return true;
  }
  // Image spans, and any pair of differing kinds, reach this line.
  return false;
}

std::vector<Span> Span::atomize() const {
  std::vector<Span> out;
  if (const auto* text = get_if<EncodedTextTokenSpan>()) {
    out.reserve(text->tokens.size());
    for (Rank id : text->tokens) out.push_back(Span::text({id}));
  } else if (const auto* padding = get_if<PaddingTokenSpan>()) {
    // A padding span of n becomes n spans of 1. A padding span of 0, like an empty text span,
    // yields no atoms at all.
    out.assign(padding->num_tokens, Span::padding(1));
  } else {
    out.push_back(*this);
  }
  return out;
}

// A text span already no longer than `count` is not made exclusive. A shared list is copied only
// when ids are actually removed.
bool Span::truncate_tokens(std::uint64_t count) {
  auto* text = get_if<EncodedTextTokenSpan>();
  if (text == nullptr) return false;
  if (text->tokens.size() > count) text->tokens.make_mut().resize(count);
  return true;
}

std::uint64_t total_token_count(std::span<const Span> spans) {
  std::uint64_t total = 0;
  for (const Span& span : spans) total += span.token_count();
  return total;
}

// A refused merge leaves both spans intact, so the pending span is emitted unchanged and the new
// span takes its place. The first push only fills the pending slot.
void SpanCoalescer::push(Span span) {
  if (pending_.has_value() && pending_->try_merge(span)) return;
  if (pending_.has_value()) out_.push_back(std::move(*pending_));
  pending_.emplace(std::move(span));
}

// Appending to a pending text list gives the same spans as push(Span::text({id})) without
// allocating a one-id list. After the first append the list is exclusive, so later appends do not
// copy.
void SpanCoalescer::push_text_token(Rank id) {
  if (pending_.has_value()) {
    if (auto* text = pending_->get_if<EncodedTextTokenSpan>()) {
      text->tokens.make_mut().push_back(id);
      return;
    }
    out_.push_back(std::move(*pending_));
  }
  pending_.emplace(Span::text({id}));
}

// The last pending span is emitted here; without this call it would never reach the output.
std::vector<Span> SpanCoalescer::finish() {
  if (pending_.has_value()) out_.push_back(std::move(*pending_));
  pending_.reset();
  return std::move(out_);
}

std::vector<Span> coalesce_spans(std::vector<Span> spans) {
  SpanCoalescer coalescer;
  coalescer.reserve(spans.size());
  for (Span& span : spans) coalescer.push(std::move(span));
  return coalescer.finish();
}

std::vector<Span> atomize_spans(std::vector<Span> spans) {
  std::vector<Span> out;
  // The token count is an upper bound on the atom count, because an image or dmel span counts its
  // tokens but yields one atom. The 1 << 20 cap limits the up-front reservation; longer outputs
  // grow as usual.
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(total_token_count(spans), 1 << 20)));
  for (const Span& span : spans) {
    std::vector<Span> atoms = span.atomize();
    std::move(atoms.begin(), atoms.end(), std::back_inserter(out));
  }
  return out;
}

// Two passes: the first counts atoms exactly as the second produces them, so atoms_ is allocated
// once.
AtomizedSpans::AtomizedSpans(std::span<const Span> spans) {
  std::uint64_t atom_count = 0;
  for (const Span& span : spans) {
    if (const auto* text = span.get_if<EncodedTextTokenSpan>()) {
      atom_count += text->tokens.size();
    } else if (const auto* padding = span.get_if<PaddingTokenSpan>()) {
      atom_count += padding->num_tokens;
    } else {
      ++atom_count;
    }
  }
  atoms_.reserve(static_cast<std::size_t>(atom_count));
  for (const Span& span : spans) {
    if (const auto* text = span.get_if<EncodedTextTokenSpan>()) {
      for (Rank id : text->tokens) atoms_.push_back(Atom{id, Kind::kText});
    } else if (const auto* padding = span.get_if<PaddingTokenSpan>()) {
      atoms_.insert(atoms_.end(), padding->num_tokens, Atom{1, Kind::kPadding});
    } else {
      // A whole span's index must fit in the 32-bit atom value, so the list of whole spans is
      // bounded before an index could wrap.
      if (wholes_.size() >= std::numeric_limits<std::uint32_t>::max()) {
        panic("AtomizedSpans: too many image and audio spans");
      }
      atoms_.push_back(Atom{static_cast<std::uint32_t>(wholes_.size()), Kind::kWhole});
      wholes_.push_back(span);
    }
  }
}

// The panic after the switch is reached only for a Kind outside its three enumerators.
Span AtomizedSpans::span_at(std::size_t i) const {
  const Atom& atom = atoms_[i];
  switch (atom.kind) {
    case Kind::kText:
      return Span::text({atom.value});
    case Kind::kPadding:
      return Span::padding(1);
    case Kind::kWhole:
      return wholes_[atom.value];
  }
  panic("AtomizedSpans: bad atom kind");
}

// Kinds must match first, so a text atom for id 1 never equals a padding atom, whose value is also
// 1. Whole atoms compare the stored spans, not their indices, because equal spans can sit at
// different indices in the two lists.
bool AtomizedSpans::atom_equals(std::size_t i, const AtomizedSpans& other, std::size_t j) const {
  const Atom& a = atoms_[i];
  const Atom& b = other.atoms_[j];
  if (a.kind != b.kind) return false;
  if (a.kind == Kind::kWhole) return wholes_[a.value] == other.wholes_[b.value];
  return a.value == b.value;
}

// Atoms are compared position by position over the prefix's length; an empty prefix always
// matches.
bool AtomizedSpans::starts_with(const AtomizedSpans& prefix) const {
  if (prefix.size() > size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (!atom_equals(i, prefix, i)) return false;
  }
  return true;
}

// `end` is clamped to the atom count, and begin >= end pushes nothing. Text atoms go through
// push_text_token and padding atoms merge through try_merge, so runs of atoms are rebuilt as
// single spans.
void AtomizedSpans::push_to(SpanCoalescer& out, std::size_t begin, std::size_t end) const {
  for (std::size_t i = begin; i < end && i < atoms_.size(); ++i) {
    const Atom& atom = atoms_[i];
    switch (atom.kind) {
      case Kind::kText:
        out.push_text_token(atom.value);
        break;
      case Kind::kPadding:
        out.push(Span::padding(1));
        break;
      case Kind::kWhole:
        out.push(wholes_[atom.value]);
        break;
    }
  }
}

}  // namespace ossel
