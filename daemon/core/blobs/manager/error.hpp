#pragma once
// The errors of the BLOB manager's operations, with the protocol code and HTTP status each leaves
// the daemon with, and the names of the operations as index updates carry them.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "common/protocol/type_conversion_error.hpp"
#include "common/traits/error.hpp"
#include "daemon/core/blobs/scheduler/scheduler.hpp"
#include "daemon/core/blobs/storage/storage.hpp"

namespace zelkd::core::blobs::manager {

enum class BlobsManagerOp : std::uint8_t { Sync, Add, Remove, Start, Stop };

// "SYNC", "ADD", "REMOVE", "START", "STOP".
std::string_view to_string(BlobsManagerOp op);
// "Sync", "Add", ...
std::string_view debug_name(BlobsManagerOp op);

using scheduler::BlobsSchedulerError;

class BlobsManagerError final : public common::traits::ZelkHttpError {
 public:
  enum class Kind : std::uint8_t {
    Storage,
    FileIOError,
    BlobNotFound,
    BlobIndexKey,
    BlobScheduleHandleNotFound,
    BlobsSchedulerError,
    BlobRecord,
    BlobTimeout,
    BlobParser,
    BlobOperationNotAllowed,
    TypeConversion,
  };

  static BlobsManagerError storage(storage::BlobsStorageError error);
  static BlobsManagerError file_io(std::error_code code);
  static BlobsManagerError blob_not_found(std::string id);
  static BlobsManagerError blob_index_key(std::string key);
  static BlobsManagerError schedule_handle_not_found(std::string id);
  static BlobsManagerError scheduler(BlobsSchedulerError error);
  static BlobsManagerError record(storage::BlobRecordError error);
  static BlobsManagerError timeout(std::string id);
  static BlobsManagerError parser(std::string id);
  static BlobsManagerError not_allowed(BlobsManagerOp op, std::string id);
  static BlobsManagerError type_conversion(common::protocol::TypeConversionError error);

  Kind kind() const { return kind_; }
  // The id or key the variant carries; empty for variants that carry an error.
  const std::string& text() const { return text_; }

  std::string display() const override;
  std::string debug() const override;
  const common::traits::Error* source() const override;
  std::string code() const override;
  std::uint16_t status_code() const override;

 private:
  explicit BlobsManagerError(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::string text_;
  BlobsManagerOp op_ = BlobsManagerOp::Sync;
  // The carried error, for the variants that wrap one.
  std::shared_ptr<const common::traits::Error> inner_;
};

}  // namespace zelkd::core::blobs::manager
