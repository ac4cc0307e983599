// The installed tensor container service.
#include "ossel/serial/tensor_bytes.h"

#include <atomic>

namespace ossel::serial {
namespace {

// A null pointer means "no service installed". The two operations are stored separately, so each
// one is checked on its own.
std::atomic<StatusOr<std::vector<std::uint8_t>> (*)(const ConcurrentTensor&)> g_to_bytes{nullptr};
std::atomic<StatusOr<SharedTensor> (*)(std::span<const std::uint8_t>)> g_from_bytes{nullptr};

Status no_service() {
  return Status(StatusCanonical::kFailedPrecondition, "no tensor container service is installed");
}

}  // namespace

// The two stores are not one atomic step. A concurrent caller may briefly see the new to_bytes
// alongside the old from_bytes. The release stores pair with the acquire loads in the operations.
void set_tensor_container_service(TensorContainerService service) {
  g_to_bytes.store(service.to_container_bytes, std::memory_order_release);
  g_from_bytes.store(service.from_container_bytes, std::memory_order_release);
}

// Without a service this returns FAILED_PRECONDITION and never calls anything; otherwise the
// service's StatusOr is returned as is.
StatusOr<std::vector<std::uint8_t>> tensor_to_container_bytes(const ConcurrentTensor& tensor) {
  auto* to_bytes = g_to_bytes.load(std::memory_order_acquire);
  if (to_bytes == nullptr) return std::unexpected(no_service());
  return to_bytes(tensor);
}

StatusOr<SharedTensor> tensor_from_container_bytes(std::span<const std::uint8_t> bytes) {
  auto* from_bytes = g_from_bytes.load(std::memory_order_acquire);
  if (from_bytes == nullptr) return std::unexpected(no_service());
  return from_bytes(bytes);
}

}  // namespace ossel::serial
