// Tokenizer and its sixteen subclasses: the method table of the base, one row per subclass.
//
// Every method takes a shared borrow of the receiver, converts its argument with the GIL held,
// calls the shared tokenizer and converts the result. Long encodes and decodes run with the GIL
// released (thresholds below), so that other Python threads proceed meanwhile.
#include "ossel/python/models/tokenizer_classes.h"

#include <fmt/format.h>

#include <array>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "ossel/python/core/convert.h"
#include "ossel/python/core/entry.h"
#include "ossel/python/models/o200k_tokenizers.h"
#include "ossel/python/core/object.h"
#include "ossel/python/core/token_id_list.h"

namespace ossel::python {
namespace {

using Self = Object<TokenizerClass>;

// Releasing and retaking an uncontended GIL costs about 60 ns a call (encode_ordinary("hi")
// took 189 ns, 243 ns when always released); encoding 1 KiB of text takes 6-14 us and decoding
// 256 ids (about 1 KiB of text) about 8 us, so from these sizes on the release costs at most 1%
// and other Python threads run during the work (bench/python_api_vs_tiktoken.py, "gil").
constexpr std::size_t kReleaseGilMinTextBytes = 1024;
// Both thresholds are inclusive: encode_ordinary releases the GIL for text of 1024 UTF-8 bytes or
// more, and decode_with for 256 ids or more. The text count is in bytes, not characters, so 400
// three-byte CJK characters (1200 bytes) already release.
constexpr std::size_t kReleaseGilMinIds = 256;

// Runs `work` with the GIL released when `is_long`, else as it is.
template <class Work>
auto run_pure(bool is_long, Work&& work) {
  // Both branches return `work()`, so the deduced return type is the same whether or not the GIL
  // is released.
  if (!is_long) return work();
  // The release lasts only for this scope, so the GIL is held again once the result leaves the
  // function. `work` must therefore touch no Python object, which is why callers convert arguments
  // before the call and results after it.
  GilRelease release;
  return work();
}

// ---------------------------------------------------------------------------- conversions

// A `str` argument as a view of its UTF-8 form, which the interpreter keeps inside the object:
// valid while the caller holds the argument, which outlives the call.
PyResult<std::string_view> text_arg(const Args& args, std::size_t index) {
  PyObject* object = args[index];
  // PyUnicode_Check accepts str subclasses too. On a type error, the note names the parameter,
  // such as "text" or "name".
  if (!PyUnicode_Check(object)) {
    raise_not_instance(object, "str");
    add_argument_note(args.name(index));
    return raised();
  }
  // The UTF-8 form is cached inside the str object, and the size excludes the terminating NUL. An
  // empty str gives size 0 and an empty view.
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(object, &size);  // lone surrogates: the
  if (data == nullptr) {                                      // interpreter's encode error
    add_argument_note(args.name(index));
    return raised();
  }
  // After a successful call the size is non-negative, so the cast keeps its value.
  return std::string_view(data, static_cast<std::size_t>(size));
}

// A list of token ids (the list rule with the unsigned 32-bit rule per element).
PyResult<std::vector<Rank>> token_ids_arg(const Args& args, std::size_t index) {
  // The result is an owned vector, so the decode work that follows reads no Python object while
  // the GIL may be released.
  return arg<std::vector<Rank>>(args, index);
}

// Every engine TokenizerError surfaces as ValueError with the error's text. Returning a null PyRef
// lets a method write `return raise_tokenizer_error(...)` as its failure result.
PyRef raise_tokenizer_error(const TokenizerError& error) {
  raise_message(PyExc_ValueError, error.to_string());
  return {};
}

// This copies the bytes into a new bytes object. If allocation fails, the result is null with the
// Python error set, which callers pass straight through.
PyRef bytes_to_py(const std::string& bytes) {
  return PyRef::steal(
      PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size())));
}

