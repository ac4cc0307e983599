// The tensor container services behind the dmel field of audio spans: a tensor's container
// bytes and a new tensor from container bytes.
//
// ConcurrentTensor does not offer these operations itself yet, so a tensor library installs
// them here (the in-memory tensor has none); until one is installed both operations fail with
// FAILED_PRECONDITION.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "ossel/base/status.h"
#include "ossel/media/concurrent_tensor.h"

namespace ossel::serial {

struct TensorContainerService {
  // The container bytes of `tensor`, made under the tensor's lock; the tensor is unchanged.
  StatusOr<std::vector<std::uint8_t>> (*to_container_bytes)(const ConcurrentTensor& tensor) =
      nullptr;
  // A new tensor with one owner read from `bytes`; nothing is made on failure.
  StatusOr<SharedTensor> (*from_container_bytes)(std::span<const std::uint8_t> bytes) = nullptr;
};

// Installs the service; thread-safe. A service with null members restores "none installed".
void set_tensor_container_service(TensorContainerService service);

StatusOr<std::vector<std::uint8_t>> tensor_to_container_bytes(const ConcurrentTensor& tensor);
StatusOr<SharedTensor> tensor_from_container_bytes(std::span<const std::uint8_t> bytes);

}  // namespace ossel::serial
