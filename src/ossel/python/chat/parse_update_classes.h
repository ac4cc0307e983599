// Class traits of the parse-event classes: StreamingContent (a chunk of text or thinking of the
// message being streamed) and ParseUpdate (one event: a new message header, a chunk or a
// completed message). Both hold a union field that is read-only and left out of
// `__getnewargs__` and `__setstate__`; pickling restores it.
#pragma once

#include <string_view>

#include "ossel/chat/update.h"
#include "ossel/python/chat/author_classes.h"
#include "ossel/python/chat/chat_classes.h"
#include "ossel/python/chat/message_class.h"
#include "ossel/python/core/class_converter.h"
#include "ossel/python/core/data_class.h"
#include "ossel/python/core/stub_records.h"
#include "ossel/serial/parse_update.h"

namespace ossel::python {

// A chunk: a Text or Thinking object (TypeError "Expected Content variant, got {}" otherwise),
// read as a new object of its class.
struct StreamingContentPartConversion {
  // Stubbed as the Text | Thinking union (a parameter also takes the keep marker); no record.
  static constexpr bool kStubRecorded = false;
  static constexpr bool kStubTakesKeep = true;
  static StubAnnotation stub_annotation(StubForm) { return stub_streaming_content_union(); }
  static PyResult<StreamingContentPart> from(PyObject* object);
  static PyRef to(const StreamingContentPart& part);
};

// An event: a StreamingMessageHeader, StreamingContent or Message object (TypeError "Expected
// Update variant, got {}" with the type's __name__ otherwise), read as a new object of the
// payload's class.
struct UpdateConversion {
  // Stubbed as the union of the accepted update classes (a parameter also takes the keep
  // marker); no record.
  static constexpr bool kStubRecorded = false;
  static constexpr bool kStubTakesKeep = true;
  static StubAnnotation stub_annotation(StubForm) { return stub_parse_update_union(); }
  static PyResult<Update> from(PyObject* object);
  static PyRef to(const Update& update);
};

// `StreamingContent(content_index, content=...)`.
struct StreamingContentClass {
  using Value = StreamingContent;
  using Base = void;
  static constexpr bool kThreadBound = false;
  static constexpr const char* kBackingName = "ossel_renderers.chat.StreamingContent";
  static constexpr std::string_view kName = "StreamingContent";
  using IndexField = Field<"content_index", &StreamingContent::content_index>;
  using ContentField = Field<"content", &StreamingContent::content, Access::kReadOnly,
                             StreamingContentPartConversion>;
  using Fields = FieldList<IndexField, ContentField>;
  using NewArgsFields = FieldList<IndexField>;
  using StateFields = FieldList<IndexField>;
  static ClassDef def;
};
template <>
struct ClassOf<StreamingContent> {
  using type = StreamingContentClass;
};

// `ParseUpdate(update=...)`: `copy` takes no argument and no state key is restorable.
struct ParseUpdateClass {
  using Value = ParseUpdate;
  using Base = void;
  static constexpr bool kThreadBound = false;
  static constexpr const char* kBackingName = "ossel_renderers.chat.ParseUpdate";
  static constexpr std::string_view kName = "ParseUpdate";
  using UpdateField = Field<"update", &ParseUpdate::update, Access::kReadOnly, UpdateConversion>;
  using Fields = FieldList<UpdateField>;
  using CopyFields = FieldList<>;
  using NewArgsFields = FieldList<>;
  using StateFields = FieldList<>;
  static ClassDef def;
};
template <>
struct ClassOf<ParseUpdate> {
  using type = ParseUpdateClass;
};

}  // namespace ossel::python
