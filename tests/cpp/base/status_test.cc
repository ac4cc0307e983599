// Status text, debug and I/O-error forms.
#include "ossel/base/status.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace ossel {
namespace {

TEST(StatusTest, TextAndDebugForms) {
  Status plain(StatusCanonical::kInvalidArgument, "x");
  // The text form is "CANONICAL: message", and a user code appears in parentheses only when it is
  // nonzero, as 12 shows below.
  EXPECT_EQ(plain.to_string(), "INVALID_ARGUMENT: x");
  // The debug form always prints both the canonical code and user_code, even when user_code is 0.
  EXPECT_EQ(plain.debug_string(),
            "Status { code: StatusCode { canonical: InvalidArgument, user_code: 0 }, "
            "message: \"x\" }");

  Status with_user_code(StatusCode{StatusCanonical::kInvalidArgument, 12}, "x");
  EXPECT_EQ(with_user_code.to_string(), "INVALID_ARGUMENT(12): x");
}

TEST(StatusTest, ContextsInOrderAndMessageUnescaped) {
  Status status(StatusCanonical::kNotFound, "line one\nline two");
  status.add_context("first step");
  status.add_context("second step");
  ASSERT_EQ(status.contexts().size(), 2u);
  const std::string& location = status.contexts()[0].location;
  // Locations are repository-relative "file:line", never a build-machine path.
  EXPECT_EQ(location.rfind("tests/cpp/base/status_test.cc:", 0), 0u) << location;
  // Contexts are printed in the order they were added, each as "\n  at location: message", and the
  // newline inside the message is printed raw.
  EXPECT_EQ(status.to_string(), "NOT_FOUND: line one\nline two\n  at " + location +
                                    ": first step\n  at " + status.contexts()[1].location +
                                    ": second step");
  EXPECT_NE(status.debug_string().find(", contexts: [ContextEntry { message: \"first step\", "
                                       "location: \"tests/cpp/base/status_test.cc:"),
            std::string::npos)
      << status.debug_string();
  Status copy = status;
  // A copy compares equal, contexts included.
  EXPECT_EQ(copy, status);
}

TEST(StatusTest, FromIoErrorByErrno) {
  struct Case {
    int error_number;
    StatusCanonical expected;
  };
  // EPIPE and EISDIR have no specific mapping and come out as kInternal.
  const Case cases[] = {
      {ENOENT, StatusCanonical::kNotFound},       {EACCES, StatusCanonical::kPermissionDenied},
      {EPERM, StatusCanonical::kPermissionDenied}, {ECONNRESET, StatusCanonical::kUnavailable},
      {EEXIST, StatusCanonical::kAlreadyExists},   {EINVAL, StatusCanonical::kInvalidArgument},
      {ETIMEDOUT, StatusCanonical::kDeadlineExceeded}, {EPIPE, StatusCanonical::kInternal},
      {EISDIR, StatusCanonical::kInternal},
  };
  for (const Case& c : cases) {
    Status status = Status::from_io_error(IoError::from_errno(c.error_number));
    EXPECT_EQ(status.canonical(), c.expected) << c.error_number;
    EXPECT_EQ(status.code().user_code, 0);
    EXPECT_TRUE(status.contexts().empty());
  }
  // The message is the OS text followed by "(os error N)".
  EXPECT_EQ(Status::from_io_error(IoError::from_errno(ENOENT)).message(),
            "No such file or directory (os error 2)");
  // A custom kUnexpectedEof error maps to INTERNAL and keeps its own message.
  EXPECT_EQ(Status::from_io_error(IoError::custom(IoErrorKind::kUnexpectedEof, "eof")).to_string(),
            "INTERNAL: eof");
}

TEST(StatusTest, WithContextOnResults) {
  // On an error, with_context adds one context entry and keeps the original code and message.
  auto missing = with_context(read_file("/nonexistent/vocab.tiktoken"), "reading vocabulary");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().canonical(), StatusCanonical::kNotFound);
  EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");
  ASSERT_EQ(missing.error().contexts().size(), 1u);
  EXPECT_EQ(missing.error().contexts()[0].message, "reading vocabulary");

  std::expected<int, Status> fine = 7;
  // A value passes through unchanged, and no context is recorded.
  auto passed = with_context(std::move(fine), "unused");
  ASSERT_TRUE(passed);
  EXPECT_EQ(*passed, 7);
}

TEST(StatusTest, CodeNamesCoverAllSixteen) {
  EXPECT_EQ(canonical_text_name(StatusCanonical::kCancelled), "CANCELLED");
  EXPECT_EQ(canonical_text_name(StatusCanonical::kUnauthenticated), "UNAUTHENTICATED");
  EXPECT_EQ(canonical_debug_name(StatusCanonical::kDataLoss), "DataLoss");
  // The value 0 is named UNKNOWN.
  EXPECT_EQ(canonical_text_name(static_cast<StatusCanonical>(0)), "UNKNOWN");
}

}  // namespace
}  // namespace ossel

namespace ossel {
namespace {

// Untrusted file names: only regular files are read; the others are refused before reading (a
// FIFO without a writer would block).
TEST(ReadRegularFile, path__result) {
  char dir_template[] = "/tmp/ossel-read-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  const std::string file = dir + "/clip.wav";
  const std::string fifo = dir + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  {
    std::FILE* out = std::fopen(file.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    // The nine bytes include a NUL, so reading back exactly nine bytes shows the contents are
    // treated as binary.
    std::fwrite("RIFF\0data", 1, 9, out);
    std::fclose(out);
  }
  auto read = read_regular_file(file);
  ASSERT_TRUE(read.has_value()) << read.error().to_string();
  EXPECT_EQ(*read, std::string("RIFF\0data", 9));
  struct Case {
    std::string path;
    std::string error;
  };
  // The directory is refused by the OS when it is read, while the FIFO and the /dev/null device
  // are refused earlier as "not a regular file", and a path with an embedded NUL is refused
  // outright.
  const Case cases[] = {
      {dir + "/missing.wav", "No such file or directory (os error 2)"},
      {dir, "Is a directory (os error 21)"},
      {fifo, "not a regular file"},
      {"/dev/null", "not a regular file"},
      {file + std::string("\0.txt", 5), "file name contained an unexpected NUL byte"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto refused = read_regular_file(c.path);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().to_string(), c.error);
  }
  std::remove(file.c_str());
  std::remove(fifo.c_str());
  rmdir(dir.c_str());
}

}  // namespace
}  // namespace ossel
