#pragma once
// A bound data section: the value area of an array map that holds an object's global variables,
// mapped into the daemon, with its symbol table. Bind options (symbol = integer) are written
// through it with bounds, range and permission checks, and the eBPF program reads them.

#include <sys/mman.h>
#include <toml++/toml.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "common/objects/schema/sym_tab.hpp"
#include "common/traits/error_table.hpp"
#include "daemon/core/blobs/scheduler/bpf/io_error.hpp"

struct bpf_map;

namespace zelkd::core::blobs::scheduler::bpf::slabs {

enum class SlabErrorKind : std::uint8_t {
  TypeConversion,
  MissingSymbolAccessHelper,
  InvalidBindOptValue,
  InvalidSymbolAccessKind,
  ZoneMapping,
  Io
};
std::span<const common::traits::ErrorRow<SlabErrorKind>> error_rows(SlabErrorKind);

class SlabError final : public common::traits::TableError<SlabErrorKind> {
 public:
  static SlabError type_conversion(common::objects::schema::SymAccessKind k);
  static SlabError missing_symbol_access_helper(std::string name);
  static SlabError invalid_bind_opt_value(std::string debug);
  static SlabError invalid_symbol_access_kind(common::objects::schema::SymAccessKind k);
  static SlabError zone_mapping(std::string name);
  static SlabError io(const IoError& e);

 private:
  using TableError::TableError;
};

// The size rounded up to the page size; 0 when the page size is not a power of two.
std::uint64_t ceil_page_size(std::uint64_t size);
std::uint64_t ceil_page_size(std::uint64_t size, std::uint64_t page_size);

// One owned memory mapping, unmapped when destroyed; writes are bounds- and permission-checked.
class SafeMappedZonePtr {
 public:
  static std::expected<std::unique_ptr<SafeMappedZonePtr>, IoError> try_new(std::string name,
                                                                            std::size_t size,
                                                                            int prot, int flags,
                                                                            int fd);
  // Adopts memory mapped elsewhere (tests map anonymous memory).
  SafeMappedZonePtr(std::string name, std::size_t size, void* addr, int prot)
      : name_(std::move(name)), size_(size), addr_(addr), prot_(prot) {}
  SafeMappedZonePtr(const SafeMappedZonePtr&) = delete;
  SafeMappedZonePtr& operator=(const SafeMappedZonePtr&) = delete;
  ~SafeMappedZonePtr();

  std::size_t size() const { return size_; }
  int prot() const { return prot_; }
  std::expected<void, IoError> seek(std::uint64_t offset);
  std::expected<std::size_t, IoError> write(std::span<const std::uint8_t> bytes);
  std::expected<void, IoError> write_all(std::span<const std::uint8_t> bytes);

 private:
  friend struct SafeMappedZonePtrTestPeer;
  std::string name_;
  std::size_t size_;
  std::mutex mutex_;
  void* addr_;
  std::size_t pos_ = 0;
  int prot_;
};

// "PROT_READ | PROT_WRITE", "PROT_READ", "0x0".
std::string prot_text(int prot);

class DataSecSlab {
 public:
  DataSecSlab(std::unique_ptr<SafeMappedZonePtr> zone,
              std::shared_ptr<const common::objects::schema::SymTab> sym_tab)
      : zone_(std::move(zone)), sym_tab_(std::move(sym_tab)) {}

  static std::expected<DataSecSlab, SlabError> alloc(
      const struct bpf_map* map, std::shared_ptr<const common::objects::schema::SymTab> sym_tab);

  // Stops at the first bad option; those written before it stay written.
  std::expected<void, SlabError> write_opts(const toml::table& opts);

  const SafeMappedZonePtr& zone() const { return *zone_; }

 private:
  std::unique_ptr<SafeMappedZonePtr> zone_;
  std::shared_ptr<const common::objects::schema::SymTab> sym_tab_;
};

}  // namespace zelkd::core::blobs::scheduler::bpf::slabs
