// Status text and debug forms, and the mapping of I/O errors to canonical codes.
#include "ossel/base/status.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ossel/base/debug_text.h"

namespace ossel {
namespace {

// Two spellings of each canonical code: `text` is the upper-snake form used by to_string, `debug`
// the camel-case form used by debug_string.
struct CodeNames {
  std::string_view text;
  std::string_view debug;
};

// Indexed directly by the numeric value of StatusCanonical, so each row's position must equal its
// code's value. Reordering or inserting a row shifts every name after it. Row 0 is only the
// fallback for values outside 1..16.
constexpr CodeNames kCodeNames[] = {
    {"UNKNOWN", "Unknown"},  // index 0 stands for any value outside 1..16
    {"CANCELLED", "Cancelled"},
    {"UNKNOWN", "Unknown"},
    {"INVALID_ARGUMENT", "InvalidArgument"},
    {"DEADLINE_EXCEEDED", "DeadlineExceeded"},
    {"NOT_FOUND", "NotFound"},
    {"ALREADY_EXISTS", "AlreadyExists"},
    {"PERMISSION_DENIED", "PermissionDenied"},
    {"RESOURCE_EXHAUSTED", "ResourceExhausted"},
    {"FAILED_PRECONDITION", "FailedPrecondition"},
    {"ABORTED", "Aborted"},
    {"OUT_OF_RANGE", "OutOfRange"},
    {"UNIMPLEMENTED", "Unimplemented"},
    {"INTERNAL", "Internal"},
    {"UNAVAILABLE", "Unavailable"},
    {"DATA_LOSS", "DataLoss"},
    {"UNAUTHENTICATED", "Unauthenticated"},
};

// Out-of-range values, including 0 and 17, fall back to row 0 and print as UNKNOWN instead of
// indexing past the table.
const CodeNames& names_of(StatusCanonical code) {
  auto index = static_cast<uint16_t>(code);
  return kCodeNames[index >= 1 && index <= 16 ? index : 0];
}

// Only these errno values get a specific kind. Everything else becomes kOther, which canonical_of
// turns into Internal. EISDIR from read_regular_file is one such value.
IoErrorKind kind_of_errno(int error_number) {
  switch (error_number) {
    case ENOENT: return IoErrorKind::kNotFound;
    case EPERM:
    case EACCES: return IoErrorKind::kPermissionDenied;
    case ECONNREFUSED: return IoErrorKind::kConnectionRefused;
    case ECONNRESET: return IoErrorKind::kConnectionReset;
    case ECONNABORTED: return IoErrorKind::kConnectionAborted;
    case ENOTCONN: return IoErrorKind::kNotConnected;
    case EEXIST: return IoErrorKind::kAlreadyExists;
    case EINVAL: return IoErrorKind::kInvalidInput;
    case ETIMEDOUT: return IoErrorKind::kTimedOut;
    default: return IoErrorKind::kOther;
  }
}

// Collapses I/O kinds onto fewer canonical codes. The four connection failures all become
// Unavailable, and invalid input and invalid data both become InvalidArgument.
StatusCanonical canonical_of(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::kNotFound: return StatusCanonical::kNotFound;
    case IoErrorKind::kPermissionDenied: return StatusCanonical::kPermissionDenied;
    case IoErrorKind::kConnectionRefused:
    case IoErrorKind::kConnectionReset:
    case IoErrorKind::kConnectionAborted:
    case IoErrorKind::kNotConnected: return StatusCanonical::kUnavailable;
    case IoErrorKind::kAlreadyExists: return StatusCanonical::kAlreadyExists;
    case IoErrorKind::kInvalidInput:
    case IoErrorKind::kInvalidData: return StatusCanonical::kInvalidArgument;
    case IoErrorKind::kTimedOut: return StatusCanonical::kDeadlineExceeded;
    case IoErrorKind::kUnexpectedEof:
    case IoErrorKind::kOther: return StatusCanonical::kInternal;
  }
  // Reached only for a kind value outside the enumerators listed above; it keeps the function
  // returning a value.
  return StatusCanonical::kInternal;
}

}  // namespace

std::string_view canonical_text_name(StatusCanonical code) { return names_of(code).text; }
std::string_view canonical_debug_name(StatusCanonical code) { return names_of(code).debug; }

// A user_code of 0 prints the name alone: {kNotFound, 0} gives "NOT_FOUND", while {kNotFound, 7}
// gives "NOT_FOUND(7)".
std::string StatusCode::to_string() const {
  if (user_code == 0) return std::string(canonical_text_name(canonical));
  return fmt::format("{}({})", canonical_text_name(canonical), user_code);
}

std::string StatusCode::debug_string() const {
  // The doubled braces are fmt's escape for literal braces.
  return fmt::format("StatusCode {{ canonical: {}, user_code: {} }}",
                     canonical_debug_name(canonical), user_code);
}

// Keeps the raw errno in os_error, so to_string later describes it through strerror_r.
IoError IoError::from_errno(int error_number) {
  return IoError{kind_of_errno(error_number), error_number, {}};
}

