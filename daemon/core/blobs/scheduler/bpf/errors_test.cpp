// The texts of the scheduler's own errors: every variant's display() and debug().
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <string>
#include <system_error>

#include "daemon/core/blobs/scheduler/bpf/io_error.hpp"
#include "daemon/core/blobs/scheduler/bpf/obj.hpp"
#include "daemon/core/blobs/scheduler/bpf/resource/progs.hpp"
#include "daemon/core/blobs/scheduler/bpf/resource/task.hpp"
#include "daemon/core/blobs/scheduler/bpf/slabs/data_sec.hpp"
#include "daemon/core/blobs/scheduler/scheduler.hpp"

namespace zelkd::core::blobs::scheduler::bpf {
namespace {

// The two texts one error must give, compared as whole strings, so a changed quote or bracket
// fails too.
struct TextCase {
  std::string display;
  std::string debug;
};

// Takes any error type that has display() and debug(). EXPECT_EQ lets the second comparison run
// after the first has failed, so one run shows both texts.
template <typename E>
void expect_texts(const E& error, const TextCase& want) {
  EXPECT_EQ(error.display(), want.display);
  EXPECT_EQ(error.debug(), want.debug);
}

TEST(SchedulerErrorTexts, IoErrorKindsFollowTheErrorNumber) {
  struct Case {
    int err;
    std::string kind;
  };
  // EACCES and EPERM share one kind. EIO and ENOSPC have none of their own and fall back to Other.
  const Case cases[] = {
      {ENOENT, "NotFound"},
      {EACCES, "PermissionDenied"},
      {EPERM, "PermissionDenied"},
      {EEXIST, "AlreadyExists"},
      {EINVAL, "InvalidInput"},
      {ENOMEM, "OutOfMemory"},
      {EBUSY, "ResourceBusy"},
      {ENOTDIR, "NotADirectory"},
      {EISDIR, "IsADirectory"},
      {ENOTEMPTY, "DirectoryNotEmpty"},
      {EIO, "Other"},
      {ENOSPC, "Other"},
  };
  for (const auto& c : cases) {
    // Built from strerror, so the loop checks the suffix and the kind without relying on the C
    // library's wording.
    const std::string message =
        std::string(std::strerror(c.err)) + " (os error " + std::to_string(c.err) + ")";
    // A failure is reported at a line inside expect_texts, so the trace tells which row caused it.
    SCOPED_TRACE(message);
    expect_texts(IoError::from_errno(c.err),
                 {message, "IoError { kind: " + c.kind + ", message: \"" + message + "\" }"});
    // A code of the generic category carries an errno value and must give the same texts as the
    // bare number.
    expect_texts(IoError::from_error_code(std::error_code(c.err, std::generic_category())),
                 {message, "IoError { kind: " + c.kind + ", message: \"" + message + "\" }"});
  }
  // Fully spelled out, so the whole format is held against literal text as well, not only against
  // strings put together here.
  expect_texts(IoError::from_errno(ENOENT),
               {"No such file or directory (os error 2)",
                "IoError { kind: NotFound, message: \"No such file or directory (os error 2)\" }"});
}

TEST(SchedulerErrorTexts, EveryVariant) {
  // Belongs to the future category, so its value is not an errno: the message comes alone, without
  // "(os error N)".
  const std::error_code foreign = std::make_error_code(std::future_errc::broken_promise);
  // No error number leads to WriteZero; it is only reached by naming the kind.
  expect_texts(
      IoError(IoErrorKind::WriteZero, "Out of Bounds Write"),
      {"Out of Bounds Write", "IoError { kind: WriteZero, message: \"Out of Bounds Write\" }"});
  expect_texts(
      IoError::from_error_code(foreign),
      {foreign.message(), "IoError { kind: Other, message: \"" + foreign.message() + "\" }"});
  // A message with a quote stays one readable string in the debug form.
  expect_texts(IoError(IoErrorKind::Other, "path \"a\""),
               {"path \"a\"", "IoError { kind: Other, message: \"path \\\"a\\\"\" }"});

  // libbpf returns negated error numbers. -EPERM is stored as 1, and the positive EINVAL below
  // stays 22, so either sign may be passed.
  const LibbpfError libbpf(-EPERM);
  EXPECT_EQ(libbpf.errno_value(), EPERM);
  expect_texts(
      libbpf, {"Operation not permitted (errno 1)", "LibbpfError(\"Operation not permitted\", 1)"});
  expect_texts(LibbpfError(EINVAL),
               {"Invalid argument (errno 22)", "LibbpfError(\"Invalid argument\", 22)"});

  using resource::BpfProgramResourceError;
  // display() puts a prefix before the inner error's display, while debug() nests the inner debug
  // form.
  expect_texts(
      BpfProgramResourceError::libbpf(LibbpfError(EINVAL)),
      {"libbpf: Invalid argument (errno 22)", "LibBpf(LibbpfError(\"Invalid argument\", 22))"});
  expect_texts(
      BpfProgramResourceError::unexpected("interface index >2^16"),
      {"Unexpected error: interface index >2^16", "Unexpected(\"interface index >2^16\")"});

  using resource::TaskError;
  // Here the inner display passes through without a prefix; only debug() shows the Io wrapper.
  expect_texts(TaskError::io(IoError::from_errno(ENOENT)),
               {"No such file or directory (os error 2)",
                "Io(IoError { kind: NotFound, message: \"No such file or directory (os error "
                "2)\" })"});
  // The slab name is quoted in the display as well, unlike the option name below.
  expect_texts(TaskError::slab(slabs::SlabError::zone_mapping(".bss")),
               {"Zone mapping error for slab: \".bss\"", "Slab(ZoneMapping(\".bss\"))"});

  expect_texts(resource::BpfTaskResourceBuilderError("receiver_endpoint"),
               {"Missing BPF Task Resource Builder Option: receiver_endpoint.",
                "MissingOption(\"receiver_endpoint\")"});
}

TEST(SchedulerErrorTexts, RefusedForTheBlobState) {
  expect_texts(BlobsSchedulerError(), {"Invalid BLOB state", "InvalidBlobState"});
}

}  // namespace
}  // namespace zelkd::core::blobs::scheduler::bpf
