// Persisted forms of the content items and the content union.
#include "ossel/serial/detail/api.h"
#include "ossel/serial/detail/content_tables.h"

namespace ossel::serial {
namespace detail {

// Content is written and read as a payload union (a one-entry map from variant name to payload),
// not as a structure.
template <>
struct CodecOf<Content> {
  using type = UnionCodec<Content>;
};

}  // namespace detail

// Explicit instantiations of every serial entry point for each content item and for the Content
// union.
OSSEL_SERIAL_INSTANTIATE(Text);
OSSEL_SERIAL_INSTANTIATE(Thinking);
OSSEL_SERIAL_INSTANTIATE(ToolError);
OSSEL_SERIAL_INSTANTIATE(ThinkingEffort);
OSSEL_SERIAL_INSTANTIATE(ModelEndSampling);
OSSEL_SERIAL_INSTANTIATE(Content);
// The readers from a parsed JSON value, instantiated for the same six types.
OSSEL_SERIAL_INSTANTIATE_STATE_READER(Text);
OSSEL_SERIAL_INSTANTIATE_STATE_READER(Thinking);
OSSEL_SERIAL_INSTANTIATE_STATE_READER(ToolError);
OSSEL_SERIAL_INSTANTIATE_STATE_READER(ThinkingEffort);
OSSEL_SERIAL_INSTANTIATE_STATE_READER(ModelEndSampling);
OSSEL_SERIAL_INSTANTIATE_STATE_READER(Content);

}  // namespace ossel::serial
