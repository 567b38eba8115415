#pragma once
// The errors of the BLOB manager's operations, with the protocol code and HTTP status each leaves
// the daemon with, and the names of the operations as index updates carry them.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "common/protocol/type_conversion_error.hpp"
#include "common/traits/error_table.hpp"
#include "daemon/core/blobs/scheduler/scheduler.hpp"
#include "daemon/core/blobs/storage/storage.hpp"

namespace zelkd::core::blobs::manager {

enum class BlobsManagerOp : std::uint8_t { Sync, Add, Remove, Start, Stop };

// "SYNC", "ADD", "REMOVE", "START", "STOP".
std::string_view to_string(BlobsManagerOp op);
// "Sync", "Add", ...
std::string_view debug_name(BlobsManagerOp op);

using scheduler::BlobsSchedulerError;

enum class BlobsManagerErrorKind : std::uint8_t {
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
  // A start refused with why and what to do: its package directory is not proven the one the
  // BLOB was added with.
  BlobStartRefused,
  // An add that would replace a BLOB whose removal is under way: nothing is registered, and that
  // removal goes on.
  BlobRemovalUnderWay,
};
std::span<const common::traits::ErrorRow<BlobsManagerErrorKind>> error_rows(BlobsManagerErrorKind);

class BlobsManagerError final
    : public common::traits::TableError<BlobsManagerErrorKind, common::traits::ZelkHttpError> {
 public:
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
  static BlobsManagerError start_refused(std::string id, std::string why);
  static BlobsManagerError removal_under_way(std::string id);

  // The id or key the variant carries (the why, for BlobStartRefused); empty for variants that
  // carry an error.
  std::string text() const;

 private:
  using TableError::TableError;
};

}  // namespace zelkd::core::blobs::manager
