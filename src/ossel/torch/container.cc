// Writer and reader of tensor container bytes.
//
// The writer sizes the output exactly, copies the tensor's bytes into it once, then decides on
// the constant form with one memcmp of the data against itself shifted by one element (equal
// exactly when every element has the first one's bit pattern). The reader validates every
// declared count against the bytes present before it allocates.
#include "ossel/torch/container.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>

#include "ossel/torch/compat.h"

namespace ossel::torch_stable {
namespace {

static_assert(std::endian::native == std::endian::little,
              "container data is raw little-endian element bytes");

using compat::Kind;

constexpr uint8_t kConstantMarker = 0xFE;
constexpr int kCodeCount = 8;
constexpr Kind kCodeKinds[kCodeCount] = {Kind::kFloat, Kind::kDouble, Kind::kInt,  Kind::kInt64,
                                         Kind::kUint8, Kind::kBool,   Kind::kBFloat16,
                                         Kind::kInt16};

std::unexpected<Status> invalid(std::string message) {
  return std::unexpected(Status(StatusCanonical::kInvalidArgument, std::move(message)));
}

std::optional<uint8_t> code_of(Kind kind) {
  for (int code = 0; code < kCodeCount; ++code) {
    if (kCodeKinds[code] == kind) return static_cast<uint8_t>(code);
  }
  return std::nullopt;
}

// Codes 0, 1, 2, 3 and 7 have a constant form; their tags are 0, 1, 2, 3 and 4.
std::optional<uint8_t> constant_tag_of(uint8_t code) {
  if (code <= 3) return code;
  if (code == 7) return 4;
  return std::nullopt;
}

std::size_t uleb_length(uint64_t value) {
  std::size_t length = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++length;
  }
  return length;
}

void write_header(std::vector<uint8_t>& out, std::span<const int64_t> sizes) {
  write_uleb(out, sizes.size());
  for (int64_t size : sizes) write_uleb(out, static_cast<uint64_t>(size));
}

StatusOr<Kind> kind_of_code(uint8_t code) {
  if (code >= kCodeCount) return invalid(fmt::format("Unknown dtype: {}", code));
  return kCodeKinds[code];
}

// The rank and sizes after the code byte(s). The rank may not exceed the bytes left (each size
// takes at least one), and every size must fit int64.
StatusOr<std::vector<int64_t>> read_sizes(ByteCursor& cursor) {
  StatusOr<uint64_t> rank = read_uleb(cursor);
  if (!rank) return std::unexpected(std::move(rank.error()));
  if (*rank > cursor.remaining()) {
    return invalid(fmt::format("Dimension count {} exceeds the {} bytes that follow it", *rank,
                               cursor.remaining()));
  }
  std::vector<int64_t> sizes;
  sizes.reserve(static_cast<std::size_t>(*rank));
  for (uint64_t i = 0; i < *rank; ++i) {
    StatusOr<uint64_t> size = read_uleb(cursor);
    if (!size) return std::unexpected(std::move(size.error()));
    if (*size > static_cast<uint64_t>(INT64_MAX)) {
      return invalid(fmt::format("Dimension {} has size {}, above the int64 maximum", i, *size));
    }
    sizes.push_back(static_cast<int64_t>(*size));
  }
  return sizes;
}

// The element count of `sizes` and that count times the element size; nothing when the
// product of the sizes, zeros counted as ones, times the element size passes int64. Counting
// zeros as ones covers the strides and byte offsets libtorch computes for a shape, which must
// fit even when a zero-sized dimension leaves no elements.
std::optional<std::pair<int64_t, int64_t>> counts_of(std::span<const int64_t> sizes,
                                                     std::size_t element_size) {
  int64_t numel = 1;
  int64_t span = 1;
  for (int64_t size : sizes) {
    // span *= max(size, 1), checked.
    if (__builtin_mul_overflow(span, std::max<int64_t>(size, 1), &span)) return std::nullopt;
    numel *= size;  // cannot overflow: 0 <= numel <= span
  }
  int64_t span_bytes = 0;
  if (__builtin_mul_overflow(span, static_cast<int64_t>(element_size), &span_bytes)) {
    return std::nullopt;
  }
  return std::pair{numel, numel * static_cast<int64_t>(element_size)};
}

std::unexpected<Status> overflowing_shape(std::span<const int64_t> sizes) {
  return invalid(fmt::format("Element count of shape {} overflows int64", shape_text(sizes)));
}

// The one value of a constant form as a one-element tensor of the natural type of its tag
// (Double for the float tags, Int64 for the integer ones), the value widened exactly.
StatusOr<Tensor> read_constant_value(ByteCursor& cursor) {
  if (cursor.remaining() == 0) return invalid("Buffer too short for constant value type");
  const uint8_t tag = cursor.bytes[cursor.offset++];
  static constexpr std::size_t kTagSizes[] = {4, 8, 4, 8, 2};
  static constexpr const char* kTagNames[] = {"f32", "f64", "i32", "i64", "i16"};
  if (tag > 4) return invalid(fmt::format("Unknown constant value type: {}", tag));
  if (cursor.remaining() < kTagSizes[tag]) {
    return invalid(fmt::format("Buffer too short for {}", kTagNames[tag]));
  }
  const uint8_t* p = cursor.bytes.data() + cursor.offset;
  cursor.offset += kTagSizes[tag];
  double wide_float = 0.0;
  int64_t wide_int = 0;
  bool is_float = true;
  switch (tag) {
    case 0: {
      float v;
      std::memcpy(&v, p, 4);
      wide_float = v;
      break;
    }
    case 1:
      std::memcpy(&wide_float, p, 8);
      break;
    case 2: {
      int32_t v;
      std::memcpy(&v, p, 4);
      wide_int = v;
      is_float = false;
      break;
    }
    case 3:
      std::memcpy(&wide_int, p, 8);
      is_float = false;
      break;
    case 4: {
      int16_t v;
      std::memcpy(&v, p, 2);
      wide_int = v;
      is_float = false;
      break;
    }
  }
  uint8_t bytes[8];
  std::memcpy(bytes, is_float ? static_cast<const void*>(&wide_float) : &wide_int, 8);
  TorchResult<Tensor> value = from_data_size(
      bytes, {}, is_float ? StableDType::kFloat64 : StableDType::kInt64);
  if (!value) return invalid(value.error().to_string());
  return std::move(*value);
}

// A tensor of `sizes` and `kind` whose every element is `value` converted to `kind` the way
// to_kind converts (one element is converted, then its bytes repeated): exact for int64, and no
// wide intermediate of the full size.
StatusOr<Tensor> fill_constant(const Tensor& value, std::span<const int64_t> sizes, Kind kind,
                               int64_t numel) {
  const Tensor converted = compat::to_kind(value, kind);
  const std::size_t element_size = compat::kind_element_size(kind);
  uint8_t element[8];
  if (std::optional<std::string> error = compat::f_copy_data_u8(converted, element, 1)) {
    return invalid(*error);
  }
  TorchResult<Tensor> out = Tensor::empty_strided(sizes, compat::to_stable(kind));
  if (!out) return invalid(out.error().to_string());
  if (numel == 0) return std::move(*out);
  TorchResult<void*> data = out->data_ptr();
  if (!data) return invalid(data.error().to_string());
  auto* bytes = static_cast<uint8_t*>(*data);
  std::memcpy(bytes, element, element_size);
  // Double the filled prefix until the whole buffer is written.
  const std::size_t total = static_cast<std::size_t>(numel) * element_size;
  for (std::size_t filled = element_size; filled < total;) {
    const std::size_t chunk = std::min(filled, total - filled);
    std::memcpy(bytes + filled, bytes, chunk);
    filled += chunk;
  }
  return std::move(*out);
}

StatusOr<Tensor> read_constant(ByteCursor& cursor) {
  if (cursor.remaining() == 0) return invalid("Constant tensor buffer too short");
  StatusOr<Kind> kind = kind_of_code(cursor.bytes[cursor.offset++]);
  if (!kind) return std::unexpected(std::move(kind.error()));
  StatusOr<std::vector<int64_t>> sizes = read_sizes(cursor);
  if (!sizes) return std::unexpected(std::move(sizes.error()));
  StatusOr<Tensor> value = read_constant_value(cursor);
  if (!value) return std::unexpected(std::move(value.error()));
  // Bytes after the value are ignored.
  const auto counts = counts_of(*sizes, compat::kind_element_size(*kind));
  if (!counts) return overflowing_shape(*sizes);
  if (counts->first > kMaxConstantElements) {
    return invalid(fmt::format("Constant tensor of shape {} has {} elements, above the limit of {}",
                               shape_text(*sizes), counts->first, kMaxConstantElements));
  }
  return fill_constant(*value, *sizes, *kind, counts->first);
}

StatusOr<Tensor> read_full(ByteCursor& cursor) {
  StatusOr<Kind> kind = kind_of_code(cursor.bytes[cursor.offset++]);
  if (!kind) return std::unexpected(std::move(kind.error()));
  StatusOr<std::vector<int64_t>> sizes = read_sizes(cursor);
  if (!sizes) return std::unexpected(std::move(sizes.error()));
  const std::size_t element_size = compat::kind_element_size(*kind);
  const auto counts = counts_of(*sizes, element_size);
  if (!counts) return overflowing_shape(*sizes);
  const auto [numel, expected] = *counts;
  // A zero-sized dimension: no data, whatever bytes follow.
  if (numel == 0) return compat::zeros(*sizes, compat::Options{*kind});
  if (cursor.remaining() != static_cast<uint64_t>(expected)) {
    return invalid(fmt::format("Buffer length {} does not match expected {} for {} with numel {}",
                               cursor.remaining(), expected, compat::kind_name(*kind), numel));
  }
  auto tensor = compat::from_data_size(cursor.bytes.subspan(cursor.offset), *sizes, *kind);
  if (!tensor) {
    Status status(StatusCanonical::kInvalidArgument, std::move(tensor.error()));
    status.add_context("Failed to create tensor from data");
    return std::unexpected(std::move(status));
  }
  return std::move(*tensor);
}

}  // namespace

