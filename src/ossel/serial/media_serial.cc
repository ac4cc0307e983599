// Persisted forms of the media pointers and their format enumerations.
#include "ossel/serial/detail/api.h"
#include "ossel/serial/detail/media_tables.h"

namespace ossel::serial {
namespace detail {

template <>
struct CodecOf<ImageFormat> {
  using type = EnumCodec<ImageFormat>;
};
template <>
struct CodecOf<AudioFormat> {
  using type = EnumCodec<AudioFormat>;
};

}  // namespace detail

OSSEL_SERIAL_INSTANTIATE(ImageFormat);
OSSEL_SERIAL_INSTANTIATE(AudioFormat);
OSSEL_SERIAL_INSTANTIATE(ImagePointer);
OSSEL_SERIAL_INSTANTIATE(AudioPointer);
OSSEL_SERIAL_INSTANTIATE_STATE_READER(ImageFormat);
OSSEL_SERIAL_INSTANTIATE_STATE_READER(AudioFormat);
OSSEL_SERIAL_INSTANTIATE_STATE_READER(ImagePointer);
OSSEL_SERIAL_INSTANTIATE_STATE_READER(AudioPointer);

}  // namespace ossel::serial