IoError IoError::custom(IoErrorKind kind, std::string message) {
  return IoError{kind, std::nullopt, std::move(message)};
}

// A custom error prints only its message. An errno error ignores `message` and prints the system
// description followed by "(os error N)".
std::string IoError::to_string() const {
  if (!os_error) return message;
  char buffer[256];
  // GNU strerror_r returns the text, which may or may not live in the buffer.
  const char* description = strerror_r(*os_error, buffer, sizeof buffer);
  return fmt::format("{} (os error {})", description, *os_error);
}

// Deep-copies the context vector, so copies never share it; a status without contexts stays
// without the allocation.
Status::Status(const Status& other) : code_(other.code_), message_(other.message_) {
  if (other.contexts_) contexts_ = std::make_unique<std::vector<ContextEntry>>(*other.contexts_);
}

// Assigns from a temporary built by the copy constructor, so the deep copy lives in one place.
Status& Status::operator=(const Status& other) {
  if (this != &other) *this = Status(other);
  return *this;
}

// The user code is 0, so the status text is the canonical name followed by the I/O error's own
// text.
Status Status::from_io_error(const IoError& error) {
  return Status(StatusCode{canonical_of(error.kind), 0}, error.to_string());
}

// A null contexts_ reads as an empty span, so callers need no null check.
std::span<const ContextEntry> Status::contexts() const {
  if (!contexts_) return {};
  return *contexts_;
}

// The vector is allocated on the first context only. Each entry records its caller as "file:line",
// and returning *this lets calls chain.
Status& Status::add_context(std::string message, std::source_location where) {
  if (!contexts_) {
    contexts_ = std::make_unique<std::vector<ContextEntry>>();
    contexts_->reserve(4);
  }
  contexts_->push_back(
      ContextEntry{std::move(message), fmt::format("{}:{}", where.file_name(), where.line())});
  return *this;
}

// For example, NOT_FOUND with message "x" and one context gives "NOT_FOUND: x", then "\n  at
// f.cc:3: loading".
std::string Status::to_string() const {
  std::string out = code_.to_string();
  out += ": ";
  out += message_;
  for (const ContextEntry& entry : contexts()) {
    out += "\n  at ";
    out += entry.location;
    out += ": ";
    out += entry.message;
  }
  return out;
}

std::string Status::debug_string() const {
  std::string out = "Status { code: ";
  out += code_.debug_string();
  out += ", message: ";
  debug_text::append_quoted(out, message_);
  // The contexts field is left out entirely when there are none.
  if (contexts_ && !contexts_->empty()) {
    out += ", contexts: [";
    bool first = true;
    for (const ContextEntry& entry : *contexts_) {
      if (!first) out += ", ";
      first = false;
      out += "ContextEntry { message: ";
      debug_text::append_quoted(out, entry.message);
      out += ", location: ";
      debug_text::append_quoted(out, entry.location);
      out += " }";
    }
    out += "]";
  }
  out += " }";
  return out;
}

// Contexts are compared through contexts(), so a null vector and an allocated empty one compare
// equal.
bool operator==(const Status& a, const Status& b) {
  if (a.code_ != b.code_ || a.message_ != b.message_) return false;
  auto ca = a.contexts();
  auto cb = b.contexts();
  return std::equal(ca.begin(), ca.end(), cb.begin(), cb.end());
}

// fread returning 0 ends the loop on both end of file and failure, so ferror tells them apart.
// errno is read before fclose can change it.
std::expected<std::string, IoError> read_file(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return std::unexpected(IoError::from_errno(errno));
  std::string data;
  char buffer[1 << 16];
  size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) data.append(buffer, got);
  int read_error = std::ferror(file) ? errno : 0;
  std::fclose(file);
  if (read_error != 0) return std::unexpected(IoError::from_errno(read_error));
  return data;
}

std::expected<std::string, IoError> read_regular_file(std::string_view path) {
  // Rejected up front because c_str would cut the name at the NUL and open a different path.
  if (path.find('\0') != std::string_view::npos) {
    return std::unexpected(IoError::custom(IoErrorKind::kInvalidInput,
                                           "file name contained an unexpected NUL byte"));
  }
  const std::string name(path);
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  // Closes the descriptor on every return below, errors included.
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  // fstat on the open descriptor checks the very file that will be read. Directories report
  // EISDIR, while FIFOs, devices and the like report kInvalidInput.
  if (::fstat(fd, &info) != 0) return std::unexpected(IoError::from_errno(errno));
  if (S_ISDIR(info.st_mode)) return std::unexpected(IoError::from_errno(EISDIR));
  if (!S_ISREG(info.st_mode)) {
    return std::unexpected(IoError::custom(IoErrorKind::kInvalidInput, "not a regular file"));
  }
  std::string data;
  // st_size only sizes the reservation. Reading continues until read returns 0, so a file that
  // changes size meanwhile is still read to its end.
  data.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[1 << 16];
  while (true) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got == 0) break;
    if (got < 0) {
      // A read interrupted by a signal is retried rather than reported.
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    data.append(buffer, static_cast<std::size_t>(got));
  }
  return data;
}

}  // namespace ossel
