#pragma once
// The tasks of a BLOB's bound maps as mountable resources. Mounting sets the task up (a ring
// buffer over the map, or the mapped data section with its bind options written) and fails the
// launch when that fails; a ring buffer's drain loop then runs as a spawned task until the
// resource is unmounted, which aborts it, waits for its end and releases what it set up.

#include <toml++/toml.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "common/objects/schema/sym_tab.hpp"
#include "common/sync/task.hpp"
#include "common/traits/error_table.hpp"
#include "daemon/core/blobs/scheduler/bpf/obj.hpp"
#include "daemon/core/blobs/scheduler/bpf/receiver/receiver.hpp"
#include "daemon/core/blobs/scheduler/bpf/ring_buf.hpp"
#include "daemon/core/blobs/scheduler/bpf/slabs/data_sec.hpp"

namespace zelkd::core::blobs::scheduler::bpf::resource {

enum class TaskErrorKind : std::uint8_t { Io, Slab };
std::span<const common::traits::ErrorRow<TaskErrorKind>> error_rows(TaskErrorKind);

// A map task's set-up failure: the ring buffer's I/O error or the data section's SlabError, shown
// as its own text.
class TaskError final : public common::traits::TableError<TaskErrorKind> {
 public:
  static TaskError io(IoError e) {
    return TaskError(Kind::Io, {}, common::traits::share_error(std::move(e)));
  }
  static TaskError slab(slabs::SlabError e) {
    return TaskError(Kind::Slab, {}, common::traits::share_error(std::move(e)));
  }

 private:
  using TableError::TableError;
};

struct TaskSwitches {
  bool dump_sym_tab = false;
  bool dump_sym_tab_tree = false;
};

class BpfRingBufTask {
 public:
  BpfRingBufTask(std::string blob_id, std::string name, std::shared_ptr<SharedBpfObject> object,
                 std::shared_ptr<const common::objects::schema::SymTab> sym_tab,
                 std::shared_ptr<receiver::BpfReceiverEndpoint> endpoint, RingBufSwitches rb,
                 TaskSwitches dumps);
  const std::string& id() const { return id_; }
  boost::asio::awaitable<std::expected<void, TaskError>> setup();
  boost::asio::awaitable<void> run();
  boost::asio::awaitable<void> unmount();
  // Null until set up, and again after unmount.
  const BpfRingBufTaskHandle* handle() const { return handle_.get(); }

 private:
  std::string name_;
  std::string id_;
  std::shared_ptr<SharedBpfObject> object_;
  std::shared_ptr<const common::objects::schema::SymTab> sym_tab_;
  std::shared_ptr<receiver::BpfReceiverEndpoint> endpoint_;
  std::unique_ptr<BpfRingBufTaskHandle> handle_;
  RingBufSwitches rb_;
  TaskSwitches dumps_;
};

class BpfDataSecTask {
 public:
  BpfDataSecTask(std::string blob_id, std::string name, std::shared_ptr<SharedBpfObject> object,
                 std::shared_ptr<const common::objects::schema::SymTab> sym_tab,
                 std::optional<toml::table> options, TaskSwitches dumps);
  const std::string& id() const { return id_; }
  boost::asio::awaitable<std::expected<void, TaskError>> setup();
  boost::asio::awaitable<void> run() { co_return; }
  boost::asio::awaitable<void> unmount();

 private:
  const slabs::DataSecSlab* slab() const { return slab_ ? &*slab_ : nullptr; }

  std::string name_;
  std::string id_;
  std::shared_ptr<SharedBpfObject> object_;
  std::shared_ptr<const common::objects::schema::SymTab> sym_tab_;
  std::optional<toml::table> options_;
  std::optional<slabs::DataSecSlab> slab_;
  TaskSwitches dumps_;
};

template <typename Task>
class BpfTaskResource {
 public:
  using Error = TaskError;
  BpfTaskResource(boost::asio::any_io_executor executor, std::shared_ptr<Task> task,
                  std::chrono::milliseconds check_period = std::chrono::milliseconds(250))
      : executor_(std::move(executor)), task_(std::move(task)), check_period_(check_period) {}

  boost::asio::awaitable<std::expected<void, TaskError>> mount();
  boost::asio::awaitable<std::expected<void, TaskError>> unmount();
  const Task& task() const { return *task_; }

 private:
  boost::asio::any_io_executor executor_;
  std::shared_ptr<Task> task_;
  std::optional<common::sync::AbortHandle> abort_;
  std::chrono::milliseconds check_period_;
};

using BpfRingBufTaskResource = BpfTaskResource<BpfRingBufTask>;
using BpfDataSecTaskResource = BpfTaskResource<BpfDataSecTask>;

enum class BpfTaskResourceBuilderErrorKind : std::uint8_t { MissingOption };
std::span<const common::traits::ErrorRow<BpfTaskResourceBuilderErrorKind>> error_rows(
    BpfTaskResourceBuilderErrorKind);

// "Missing BPF Task Resource Builder Option: <name>."
class BpfTaskResourceBuilderError final
    : public common::traits::TableError<BpfTaskResourceBuilderErrorKind> {
 public:
  explicit BpfTaskResourceBuilderError(std::string missing)
      : TableError(Kind::MissingOption, {std::move(missing)}) {}
};

struct BpfRingBufTaskResourceBuilder {
  std::optional<std::string> blob_id;
  std::optional<std::string> name;
  std::shared_ptr<SharedBpfObject> object;
  std::shared_ptr<const common::objects::schema::SymTab> sym_tab;
  std::shared_ptr<receiver::BpfReceiverEndpoint> receiver_endpoint;
  RingBufSwitches rb;
  TaskSwitches dumps;
  std::expected<BpfRingBufTaskResource, BpfTaskResourceBuilderError> build(
      boost::asio::any_io_executor executor) &&;
};

struct BpfDataSecTaskResourceBuilder {
  std::optional<std::string> blob_id;
  std::optional<std::string> name;
  std::shared_ptr<SharedBpfObject> object;
  std::shared_ptr<const common::objects::schema::SymTab> sym_tab;
  std::optional<toml::table> options;
  TaskSwitches dumps;
  std::expected<BpfDataSecTaskResource, BpfTaskResourceBuilderError> build(
      boost::asio::any_io_executor executor) &&;
};

}  // namespace zelkd::core::blobs::scheduler::bpf::resource