void write_uleb(std::vector<uint8_t>& out, uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<uint8_t>(value));
}

StatusOr<uint64_t> read_uleb(ByteCursor& cursor) {
  uint64_t value = 0;
  for (int n = 0; n < 10; ++n) {
    if (cursor.remaining() == 0) return invalid("Incomplete varint");
    const uint8_t byte = cursor.bytes[cursor.offset++];
    if (n == 9) {
      if (byte & 0x80) return invalid("Varint is too long");
      return value | (uint64_t{byte} & 1) << 63;
    }
    value |= uint64_t{byte & 0x7Fu} << (7 * n);
    if ((byte & 0x80) == 0) return value;
  }
  return value;  // not reached: the tenth byte always returns
}

StatusOr<std::vector<uint8_t>> write_tensor_container(const Tensor& tensor) {
  const Kind kind = compat::kind(tensor);
  const std::optional<uint8_t> code = code_of(kind);
  if (!code) return invalid(fmt::format("Unsupported dtype kind: {}", compat::kind_name(kind)));
  const std::size_t element_size = compat::kind_element_size(kind);
  std::size_t unused = 0;
  // numel * element_size must fit 64 bits.
  if (__builtin_mul_overflow(static_cast<uint64_t>(compat::numel(tensor)), element_size, &unused)) {
    return invalid("Overflow computing buffer size");
  }
  const Tensor cpu = compat::to_device(tensor, compat::Device::cpu());
  const Tensor dense = compat::contiguous(cpu);
  const std::vector<int64_t> sizes = compat::size(dense);
  const auto counts = counts_of(sizes, element_size);
  if (!counts) return invalid("Overflow computing buffer size");
  const auto [numel, data_size] = *counts;

  std::size_t header_size = 1 + uleb_length(sizes.size());
  for (int64_t size : sizes) header_size += uleb_length(static_cast<uint64_t>(size));
  std::vector<uint8_t> out;
  out.reserve(header_size + static_cast<std::size_t>(data_size));
  out.push_back(*code);
  write_header(out, sizes);
  // The one copy of the data, straight from the contiguous tensor: what f_copy_data_u8 does,
  // without zero-filling the destination first (that second pass took
  // _dmel_to_tensor_container_bytes of a [1200, 80] int64 tensor from 0.16 to 0.30 ms).
  if (data_size > 0) {
    TorchResult<void*> source = dense.data_ptr();
    if (!source) return invalid(source.error().to_string());
    const auto* first = static_cast<const uint8_t*>(*source);
    out.insert(out.end(), first, first + data_size);
  }
  const std::span<const uint8_t> data = std::span(out).subspan(header_size);
  const std::optional<uint8_t> tag = constant_tag_of(*code);
  if (!tag || numel < 2 ||
      std::memcmp(data.data(), data.data() + element_size, data.size() - element_size) != 0) {
    return out;
  }
  std::vector<uint8_t> constant;
  constant.reserve(2 + header_size + element_size);
  constant.push_back(kConstantMarker);
  constant.push_back(*code);
  write_header(constant, sizes);
  constant.push_back(*tag);
  constant.insert(constant.end(), data.begin(), data.begin() + element_size);
  return constant;
}

StatusOr<Tensor> read_tensor_container(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return invalid("Empty byte array");
  ByteCursor cursor{bytes, 0};
  if (bytes[0] == kConstantMarker) {
    cursor.offset = 1;
    return read_constant(cursor);
  }
  return read_full(cursor);
}

}  // namespace ossel::torch_stable