// PyUnicode_FromStringAndSize decodes strictly, so bytes that are not valid UTF-8 give a null
// result with UnicodeDecodeError. The callers here are decode_strict (after the engine's strict
// decode) and the eos/bos getters.
PyRef text_to_py(std::string_view text) {
  return PyRef::steal(
      PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

// "<|{name}|>", unless the name is already written with angle brackets ("<s>", "<think>").
std::string wrap_special_token_name(std::string&& name) {
  // For example, "<s>" and "<think>" come back unchanged, "message_user" becomes
  // "<|message_user|>", and an empty name fails the emptiness test and becomes "<||>".
  if (!name.empty() && name.front() == '<' && name.back() == '>') return std::move(name);
  return fmt::format("<|{}|>", name);
}

// ------------------------------------------------------------------------------- methods

constexpr std::string_view kTextParams[] = {"text"};
constexpr std::string_view kTokenIdsParams[] = {"token_ids"};
constexpr std::string_view kNameParams[] = {"name"};
constexpr std::string_view kTokenIdParams[] = {"token_id"};

// Each Tokenizer method built from this takes one required argument. Errors name the class
// "Tokenizer" and the given function.
constexpr ArgSpec one_argument(std::string_view function,
                               std::span<const std::string_view> params) {
  return ArgSpec{
      .class_name = "Tokenizer", .function = function, .positional = params, .required = 1};
}
// The specs are constexpr so that they can serve as template arguments of method_fastcall in the
// method table.
constexpr ArgSpec kEncodeOrdinarySpec = one_argument("encode_ordinary", kTextParams);
constexpr ArgSpec kDecodeSpec = one_argument("decode", kTokenIdsParams);
constexpr ArgSpec kDecodeStrictSpec = one_argument("decode_strict", kTokenIdsParams);
constexpr ArgSpec kDecodeBytesSpec = one_argument("decode_bytes", kTokenIdsParams);
constexpr ArgSpec kEncodeSpecialSpec = one_argument("encode_special", kNameParams);
constexpr ArgSpec kDecodeSpecialSpec = one_argument("decode_special", kTokenIdParams);
constexpr ArgSpec kIsSpecialTokenSpec = one_argument("is_special_token", kTokenIdParams);

PyRef encode_ordinary(Self& self, const Args& args) {
  PyResult<std::string_view> text = text_arg(args, 0);
  if (!text) return {};
  // The reference is taken before any release, so the lambda reads only C++ state.
  const ChatTokenizer& tokenizer = *self.value;
  // Worked example: "hi" (2 bytes) encodes with the GIL held; a 5000-byte document encodes with it
  // released.
  const bool is_long = text->size() >= kReleaseGilMinTextBytes;
  TokenizerResult<std::vector<Rank>> ids =
      run_pure(is_long, [&] { return tokenizer.encode_ordinary(*text); });
  // A failed encode raises ValueError here, after the GIL has been taken back.
  if (!ids) return raise_tokenizer_error(ids.error());
  // The result's conversion follows the same choice as the encode: long results use
  // token_id_list_releasing_gil, short ones plain to_py.
  return is_long ? token_id_list_releasing_gil(*ids) : to_py(*ids);
}

// decode, decode_strict and decode_bytes: ids in, one string of text or bytes out.
template <TokenizerResult<std::string> (ChatTokenizer::*Decode)(std::span<const Rank>) const,
          PyRef (*ToPy)(const std::string&)>
PyRef decode_with(Self& self, const Args& args) {
  // Conversion happens first, with the GIL held, and a bad list or element returns null with its
  // error already set.
  PyResult<std::vector<Rank>> ids = token_ids_arg(args, 0);
  if (!ids) return {};
  const ChatTokenizer& tokenizer = *self.value;
  // Here the threshold counts ids, not bytes. For example, 300 ids release the GIL and 10 ids do
  // not.
  TokenizerResult<std::string> decoded =
      run_pure(ids->size() >= kReleaseGilMinIds, [&] { return (tokenizer.*Decode)(*ids); });
  // Only the engine's decode can fail here. decode_bytes has no UTF-8 failure, so a ValueError on
  // invalid UTF-8 comes from decode_strict.
  if (!decoded) return raise_tokenizer_error(decoded.error());
  // If ToPy fails, its null result and Python error pass straight through.
  return ToPy(*decoded);
}

// This adapts text_to_py's string_view parameter to the `const std::string&` signature that the
// ToPy template parameter requires.
PyRef text_of(const std::string& text) { return text_to_py(text); }

// `decode` of the Python classes: the bytes of decode_bytes, made text by CPython's UTF-8 decoder
// with "replace", which puts one U+FFFD per maximal invalid subpart exactly as the engine's lossy
// decoder does (tests/python/test_decode_replacement.py), and is the text every tokenizer's
// `decode` gives. One pass over the bytes instead of two (the engine's check, then CPython's):
// 1.33 -> 1.10 ms for the 120k ids of the corpus' worst.txt.
PyRef text_replacing_of(const std::string& bytes) {
  // With "replace", invalid bytes never raise; only allocation failure gives null. For example,
  // "a\xE2\x82" (a truncated three-byte character) becomes "a" followed by one U+FFFD.
  return PyRef::steal(
      PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "replace"));
}

// This is a single lookup, so it always runs with the GIL held. A name the engine does not know
// becomes ValueError through raise_tokenizer_error.
PyRef encode_special(Self& self, const Args& args) {
  PyResult<std::string_view> name = text_arg(args, 0);
  if (!name) return {};
  TokenizerResult<Rank> id = self.value->encode_special(*name);
  if (!id) return raise_tokenizer_error(id.error());
  return to_py(*id);
}

// Past argument conversion there is no error path: the engine's answer, including the absent case,
// goes straight to to_py.
PyRef decode_special(Self& self, const Args& args) {
  PyResult<Rank> id = arg<Rank>(args, 0);
  if (!id) return {};
  return to_py(self.value->decode_special(*id));
}

// Ids outside the unsigned 32-bit range fail in arg<Rank> before the engine is asked.
PyRef is_special_token(Self& self, const Args& args) {
  PyResult<Rank> id = arg<Rank>(args, 0);
  if (!id) return {};
  return to_py(self.value->is_special_token(*id));
}

// Each call builds a new list from the engine's names, in the engine's order.
PyRef special_tokens(Self& self) { return to_py(self.value->special_tokens()); }

PyRef all_special_tokens(Self& self) {
  // The names come back by value and are rewritten in place before conversion, so the tokenizer's
  // own names stay bare.
  std::vector<std::string> names = self.value->special_tokens();
  for (std::string& name : names) name = wrap_special_token_name(std::move(name));
  return to_py(names);
}

// Both getters convert with text_to_py, so a token text that is not valid UTF-8 would raise rather
// than be replaced.
PyRef eos_token(Self& self) { return text_to_py(self.value->eos_token()); }
PyRef bos_token(Self& self) { return text_to_py(self.value->bos_token()); }

// decode and decode_bytes share the engine's decode_bytes and differ only in their converter.
// decode_strict uses the engine's strict decode. Every entry takes a shared borrow of the
// receiver.
const PyMethodDef kTokenizerMethods[] = {
    {"encode_ordinary",
     as_method(
         &method_fastcall<TokenizerClass, Borrow::kShared, kEncodeOrdinarySpec, &encode_ordinary>),
     METH_FASTCALL | METH_KEYWORDS,
     "encode_ordinary($self, text)\n--\n\n"
     "Text -> token ids (ordinary): special-token text is encoded literally and no BOS/EOS is\n"
     "added. Matches `tiktoken.encode_ordinary`. Use `encode_special` for a control token."},
    {"decode",
     as_method(&method_fastcall<TokenizerClass, Borrow::kShared, kDecodeSpec,
                                &decode_with<&ChatTokenizer::decode_bytes, &text_replacing_of>>),
     METH_FASTCALL | METH_KEYWORDS,
     "decode($self, token_ids)\n--\n\n"
     "Token ids -> text, lossy: bytes that aren't valid UTF-8 (e.g. a prefix splitting a\n"
     "multi-byte char) become `U+FFFD`, never raising. Matches `tiktoken.decode`."},
    {"decode_strict",
     as_method(&method_fastcall<TokenizerClass, Borrow::kShared, kDecodeStrictSpec,
                                &decode_with<&ChatTokenizer::decode_strict, &text_of>>),
     METH_FASTCALL | METH_KEYWORDS,
     "decode_strict($self, token_ids)\n--\n\n"
     "Like `decode`, but raises `ValueError` on invalid/incomplete UTF-8."},
    {"decode_bytes",
     as_method(&method_fastcall<TokenizerClass, Borrow::kShared, kDecodeBytesSpec,
                                &decode_with<&ChatTokenizer::decode_bytes, &bytes_to_py>>),
     METH_FASTCALL | METH_KEYWORDS,
     "decode_bytes($self, token_ids)\n--\n\n"
     "Token ids -> raw bytes, no UTF-8 handling. Matches `tiktoken.decode_bytes`."},
    {"encode_special",
     as_method(
         &method_fastcall<TokenizerClass, Borrow::kShared, kEncodeSpecialSpec, &encode_special>),
     METH_FASTCALL | METH_KEYWORDS,
     "encode_special($self, name)\n--\n\n"
     "One control token by its bare name (e.g. `\"message_user\"`). Raises if not a special."},
    {"decode_special",
     as_method(
         &method_fastcall<TokenizerClass, Borrow::kShared, kDecodeSpecialSpec, &decode_special>),
     METH_FASTCALL | METH_KEYWORDS,
     "decode_special($self, token_id)\n--\n\n"
     "Special token id -> bare name, or `None` if not a special token."},
    {"is_special_token",
     as_method(
         &method_fastcall<TokenizerClass, Borrow::kShared, kIsSpecialTokenSpec, &is_special_token>),
     METH_FASTCALL | METH_KEYWORDS, "is_special_token($self, token_id)\n--\n\n"},
    {"special_tokens", as_method(&method_noargs<TokenizerClass, Borrow::kShared, &special_tokens>),
     METH_NOARGS,
     "special_tokens($self)\n--\n\n"
     "Bare special-token names (e.g. `\"message_user\"`)."},
};

// Each of the three properties is read-only (null setter) and computed anew on every access.
const PyGetSetDef kTokenizerGetSet[] = {
    {"all_special_tokens", &getter<TokenizerClass, &all_special_tokens>, nullptr,
     "Special tokens wrapped as literal text (e.g. `\"<|message_user|>\"`).", nullptr},
    {"eos_token", &getter<TokenizerClass, &eos_token>, nullptr, nullptr, nullptr},
    {"bos_token", &getter<TokenizerClass, &bos_token>, nullptr, nullptr, nullptr},
};

// The subclasses get these members by inheritance through `.base = &TokenizerClass::def` below;
// their own blocks add only a constructor.
const MethodBlock kTokenizerBlock{.methods = kTokenizerMethods, .getset = kTokenizerGetSet};
const BlockRegistration kRegisterTokenizer(TokenizerClass::def, kTokenizerBlock);

// ------------------------------------------------------------------------------ subclasses

template <class T, StatusOr<std::shared_ptr<const T>> (*Getter)(const CellWaitHooks&)>
PyResult<SharedTokenizer> fetch_embedded() {
  // This adapts a getter that takes CellWaitHooks to the no-argument signature of Subclass::fetch,
  // so both kinds of row fit one table.
  return fetch_embedded_tokenizer<T, Getter>();
}

template <class T, PyResult<std::shared_ptr<const T>> (*Getter)()>
PyResult<SharedTokenizer> fetch_from_package() {
  // The return relies on PyResult converting the concrete tokenizer pointer to SharedTokenizer.
  return Getter();
}

struct Subclass {
  // This must equal the row's index in kSubclasses; the static_assert below checks it.
  TokenizerClassId id;
  const char* qualified_name;
  const char* doc;  // the text signature, then what the tokenizer is for
  // This is used as the class name in constructor argument errors (kNewSpec).
  std::string_view name;
  // This is called on every construction of the class. Rows may share one getter: KimiK2Instruct
  // uses the K2 base getter, and KimiK26 uses the K2.5 getter.
  PyResult<SharedTokenizer> (*fetch)();
};

// What every subclass docstring ends with (a literal, so that the rows can append it).
#define OSSEL_TOKENIZER_DOC_TAIL                                                            \
  "\n\nBuilt once per process on first use and shared by every object and renderer of the\n" \
  "vocabulary; usable from any thread. Text goes in with `encode_ordinary`, control tokens\n"  \
  "with `encode_special`."

// One row per class, in registration order (the order of TokenizerClassId).
constexpr Subclass kSubclasses[] = {
    {TokenizerClassId::kO200kBaseChat, "ossel_renderers.tokenizers.O200kBaseChatTokenizer",
     "O200kBaseChatTokenizer()\n--\n\n"
     "o200k_base with the chat special tokens, read from the package's data file\n"
     "o200k_base.tiktoken." OSSEL_TOKENIZER_DOC_TAIL,
     "O200kBaseChatTokenizer",
     &fetch_from_package<O200kBaseChatTokenizer, &shared_o200k_base_chat_tokenizer>},
    {TokenizerClassId::kQwen3, "ossel_renderers.tokenizers.Qwen3Tokenizer",
     "Qwen3Tokenizer()\n--\n\n"
     "The Qwen3 vocabulary and special tokens (the tokenizer of `Qwen3`)." OSSEL_TOKENIZER_DOC_TAIL,
     "Qwen3Tokenizer",
     &fetch_embedded<Qwen3Tokenizer, &shared_qwen3_tokenizer>},
    {TokenizerClassId::kQwen35, "ossel_renderers.tokenizers.Qwen35Tokenizer",
     "Qwen35Tokenizer()\n--\n\n"
     "The Qwen3.5 vocabulary and special tokens (the tokenizer of `Qwen35` and `Qwen38`)."
         OSSEL_TOKENIZER_DOC_TAIL,
     "Qwen35Tokenizer",
     &fetch_embedded<Qwen35Tokenizer, &shared_qwen35_tokenizer>},
    {TokenizerClassId::kNemotron3, "ossel_renderers.tokenizers.Nemotron3Tokenizer",
     "Nemotron3Tokenizer()\n--\n\n"
     "The Nemotron 3 vocabulary and special tokens (the tokenizer of `Nemotron3`)."
         OSSEL_TOKENIZER_DOC_TAIL,
     "Nemotron3Tokenizer",
     &fetch_embedded<Nemotron3Tokenizer, &shared_nemotron3_tokenizer>},
    {TokenizerClassId::kHarmony, "ossel_renderers.tokenizers.HarmonyTokenizer",
     "HarmonyTokenizer()\n--\n\n"
     "o200k_base with the Harmony special tokens of GPT-OSS, read from the package's data\n"
     "file o200k_base.tiktoken." OSSEL_TOKENIZER_DOC_TAIL,
     "HarmonyTokenizer",
     &fetch_from_package<HarmonyTokenizer, &shared_harmony_tokenizer>},
    {TokenizerClassId::kGlm, "ossel_renderers.tokenizers.GlmTokenizer", "GlmTokenizer()\n--\n\n"
     "The GLM-5 vocabulary and special tokens (GLM-5.2, GLM-5.3 and GLM-5.3-Flash)."
         OSSEL_TOKENIZER_DOC_TAIL,
     "GlmTokenizer", &fetch_embedded<GlmTokenizer, &shared_glm_tokenizer>},
    {TokenizerClassId::kDeepSeekV3, "ossel_renderers.tokenizers.DeepSeekV3Tokenizer",
     "DeepSeekV3Tokenizer()\n--\n\n"
     "The DeepSeek vocabulary with the special tokens of DeepSeek V3." OSSEL_TOKENIZER_DOC_TAIL,
     "DeepSeekV3Tokenizer",
     &fetch_embedded<DeepSeekTokenizer, &shared_deepseek_v3_tokenizer>},
    {TokenizerClassId::kDeepSeekR1, "ossel_renderers.tokenizers.DeepSeekR1Tokenizer",
     "DeepSeekR1Tokenizer()\n--\n\n"
     "The DeepSeek vocabulary with the special tokens of DeepSeek R1." OSSEL_TOKENIZER_DOC_TAIL,
     "DeepSeekR1Tokenizer",
     &fetch_embedded<DeepSeekTokenizer, &shared_deepseek_r1_tokenizer>},
    {TokenizerClassId::kDeepSeekV31, "ossel_renderers.tokenizers.DeepSeekV31Tokenizer",
     "DeepSeekV31Tokenizer()\n--\n\n"
     "The DeepSeek vocabulary with the special tokens of DeepSeek V3.1." OSSEL_TOKENIZER_DOC_TAIL,
     "DeepSeekV31Tokenizer",
     &fetch_embedded<DeepSeekTokenizer, &shared_deepseek_v31_tokenizer>},
    {TokenizerClassId::kDeepSeekV4, "ossel_renderers.tokenizers.DeepSeekV4Tokenizer",
     "DeepSeekV4Tokenizer()\n--\n\n"
     "The DeepSeek vocabulary with the special tokens of DeepSeek V4." OSSEL_TOKENIZER_DOC_TAIL,
     "DeepSeekV4Tokenizer",
     &fetch_embedded<DeepSeekTokenizer, &shared_deepseek_v4_tokenizer>},
    {TokenizerClassId::kDeepSeekV41, "ossel_renderers.tokenizers.DeepSeekV41Tokenizer",
     "DeepSeekV41Tokenizer()\n--\n\n"
     "The DeepSeek vocabulary with the special tokens of DeepSeek V4.1." OSSEL_TOKENIZER_DOC_TAIL,
     "DeepSeekV41Tokenizer",
     &fetch_embedded<DeepSeekTokenizer, &shared_deepseek_v41_tokenizer>},
    {TokenizerClassId::kKimiK2Thinking, "ossel_renderers.tokenizers.KimiK2ThinkingTokenizer",
     "KimiK2ThinkingTokenizer()\n--\n\n"
     "The Kimi vocabulary with the special tokens of Kimi K2 Thinking." OSSEL_TOKENIZER_DOC_TAIL,
     "KimiK2ThinkingTokenizer",
     &fetch_embedded<KimiTokenizer, &shared_kimi_k2_thinking_tokenizer>},
    {TokenizerClassId::kKimiK2Base, "ossel_renderers.tokenizers.KimiK2BaseTokenizer",
     "KimiK2BaseTokenizer()\n--\n\n"
     "The Kimi vocabulary with the special tokens of Kimi K2." OSSEL_TOKENIZER_DOC_TAIL,
     "KimiK2BaseTokenizer",
     &fetch_embedded<KimiTokenizer, &shared_kimi_k2_base_tokenizer>},
    {TokenizerClassId::kKimiK2Instruct, "ossel_renderers.tokenizers.KimiK2InstructTokenizer",
     "KimiK2InstructTokenizer()\n--\n\n"
     "The Kimi vocabulary with the special tokens of Kimi K2 (the same as\n"
     "`KimiK2BaseTokenizer`)." OSSEL_TOKENIZER_DOC_TAIL,
     "KimiK2InstructTokenizer",
     &fetch_embedded<KimiTokenizer, &shared_kimi_k2_base_tokenizer>},
    {TokenizerClassId::kKimiK25, "ossel_renderers.tokenizers.KimiK25Tokenizer",
     "KimiK25Tokenizer()\n--\n\n"
     "The Kimi vocabulary with the special tokens of Kimi K2.5." OSSEL_TOKENIZER_DOC_TAIL,
     "KimiK25Tokenizer",
     &fetch_embedded<KimiTokenizer, &shared_kimi_k25_tokenizer>},
    {TokenizerClassId::kKimiK26, "ossel_renderers.tokenizers.KimiK26Tokenizer",
     "KimiK26Tokenizer()\n--\n\n"
     "The Kimi vocabulary with the special tokens of Kimi K2.6 (the same as\n"
     "`KimiK25Tokenizer`)." OSSEL_TOKENIZER_DOC_TAIL,
     "KimiK26Tokenizer",
     &fetch_embedded<KimiTokenizer, &shared_kimi_k25_tokenizer>},
};
#undef OSSEL_TOKENIZER_DOC_TAIL
// The row count sizes kSubclassBlocks and g_subclass_defs, so a row added without a matching
// TokenizerClassId fails to compile.
static_assert(std::size(kSubclasses) == kTokenizerSubclassCount);
// tokenizer_class_def and fetch_tokenizer index the tables by the enum's value, so each row must
// sit at its id. For example, kHarmony is row 4, and its id must cast to 4.
static_assert([] {
  for (std::size_t i = 0; i < std::size(kSubclasses); ++i) {
    if (static_cast<std::size_t>(kSubclasses[i].id) != i) return false;
  }
  return true;
}());

// There is one spec per class, so a wrong call reports the class actually called. No arguments are
// accepted.
template <std::size_t I>
constexpr ArgSpec kNewSpec{
    .class_name = kSubclasses[I].name, .function = "__new__", .positional = {}, .required = 0};

// The constructor: fetch the shared tokenizer, then create the object of the class called.
template <std::size_t I>
PyRef construct(PyTypeObject* type, const Args& /*none*/) {
  // The fetch yields the process-wide shared tokenizer, so every object of one class refers to the
  // same tokenizer.
  PyResult<SharedTokenizer> tokenizer = kSubclasses[I].fetch();
  if (!tokenizer) return {};
  // `type` is the class that was called, so the new object has the subclass type while sharing the
  // base layout.
  return create_object<TokenizerClass>(type, std::move(*tokenizer));
}

// The only slot is tp_new; every other behaviour comes from the base class.
template <std::size_t I>
const PyType_Slot kSubclassSlots[] = {
    {Py_tp_new, as_slot(&constructor<kNewSpec<I>, &construct<I>>)},
};

template <std::size_t... I>
constexpr std::array<MethodBlock, sizeof...(I)> subclass_blocks(std::index_sequence<I...>) {
  // The pack expansion builds one block per row at compile time, each pointing at its own
  // constructor slot.
  return {MethodBlock{.slots = kSubclassSlots<I>}...};
}
// The defs below hold the address of each block, so this array lives at namespace scope for the
// whole program.
const std::array<MethodBlock, kTokenizerSubclassCount> kSubclassBlocks =
    subclass_blocks(std::make_index_sequence<kTokenizerSubclassCount>());

template <std::size_t... I>
constexpr std::array<ClassDef, sizeof...(I)> subclass_defs(std::index_sequence<I...>) {
  // The subclasses are final and not thread-bound, unlike renderer objects. They reuse the base's
  // size and dealloc because their objects have the base's Object<TokenizerClass> layout.
  return {ClassDef{.qualified_name = kSubclasses[I].qualified_name,
                   .doc = kSubclasses[I].doc,
                   .base = &TokenizerClass::def,
                   .subclassable = false,
                   .thread_bound = false,
                   .has_gc = false,
                   .basicsize = sizeof(Self),
                   .dealloc = &dealloc<TokenizerClass>,
                   .generated = &kSubclassBlocks[I]}...};
}
// constinit makes the table exist before any dynamic initializer reads it. It stays non-const
// because tokenizer_class_def hands out mutable references.
constinit std::array<ClassDef, kTokenizerSubclassCount> g_subclass_defs =
    subclass_defs(std::make_index_sequence<kTokenizerSubclassCount>());

}  // namespace

