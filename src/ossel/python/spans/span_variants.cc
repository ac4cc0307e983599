// EncodedTextTokenSpan and PaddingTokenSpan: the two span variants whose token count is a plain
// number of positions, with `token_count()` and `len()`; and the id-list conversion.
#include <fmt/format.h>

#include <string_view>

#include "ossel/python/core/data_class_persist.h"
#include "ossel/python/spans/span_classes.h"
#include "ossel/python/spans/span_members.h"

namespace ossel::python {

// Reads any Python sequence of ints through the vector-of-Rank converter, so each element must
// pass the unsigned 32-bit rule. On failure the converter's error is passed on; on success the
// vector is moved into a new shared list, so the ids are copied once.
PyResult<SharedTokenList> Converter<SharedTokenList>::from(PyObject* object) {
  PyResult<std::vector<Rank>> ids = from_py<std::vector<Rank>>(object);
  if (!ids) return raised();
  return SharedTokenList(std::move(*ids));
}

// Builds a new Python list from the shared ids. The returned list never aliases the span's ids, so
// changing it leaves the span unchanged.
PyRef Converter<SharedTokenList>::to(const SharedTokenList& ids) {
  return Converter<std::vector<Rank>>::to(ids.ids().data(), ids.size());
}

namespace {

// ---------------------------------------------------------------------- EncodedTextTokenSpan

using TextFamily = DataClass<EncodedTextTokenSpanClass>;
using TextSelf = Object<EncodedTextTokenSpanClass>;

// The count is the number of ids, so an empty token list gives 0, and through the length slot that
// span is false in a truth test.
std::uint64_t text_token_count(const EncodedTextTokenSpan& span) { return span.tokens.size(); }

// "EncodedTextTokenSpan(Tokens:5 [1, 2, ..., 5])": every id up to three, else the first two and
// the last.
PyRef text_repr(TextSelf& self) {
  const auto ids = self.value.tokens.ids();
  std::string text = fmt::format("EncodedTextTokenSpan(Tokens:{} [", ids.size());
  // Worked example: ids [7, 8, 9] print as "[7, 8, 9]", ids [1, 2, 3, 4, 5] as "[1, 2, ..., 5]",
  // and an empty list as "Tokens:0 []".
  if (ids.size() <= 3) {
    for (std::size_t i = 0; i < ids.size(); ++i) {
      fmt::format_to(std::back_inserter(text), "{}{}", i > 0 ? ", " : "", ids[i]);
    }
  } else {
    // Only reached with four or more ids, so ids[0], ids[1] and back() are all in range.
    fmt::format_to(std::back_inserter(text), "{}, {}, ..., {}", ids[0], ids[1], ids.back());
  }
  text += "])";
  return to_py(text);
}

// The ids are copied under the borrow and the list is built after it is released.
PyObject* get_int_tokens(PyObject* self, void* /*closure*/) noexcept {
  // A false acquire returns nullptr, leaving the error that the guard set as the getter's result.
  return guarded([&]() -> PyObject* {
    SharedTokenList ids;
    {
      // The inner scope ends the shared borrow before the Python list is built. Copying the
      // SharedTokenList under it shares the ids by reference count rather than copying them.
      auto* object = object_of<EncodedTextTokenSpanClass>(self);
      ReceiverGuard<EncodedTextTokenSpanClass, Borrow::kShared> guard(object);
      if (!guard.acquire()) return nullptr;
      ids = object->value.tokens;
    }
    return to_py(ids).release();
  });
}

// No setter is given, so int_tokens is read-only; assigning to it fails.
const PyGetSetDef kTextGetSet[] = {
    {"int_tokens", &get_int_tokens, nullptr, "Get the tokens as a list of integers", nullptr},
};
using TextCount = TokenCountMembers<EncodedTextTokenSpanClass, &text_token_count>;

// The family's methods, with the abbreviated repr in place of the debug form.
const MethodBlock kTextFamilyBlock{.methods = DataClassBlock<EncodedTextTokenSpanClass>::kMethods};
// Takes only the family's method table, not its whole block, so the constructor and the
// abbreviated repr come from kTextSlots below rather than from the family.
const BlockRegistration kRegisterTextFamily(EncodedTextTokenSpanClass::def, kTextFamilyBlock);
const PyMethodDef kTextMethods[] = {TextCount::method()};
const PyType_Slot kTextSlots[] = {
    TextFamily::new_slot(),
    {Py_tp_repr, as_slot(&repr<EncodedTextTokenSpanClass, &text_repr>)},
    TextCount::length_slot(),
};
// A second block on the same class def, adding token_count, the int_tokens property and the slots
// to the family's methods.
const MethodBlock kTextBlock{.methods = kTextMethods, .getset = kTextGetSet, .slots = kTextSlots};
const BlockRegistration kRegisterText(EncodedTextTokenSpanClass::def, kTextBlock);

// The family's records (its block is registered from its method table above), and the
// int_tokens property with the abbreviated repr.
StubAnnotation int_list() { return stub_list(stub_int(), StubForm::kOutput); }
// The stub record of what this file adds to the class: int_tokens typed as a list of int, and
// __repr__ returning str.
StubMethodBlock text_stubs() {
  return {.identity = &stub_identity_of<EncodedTextTokenSpanClass>,
          .getters = {stub_member(kTextGetSet[0], &int_list)},
          .methods = {{.name = "__repr__",
                       .returns = &stub_str,
                       .doc = "Return repr(self)."}},
          .source_file = "token_span_impl",
          .source_line = 1};
}
using TextStubs = DataClassStubs<EncodedTextTokenSpanClass>;
// The family's generated stub block with its constructor. Its __repr__ record is removed because
// text_stubs supplies one, which keeps a single __repr__ record for the class.
StubMethodBlock text_family_stubs() {
  StubMethodBlock block = TextStubs::block_with_constructor();
  block.source_file = "token_span_public";
  std::erase_if(block.methods, [](const StubMethod& m) { return m.name == std::string_view("__repr__"); });
  return block;
}
const StubClassLink kTextClassStubs(&TextStubs::class_record);
const StubBlockLink kTextFamilyStubs(&text_family_stubs);
const StubBlockLink kTextStubs(&text_stubs);

// -------------------------------------------------------------------------- PaddingTokenSpan

std::uint64_t padding_token_count(const PaddingTokenSpan& span) { return span.num_tokens; }
using PaddingCount = TokenCountMembers<PaddingTokenSpanClass, &padding_token_count>;

// PaddingTokenSpan takes the family block whole, default repr included, and the count members are
// registered as a separate block below.
const BlockRegistration kRegisterPaddingFamily(PaddingTokenSpanClass::def,
                                               DataClassBlock<PaddingTokenSpanClass>::kBlock);
const PyMethodDef kPaddingMethods[] = {PaddingCount::method()};
const PyType_Slot kPaddingSlots[] = {PaddingCount::length_slot()};
const MethodBlock kPaddingBlock{.methods = kPaddingMethods, .slots = kPaddingSlots};
const BlockRegistration kRegisterPadding(PaddingTokenSpanClass::def, kPaddingBlock);

}  // namespace

// Uses TextFamily::kGenerated, the same family whose method table is registered above without its
// slots.
constinit ClassDef EncodedTextTokenSpanClass::def = class_def<EncodedTextTokenSpanClass>(
    "ossel_renderers.chat.EncodedTextTokenSpan",
    "EncodedTextTokenSpan(tokens)\n--\n\n"
    "A span of token ids (`tokens`).",
    /*subclassable=*/false, &TextFamily::kGenerated);

constinit ClassDef PaddingTokenSpanClass::def = class_def<PaddingTokenSpanClass>(
    "ossel_renderers.chat.PaddingTokenSpan",
    "PaddingTokenSpan(num_tokens)\n--\n\n"
    "A span of `num_tokens` padding tokens.",
    /*subclassable=*/false, &DataClass<PaddingTokenSpanClass>::kGenerated);

}  // namespace ossel::python
