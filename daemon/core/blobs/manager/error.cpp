/*
 * Builds the errors the manager's operations answer with. Each factory pairs a kind with what its
 * message needs: either text arguments, or a shared underlying error with the arguments left
 * empty. The kind selects a row of one constant table, which supplies the message template, the
 * protocol code and the HTTP status. The operation names here also label index updates.
 */
#include "daemon/core/blobs/manager/error.hpp"

#include <array>
#include <utility>

namespace zelkd::core::blobs::manager {

namespace {

using K = BlobsManagerErrorKind;
// Arguments must be passed in the order of the {} marks, while {source} rows are built with no
// arguments. BlobOperationNotAllowed and BlobStartRefused share a code and status, so only the
// message tells them apart.
constexpr common::traits::ErrorRow<K> kRows[] = {
    {K::Storage, "Storage", "BLOB storage error: {source}", "STORAGE_ERROR", 500},
    {K::FileIOError, "FileIOError", "File IO error: {source}", "FILE_IO_ERROR", 500},
    {K::BlobNotFound, "BlobNotFound", "BLOB not found: {}", "ZELK_NOT_FOUND", 404},
    {K::BlobIndexKey, "BlobIndexKey", "Invalid BLOB index key: {}", "ZELK_INDEX_KEY", 400},
    {K::BlobScheduleHandleNotFound, "BlobScheduleHandleNotFound",
     "BLOB schedule handle not found: {}", "SCHEDULE_HANDLE_NOT_FOUND", 500},
    {K::BlobsSchedulerError, "BlobsSchedulerError", "Failed to schedule BLOB: {source}",
     "SCHEDULER_ERROR", 500},
    {K::BlobRecord, "BlobRecord", "BLOB record error: {source}", "INVALID_RECORD", 500},
    {K::BlobTimeout, "BlobTimeout", "BLOB timeout error: {}", "ZELK_TIMEOUT_ERROR", 500},
    {K::BlobParser, "BlobParser", "Failed to parse BLOB: {}.", "ZELK_FILE_PARSER", 400},
    {K::BlobOperationNotAllowed, "BlobOperationNotAllowed", "BLOB operation: {} not allowed on {}",
     "ZELK_OPERATION_NOT_ALLOWED", 400},
    {K::TypeConversion, "TypeConversion", "Type conversion error: {source}", "TYPE_CONVERSION",
     500},
    {K::BlobStartRefused, "BlobStartRefused", "BLOB operation: START not allowed on {}: {}",
     "ZELK_OPERATION_NOT_ALLOWED", 400},
    // The code an install reads as its own outcome (common/zlm/registrar.hpp).
    {K::BlobRemovalUnderWay, "BlobRemovalUnderWay",
     "BLOB: {} is being removed; nothing replaces it while its removal is under way",
     "ZELK_REMOVAL_UNDER_WAY", 409},
};
// Evaluated at compile time, so a table the check rejects stops the build.
static_assert(common::traits::error_table_ok(kRows));

}  // namespace

// The argument's value is ignored: its type alone selects this overload.
std::span<const common::traits::ErrorRow<BlobsManagerErrorKind>> error_rows(BlobsManagerErrorKind) {
  return kRows;
}

// The enumerator's value is the index, so Remove (2) gives "REMOVE". Reordering the enum means
// reordering both name arrays, as nothing checks the index.
std::string_view to_string(BlobsManagerOp op) {
  static constexpr std::array<std::string_view, 5> kTexts{"SYNC", "ADD", "REMOVE", "START", "STOP"};
  return kTexts[static_cast<std::size_t>(op)];
}

std::string_view debug_name(BlobsManagerOp op) {
  static constexpr std::array<std::string_view, 5> kNames{"Sync", "Add", "Remove", "Start", "Stop"};
  return kNames[static_cast<std::size_t>(op)];
}

BlobsManagerError BlobsManagerError::storage(storage::BlobsStorageError error) {
  return BlobsManagerError(Kind::Storage, {}, common::traits::share_error(std::move(error)));
}

// Also the answer of run_to_end when its task cannot be joined, with operation_canceled as the
// code.
BlobsManagerError BlobsManagerError::file_io(std::error_code code) {
  return BlobsManagerError(Kind::FileIOError, {},
                           common::traits::share_error(storage::IoError(code)));
}

BlobsManagerError BlobsManagerError::blob_not_found(std::string id) {
  return BlobsManagerError(Kind::BlobNotFound, {std::move(id)});
}

BlobsManagerError BlobsManagerError::blob_index_key(std::string key) {
  return BlobsManagerError(Kind::BlobIndexKey, {std::move(key)});
}

// stop_blob answers this only when not idempotent, so restarting a BLOB without a schedule goes on
// to the start.
BlobsManagerError BlobsManagerError::schedule_handle_not_found(std::string id) {
  return BlobsManagerError(Kind::BlobScheduleHandleNotFound, {std::move(id)});
}

BlobsManagerError BlobsManagerError::scheduler(BlobsSchedulerError error) {
  return BlobsManagerError(Kind::BlobsSchedulerError, {}, common::traits::share_error(error));
}

BlobsManagerError BlobsManagerError::record(storage::BlobRecordError error) {
  return BlobsManagerError(Kind::BlobRecord, {}, common::traits::share_error(std::move(error)));
}

// When a start times out, its schedule is already in the index slot and stays there; only the
// START update is not published.
BlobsManagerError BlobsManagerError::timeout(std::string id) {
  return BlobsManagerError(Kind::BlobTimeout, {std::move(id)});
}

BlobsManagerError BlobsManagerError::parser(std::string id) {
  return BlobsManagerError(Kind::BlobParser, {std::move(id)});
}

// The operation travels as one argument holding both its forms, so the id stays last, where text()
// looks.
BlobsManagerError BlobsManagerError::not_allowed(BlobsManagerOp op, std::string id) {
  return BlobsManagerError(
      Kind::BlobOperationNotAllowed,
      {common::traits::ErrorArg(std::string(to_string(op)), std::string(debug_name(op))),
       std::move(id)});
}

BlobsManagerError BlobsManagerError::type_conversion(common::protocol::TypeConversionError error) {
  return BlobsManagerError(Kind::TypeConversion, {}, common::traits::share_error(std::move(error)));
}

// The order matters: the id fills the first mark and the reason the second, which makes text()
// return the reason.
BlobsManagerError BlobsManagerError::start_refused(std::string id, std::string why) {
  return BlobsManagerError(Kind::BlobStartRefused, {std::move(id), std::move(why)});
}

BlobsManagerError BlobsManagerError::removal_under_way(std::string id) {
  return BlobsManagerError(Kind::BlobRemovalUnderWay, {std::move(id)});
}

// For not_allowed(Remove, "a") this gives "a"; for start_refused("a", "b") it gives "b".
std::string BlobsManagerError::text() const {
  // The operation comes first for BlobOperationNotAllowed; the id is its last argument.
  return args().empty() ? std::string() : args().back().display();
}

}  // namespace zelkd::core::blobs::manager