// Unlike its sixteen subclasses, the base class can be subclassed.
constinit ClassDef TokenizerClass::def = class_def<TokenizerClass>(
    "ossel_renderers.tokenizers.Tokenizer",
    "Python tokenizer: text <-> token ids, plus special-token helpers.\n\n"
    "`subclass` lets each wheel expose a named subclass that supplies the encoder.",
    /*subclassable=*/true);

ClassDef& tokenizer_class_def(TokenizerClassId id) {
  // This indexes by the enum's value, which the static_asserts above tie to the row order.
  return g_subclass_defs[static_cast<std::size_t>(id)];
}

PyResult<SharedTokenizer> fetch_tokenizer(TokenizerClassId id) {
  // This gives the shared tokenizer without creating a Python object, by the same fetch that the
  // class's constructor calls.
  return kSubclasses[static_cast<std::size_t>(id)].fetch();
}

PyResult<PyRef> wrap_tokenizer_object(TokenizerClassId id, SharedTokenizer tokenizer) {
  // The new object has the Python type of the subclass named by `id` and holds the tokenizer it is
  // given. A null object means the Python error is already set.
  PyRef object =
      create_object<TokenizerClass>(type_object(tokenizer_class_def(id)), std::move(tokenizer));
  if (!object) return raised();
  return object;
}

PyResult<SharedTokenizer> tokenizer_from_py(PyObject* object) {
  // PyObject_TypeCheck also accepts every subclass, so any of the sixteen tokenizer classes
  // passes.
  if (!PyObject_TypeCheck(object, type_object(TokenizerClass::def))) {
    raise_not_instance(object, "Tokenizer");
    return raised();
  }
  Self* source = object_of<TokenizerClass>(object);
  // The borrow is held only while the tokenizer handle is read out. The returned handle keeps the
  // tokenizer alive independently of the Python object.
  SharedBorrow<TokenizerClass> borrow(source);
  if (!borrow) {
    PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
    return raised();
  }
  return source->value;
}

}  // namespace ossel::python
