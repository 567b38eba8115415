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
#include <string>

#include "common/objects/schema/sym_tab.hpp"
#include "common/sync/task.hpp"
#include "daemon/core/blobs/scheduler/bpf/obj.hpp"
#include "daemon/core/blobs/scheduler/bpf/receiver/receiver.hpp"
#include "daemon/core/blobs/scheduler/bpf/ring_buf.hpp"
#include "daemon/core/blobs/scheduler/bpf/slabs/data_sec.hpp"

namespace zelkd::core::blobs::scheduler::bpf::resource {

// A map task's set-up failure, as its display text.
struct TaskError {
  std::string text;
  std::string message() const { return text; }
  std::string display() const { return text; }
  std::string debug() const { return "TaskError(" + text + ")"; }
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

class BpfTaskResourceBuilderError {
 public:
  explicit BpfTaskResourceBuilderError(std::string missing) : missing_(std::move(missing)) {}
  std::string message() const {
    return "Missing BPF Task Resource Builder Option: " + missing_ + ".";
  }

 private:
  std::string missing_;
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
