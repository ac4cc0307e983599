// The libtorch tensor as the tensor container service of the span serialization: dmel spans
// holding LibtorchTensor values serialize with real container bytes. Kept in serial (which uses
// media's tensors) so that media never reaches up into serial.
#pragma once

namespace ossel::serial {

// Installs the service (set_tensor_container_service): a tensor's bytes are
// LibtorchTensor::to_container_bytes (Internal "the dmel tensor is not a libtorch tensor" for any
// other tensor), and bytes become a tensor by LibtorchTensor::from_container_bytes. Called by
// whoever binds libtorch (module import), after install_libtorch_tensor; thread-safe.
void install_libtorch_tensor_bytes();

}  // namespace ossel::serial
