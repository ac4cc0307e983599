// Status: the error value of argument checks, vocabulary loading and file reading.
//
// A Status carries a canonical code (the gRPC numbering), an optional user code, a message
// and the list of steps it passed on its way up (ContextEntry, oldest first). Its text form
// is what users see, embedded in render errors and Python exception messages.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ossel {

// Canonical codes 1..16; there is no 0 (success is the absence of a Status).
enum class StatusCanonical : uint16_t {
  kCancelled = 1,
  kUnknown = 2,
  kInvalidArgument = 3,
  kDeadlineExceeded = 4,
  kNotFound = 5,
  kAlreadyExists = 6,
  kPermissionDenied = 7,
  kResourceExhausted = 8,
  kFailedPrecondition = 9,
  kAborted = 10,
  kOutOfRange = 11,
  kUnimplemented = 12,
  kInternal = 13,
  kUnavailable = 14,
  kDataLoss = 15,
  kUnauthenticated = 16,
};

// "INVALID_ARGUMENT" and the like; "UNKNOWN" for a value outside 1..16.
std::string_view canonical_text_name(StatusCanonical code);
// "InvalidArgument" and the like, as the debug form shows it.
std::string_view canonical_debug_name(StatusCanonical code);

struct StatusCode {
  StatusCanonical canonical = StatusCanonical::kUnknown;
  uint16_t user_code = 0;  // application refinement; 0 means none

  // "INVALID_ARGUMENT", or "INVALID_ARGUMENT(7)" with a user code.
  std::string to_string() const;
  // StatusCode { canonical: InvalidArgument, user_code: 0 }
  std::string debug_string() const;
  friend bool operator==(const StatusCode&, const StatusCode&) = default;
};

struct ContextEntry {
  std::string message;
  std::string location;  // "path/to/file.cc:123", repository-relative
  friend bool operator==(const ContextEntry&, const ContextEntry&) = default;
};

// Kinds of I/O failure, as far as the mapping to canonical codes distinguishes them.
enum class IoErrorKind {
  kNotFound,
  kPermissionDenied,
  kConnectionRefused,
  kConnectionReset,
  kConnectionAborted,
  kNotConnected,
  kAlreadyExists,
  kInvalidInput,
  kInvalidData,
  kTimedOut,
  kUnexpectedEof,
  kOther,
};

// The error of a file open or read: an operating-system error number, or a kind and a text
// made by a library.
struct IoError {
  IoErrorKind kind = IoErrorKind::kOther;
  std::optional<int> os_error;
  std::string message;  // used when os_error is absent

  static IoError from_errno(int error_number);
  static IoError custom(IoErrorKind kind, std::string message);
  // "No such file or directory (os error 2)" for OS errors, else the message.
  std::string to_string() const;
};

class Status {
 public:
  Status(StatusCanonical canonical, std::string message)
      : code_{canonical, 0}, message_(std::move(message)) {}
  Status(StatusCode code, std::string message) : code_(code), message_(std::move(message)) {}
  Status(const Status& other);
  Status& operator=(const Status& other);
  Status(Status&&) noexcept = default;
  Status& operator=(Status&&) noexcept = default;
  ~Status() = default;

  // Consumes an I/O error: its text becomes the message, its kind selects the code.
  static Status from_io_error(const IoError& error);

  const StatusCode& code() const { return code_; }
  StatusCanonical canonical() const { return code_.canonical; }
  const std::string& message() const { return message_; }
  std::span<const ContextEntry> contexts() const;

  // Appends one context entry whose location is the caller's source position.
  Status& add_context(std::string message,
                      std::source_location where = std::source_location::current());

  // Text form: "CODE: message", then "\n  at LOCATION: context" per entry.
  std::string to_string() const;
  // Status { code: StatusCode { .. }, message: "..", contexts: [ContextEntry { .. }] }
  std::string debug_string() const;

  friend bool operator==(const Status& a, const Status& b);

 private:
  StatusCode code_;
  std::string message_;
  // Absent when there are no contexts, so a fresh Status allocates nothing for the list; the
  // first entry reserves room for four.
  std::unique_ptr<std::vector<ContextEntry>> contexts_;
};

template <class T>
using StatusOr = std::expected<T, Status>;

// Applied to a result: a failure gains one context entry naming the caller's position; a
// success passes through untouched.
template <class T>
std::expected<T, Status> with_context(std::expected<T, Status> result, std::string message,
                                      std::source_location where =
                                          std::source_location::current()) {
  if (!result) result.error().add_context(std::move(message), where);
  return result;
}

// The same for a result carrying an I/O error, converted first.
template <class T>
std::expected<T, Status> with_context(std::expected<T, IoError> result, std::string message,
                                      std::source_location where =
                                          std::source_location::current()) {
  if (result) return std::move(*result);
  Status status = Status::from_io_error(result.error());
  status.add_context(std::move(message), where);
  return std::unexpected(std::move(status));
}

// Reads a whole file.
std::expected<std::string, IoError> read_file(const std::string& path);

// Reads a whole file named by untrusted input: refuses, before reading, a name holding a NUL
// byte ("file name contained an unexpected NUL byte"), a directory ("Is a directory (os error
// 21)") and anything else that is not a regular file ("not a regular file": a FIFO or a device
// could block or never end). Opening does not block on a FIFO.
std::expected<std::string, IoError> read_regular_file(std::string_view path);

}  // namespace ossel
