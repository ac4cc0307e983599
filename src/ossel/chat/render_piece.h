// RenderPiece: one item of the flat list a format renders a conversation into before the list
// is encoded into token spans (ordinary text, a special token by bare name, an image, audio).
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "ossel/media/media_pointer.h"

namespace ossel {

struct RenderPiece {
  // Ordinary text, encoded as such (special-token spellings inside stay text).
  struct Text {
    std::string text;
    friend bool operator==(const Text&, const Text&) = default;
  };
  // The bare name of a special token (e.g. "im_end"), encoded to exactly one id.
  struct SpecialToken {
    std::string name;
    friend bool operator==(const SpecialToken&, const SpecialToken&) = default;
  };
  struct Image {
    ImagePointer pointer;
    friend bool operator==(const Image&, const Image&) = default;
  };
  struct Audio {
    AudioPointer pointer;
    friend bool operator==(const Audio&, const Audio&) = default;
  };
  // Alternatives in their fixed order.
  using Variant = std::variant<Text, SpecialToken, Image, Audio>;

  Variant value;

  static RenderPiece text(std::string text) { return RenderPiece{Text{std::move(text)}}; }
  static RenderPiece special(std::string name) {
    return RenderPiece{SpecialToken{std::move(name)}};
  }
  static RenderPiece image(ImagePointer pointer) { return RenderPiece{Image{std::move(pointer)}}; }
  static RenderPiece audio(AudioPointer pointer) { return RenderPiece{Audio{std::move(pointer)}}; }

  friend bool operator==(const RenderPiece&, const RenderPiece&) = default;
};

// ---- Item makers for a format's fixed texts and markers, which are string_views.

// A Text piece holding a copy of `text`.
inline RenderPiece text_item(std::string_view text) { return RenderPiece::text(std::string(text)); }
// A SpecialToken piece for the bare name `name`.
inline RenderPiece special_item(std::string_view name) {
  return RenderPiece::special(std::string(name));
}
// A marker token: the special token `name` or, with `special` false, its spelling as text (for
// the flavors and modes that write markers as plain text).
inline RenderPiece marker(std::string_view name, bool special) {
  return special ? special_item(name) : text_item(name);
}

}  // namespace ossel
