#include "daemon/core/blobs/manager/error.hpp"

#include <array>
#include <utility>

namespace zelkd::core::blobs::manager {

namespace {

struct Row {
  std::string_view name;
  std::string_view code;
  std::uint16_t status;
};

constexpr std::array<Row, 11> kRows{{
    {"Storage", "STORAGE_ERROR", 500},
    {"FileIOError", "FILE_IO_ERROR", 500},
    {"BlobNotFound", "ZELK_NOT_FOUND", 404},
    {"BlobIndexKey", "ZELK_INDEX_KEY", 400},
    {"BlobScheduleHandleNotFound", "SCHEDULE_HANDLE_NOT_FOUND", 500},
    {"BlobsSchedulerError", "SCHEDULER_ERROR", 500},
    {"BlobRecord", "INVALID_RECORD", 500},
    {"BlobTimeout", "ZELK_TIMEOUT_ERROR", 500},
    {"BlobParser", "ZELK_FILE_PARSER", 400},
    {"BlobOperationNotAllowed", "ZELK_OPERATION_NOT_ALLOWED", 400},
    {"TypeConversion", "TYPE_CONVERSION", 500},
}};

const Row& row(BlobsManagerError::Kind kind) { return kRows[static_cast<std::size_t>(kind)]; }

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

}  // namespace

std::string_view to_string(BlobsManagerOp op) {
  static constexpr std::array<std::string_view, 5> kTexts{"SYNC", "ADD", "REMOVE", "START", "STOP"};
  return kTexts[static_cast<std::size_t>(op)];
}

std::string_view debug_name(BlobsManagerOp op) {
  static constexpr std::array<std::string_view, 5> kNames{"Sync", "Add", "Remove", "Start", "Stop"};
  return kNames[static_cast<std::size_t>(op)];
}

BlobsManagerError BlobsManagerError::storage(storage::BlobsStorageError error) {
  BlobsManagerError out(Kind::Storage);
  out.inner_ = std::make_shared<storage::BlobsStorageError>(std::move(error));
  return out;
}

BlobsManagerError BlobsManagerError::file_io(std::error_code code) {
  BlobsManagerError out(Kind::FileIOError);
  out.inner_ = std::make_shared<storage::IoError>(code);
  return out;
}

BlobsManagerError BlobsManagerError::blob_not_found(std::string id) {
  BlobsManagerError out(Kind::BlobNotFound);
  out.text_ = std::move(id);
  return out;
}

BlobsManagerError BlobsManagerError::blob_index_key(std::string key) {
  BlobsManagerError out(Kind::BlobIndexKey);
  out.text_ = std::move(key);
  return out;
}

BlobsManagerError BlobsManagerError::schedule_handle_not_found(std::string id) {
  BlobsManagerError out(Kind::BlobScheduleHandleNotFound);
  out.text_ = std::move(id);
  return out;
}

BlobsManagerError BlobsManagerError::scheduler(BlobsSchedulerError error) {
  BlobsManagerError out(Kind::BlobsSchedulerError);
  out.inner_ = std::make_shared<BlobsSchedulerError>(error);
  return out;
}

BlobsManagerError BlobsManagerError::record(storage::BlobRecordError error) {
  BlobsManagerError out(Kind::BlobRecord);
  out.inner_ = std::make_shared<storage::BlobRecordError>(std::move(error));
  return out;
}

BlobsManagerError BlobsManagerError::timeout(std::string id) {
  BlobsManagerError out(Kind::BlobTimeout);
  out.text_ = std::move(id);
  return out;
}

BlobsManagerError BlobsManagerError::parser(std::string id) {
  BlobsManagerError out(Kind::BlobParser);
  out.text_ = std::move(id);
  return out;
}

BlobsManagerError BlobsManagerError::not_allowed(BlobsManagerOp op, std::string id) {
  BlobsManagerError out(Kind::BlobOperationNotAllowed);
  out.op_ = op;
  out.text_ = std::move(id);
  return out;
}

BlobsManagerError BlobsManagerError::type_conversion(common::protocol::TypeConversionError error) {
  BlobsManagerError out(Kind::TypeConversion);
  out.inner_ = std::make_shared<common::protocol::TypeConversionError>(std::move(error));
  return out;
}

std::string BlobsManagerError::display() const {
  const std::string inner = inner_ ? inner_->display() : std::string();
  switch (kind_) {
    case Kind::Storage:
      return "BLOB storage error: " + inner;
    case Kind::FileIOError:
      return "File IO error: " + inner;
    case Kind::BlobNotFound:
      return "BLOB not found: " + text_;
    case Kind::BlobIndexKey:
      return "Invalid BLOB index key: " + text_;
    case Kind::BlobScheduleHandleNotFound:
      return "BLOB schedule handle not found: " + text_;
    case Kind::BlobsSchedulerError:
      return "Failed to schedule BLOB: " + inner;
    case Kind::BlobRecord:
      return "BLOB record error: " + inner;
    case Kind::BlobTimeout:
      return "BLOB timeout error: " + text_;
    case Kind::BlobParser:
      return "Failed to parse BLOB: " + text_ + ".";
    case Kind::BlobOperationNotAllowed:
      return "BLOB operation: " + std::string(to_string(op_)) + " not allowed on " + text_;
    case Kind::TypeConversion:
      return "Type conversion error: " + inner;
  }
  return {};
}

std::string BlobsManagerError::debug() const {
  const std::string name(row(kind_).name);
  if (inner_) return name + "(" + inner_->debug() + ")";
  if (kind_ == Kind::BlobOperationNotAllowed)
    return name + "(" + std::string(debug_name(op_)) + ", " + quoted(text_) + ")";
  return name + "(" + quoted(text_) + ")";
}

const common::traits::Error* BlobsManagerError::source() const { return inner_.get(); }

std::string BlobsManagerError::code() const { return std::string(row(kind_).code); }

std::uint16_t BlobsManagerError::status_code() const { return row(kind_).status; }

}  // namespace zelkd::core::blobs::manager
