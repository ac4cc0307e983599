// Tensor container bytes: the system's own byte form of one tensor, used wherever dmel features
// leave memory (span pickles and JSON state, _dmel_to_tensor_container_bytes).
//
// Full form:     code, uleb rank, uleb size per dimension, raw little-endian row-major data.
// Constant form: 0xFE, code, uleb rank, uleb sizes, value tag, one value; written for two or
//                more bit-identical elements of Float, Double, Int, Int64 or Int16.
// Codes: 0 Float, 1 Double, 2 Int, 3 Int64, 4 Uint8, 5 Bool, 6 BFloat16, 7 Int16.
// Value tags: 0 f32, 1 f64, 2 i32, 3 i64, 4 i16. uleb is unsigned LEB128, shortest form written.
//
// Every failure is a Status with code INVALID_ARGUMENT.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "ossel/base/status.h"
#include "ossel/torch/tensor.h"

namespace ossel::torch_stable {

// A read position over borrowed bytes.
struct ByteCursor {
  std::span<const uint8_t> bytes;
  std::size_t offset = 0;

  std::size_t remaining() const { return bytes.size() - offset; }
};

// The container bytes of `tensor`, which is not changed. The data is copied once into the
// output and scanned once for the constant form. Thread-safe for an unshared tensor; touches no
// Python object.
StatusOr<std::vector<uint8_t>> write_tensor_container(const Tensor& tensor);

// A new CPU tensor read from container bytes; nothing is made on failure and `bytes` is not
// changed. Sizes must fit int64 and their product (times the element size) must not overflow;
// a constant form may hold at most kMaxConstantElements elements.
StatusOr<Tensor> read_tensor_container(std::span<const uint8_t> bytes);

// Reads one unsigned LEB128 number and advances the cursor past it: at most ten bytes, of the
// tenth only its lowest bit counts. "Incomplete varint", "Varint is too long".
StatusOr<uint64_t> read_uleb(ByteCursor& cursor);

// Appends the shortest LEB128 form of `value`.
void write_uleb(std::vector<uint8_t>& out, uint64_t value);

// The ceiling on the elements a constant form may expand to: a few header bytes must not make
// the reader allocate without bound. 2^26 elements is 512 MiB of int64, far above any dmel
// feature tensor (an hour of audio at 20 frames per second and 80 bins is 5.8 million).
inline constexpr int64_t kMaxConstantElements = int64_t{1} << 26;

}  // namespace ossel::torch_stable
