// The libtorch container service of the span serialization (see the header).
#include "ossel/serial/libtorch_tensor_bytes.h"

#include <cstdint>
#include <span>
#include <vector>

#include "ossel/media/libtorch_tensor.h"
#include "ossel/serial/tensor_bytes.h"

namespace ossel::serial {
namespace {

StatusOr<std::vector<std::uint8_t>> libtorch_to_bytes(const ConcurrentTensor& tensor) {
  // The runtime type decides: any ConcurrentTensor other than a LibtorchTensor fails with Internal
  // rather than producing bytes.
  const auto* libtorch = dynamic_cast<const LibtorchTensor*>(&tensor);
  if (libtorch == nullptr) {
    return std::unexpected(
        Status(StatusCanonical::kInternal, "the dmel tensor is not a libtorch tensor"));
  }
  return libtorch->to_container_bytes();
}

StatusOr<SharedTensor> libtorch_from_bytes(std::span<const std::uint8_t> bytes) {
  return LibtorchTensor::from_container_bytes(bytes);
}

}  // namespace

// Both functions are registered together, so the writer and the reader of container bytes always
// come from libtorch.
void install_libtorch_tensor_bytes() {
  set_tensor_container_service(TensorContainerService{&libtorch_to_bytes, &libtorch_from_bytes});
}

}  // namespace ossel::serial
