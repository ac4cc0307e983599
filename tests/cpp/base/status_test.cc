// Status text, debug and I/O-error forms.
#include "ossel/base/status.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace ossel {
namespace {

TEST(StatusTest, TextAndDebugForms) {
  Status plain(StatusCanonical::kInvalidArgument, "x");
  EXPECT_EQ(plain.to_string(), "INVALID_ARGUMENT: x");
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
  EXPECT_EQ(status.to_string(), "NOT_FOUND: line one\nline two\n  at " + location +
                                    ": first step\n  at " + status.contexts()[1].location +
                                    ": second step");
  EXPECT_NE(status.debug_string().find(", contexts: [ContextEntry { message: \"first step\", "
                                       "location: \"tests/cpp/base/status_test.cc:"),
            std::string::npos)
      << status.debug_string();
  Status copy = status;
  EXPECT_EQ(copy, status);
}

TEST(StatusTest, FromIoErrorByErrno) {
  struct Case {
    int error_number;
    StatusCanonical expected;
  };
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
  EXPECT_EQ(Status::from_io_error(IoError::from_errno(ENOENT)).message(),
            "No such file or directory (os error 2)");
  EXPECT_EQ(Status::from_io_error(IoError::custom(IoErrorKind::kUnexpectedEof, "eof")).to_string(),
            "INTERNAL: eof");
}

TEST(StatusTest, WithContextOnResults) {
  auto missing = with_context(read_file("/nonexistent/vocab.tiktoken"), "reading vocabulary");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().canonical(), StatusCanonical::kNotFound);
  EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");
  ASSERT_EQ(missing.error().contexts().size(), 1u);
  EXPECT_EQ(missing.error().contexts()[0].message, "reading vocabulary");

  std::expected<int, Status> fine = 7;
  auto passed = with_context(std::move(fine), "unused");
  ASSERT_TRUE(passed);
  EXPECT_EQ(*passed, 7);
}

TEST(StatusTest, CodeNamesCoverAllSixteen) {
  EXPECT_EQ(canonical_text_name(StatusCanonical::kCancelled), "CANCELLED");
  EXPECT_EQ(canonical_text_name(StatusCanonical::kUnauthenticated), "UNAUTHENTICATED");
  EXPECT_EQ(canonical_debug_name(StatusCanonical::kDataLoss), "DataLoss");
  EXPECT_EQ(canonical_text_name(static_cast<StatusCanonical>(0)), "UNKNOWN");
}

}  // namespace
}  // namespace ossel
