// Type names of the table-driven family tokenizers.
#include "ossel/tokenizers/fixed_family.h"

namespace ossel {

// A value outside the five enumerators, such as one cast from an integer, falls through to the
// generic name "FixedFamilyTokenizer".
std::string_view fixed_family_type_name(FixedFamily family) {
  switch (family) {
    case FixedFamily::kHarmony:
      return "HarmonyTokenizer";
    case FixedFamily::kQwen3:
      return "Qwen3Tokenizer";
    case FixedFamily::kQwen35:
      return "Qwen35Tokenizer";
    case FixedFamily::kGlm:
      return "GlmTokenizer";
    case FixedFamily::kNemotron3:
      return "Nemotron3Tokenizer";
  }
  return "FixedFamilyTokenizer";
}

}  // namespace ossel
