// Persisted forms of the parse events.
#include "ossel/serial/detail/api.h"
#include "ossel/serial/detail/update_tables.h"

namespace ossel::serial {
namespace detail {

// StreamingContentPart and Update are unions, so both are given UnionCodec, before the
// instantiations below.
template <>
struct CodecOf<StreamingContentPart> {
  using type = UnionCodec<StreamingContentPart>;
};
template <>
struct CodecOf<Update> {
  using type = UnionCodec<Update>;
};

}  // namespace detail

// No state readers here: all five types are excluded from StateReadable.
OSSEL_SERIAL_INSTANTIATE(StreamingMessageHeader);
OSSEL_SERIAL_INSTANTIATE(StreamingContentPart);
OSSEL_SERIAL_INSTANTIATE(StreamingContent);
OSSEL_SERIAL_INSTANTIATE(Update);
OSSEL_SERIAL_INSTANTIATE(ParseUpdate);

}  // namespace ossel::serial
