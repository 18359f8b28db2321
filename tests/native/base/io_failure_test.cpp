#include "vrel/base/io_failure.hpp"

#include <cerrno>
#include <gtest/gtest.h>

using namespace quenlor;

TEST(IoFailure, ErrnoKinds) {
  struct Case { int err; IoErrorKind kind; const char* name; };
  const Case cases[] = {
      {ENOENT, IoErrorKind::NotFound, "NotFound"},
      {EACCES, IoErrorKind::PermissionDenied, "PermissionDenied"},
      {EPERM, IoErrorKind::PermissionDenied, "PermissionDenied"},
      {EEXIST, IoErrorKind::AlreadyExists, "AlreadyExists"},
      {EOPNOTSUPP, IoErrorKind::Unsupported, "Unsupported"},
      {EMFILE, IoErrorKind::TooManyOpenFiles, "TooManyOpenFiles"},
      {ENAMETOOLONG, IoErrorKind::InvalidFilename, "InvalidFilename"},
      {EDOM, IoErrorKind::Uncategorized, "Uncategorized"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(io_error_kind_from_errno(c.err), c.kind) << c.err;
    EXPECT_EQ(io_error_kind_name(c.kind), c.name);
  }
}

TEST(IoFailure, TextsAndFold) {
  IoFailure os = IoFailure::from_errno(ENOENT);
  EXPECT_EQ(os.text(), "No such file or directory (os error 2)");
  EXPECT_EQ(attach_error_from_io(os), AttachError::io(IoErrorKind::NotFound));
  EXPECT_EQ(attach_error_from_io(os).debug(), "IoError(NotFound)");
  EXPECT_EQ(attach_error_from_io(os).debug_alternate(), "IoError(\n    NotFound,\n)");

  IoFailure size = IoFailure::size_mismatch({"/tmp/a \"b\"", 1, 64});
  EXPECT_TRUE(is_size_mismatch(size));
  EXPECT_EQ(size.text(),
            "the region at /tmp/a \"b\" is 1 bytes on disk, a different size than the 64 requested; "
            "it was created at another capacity");
  EXPECT_EQ(size.size_mismatch_payload()->debug(),
            "SizeMismatch { path: \"/tmp/a \\\"b\\\"\", on_disk: 1, requested: 64 }");
  EXPECT_EQ(attach_error_from_io(size).debug(), "LayoutMismatch");

  // A made failure of kind InvalidData without the payload is not a size mismatch.
  IoFailure made = IoFailure::made(IoErrorKind::InvalidData, "odd");
  EXPECT_FALSE(is_size_mismatch(made));
  EXPECT_EQ(attach_error_from_io(made).debug(), "IoError(InvalidData)");
}

// The number a kind stands for is one the system reports as that kind, so an errno
// filled in for a failure that kept only its kind reads back as that kind.
TEST(IoFailure, KindsStandForTheirOwnErrno) {
  for (int k = 0; k <= static_cast<int>(IoErrorKind::Uncategorized); ++k) {
    const auto kind = static_cast<IoErrorKind>(k);
    if (const int err = io_error_kind_errno(kind)) {
      EXPECT_EQ(io_error_kind_from_errno(err), kind) << err;
    }
  }
  EXPECT_EQ(io_error_kind_errno(IoErrorKind::StorageFull), ENOSPC);
  EXPECT_EQ(io_error_kind_errno(IoErrorKind::TimedOut), 0);  // the module's own waits run out too
  // A failure inside a structure's debug form reads as its text, never as a struct.
  EXPECT_EQ(IoFailure::from_errno(EISDIR).debug(), "Is a directory (os error 21)");
}
