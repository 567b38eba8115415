/*
 * Maps the memory of a loaded BPF map into the daemon and writes integers over named variables in
 * it. DataSecSlab::alloc asks the kernel for the map's dimensions, rounds them to whole pages,
 * takes the protection from the symbol table and hands the mapping to a zone the slab owns.
 * write_opts then carries each option through lookup, type, kind and range checks before it seeks
 * and writes; the two steps share the zone's position, which a mutex guards. Zone failures travel
 * as IoError and leave here as SlabError.
 */
#include "daemon/core/blobs/scheduler/bpf/slabs/data_sec.hpp"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <fmt/format.h>
#include <unistd.h>

#include <limits>
#include <sstream>

#include "common/log/logger.hpp"

namespace zelkd::core::blobs::scheduler::bpf::slabs {

namespace {

using common::objects::schema::SymAccessKind;

// Page-size and mapping messages go out under targets of their own, so a log filter on the slab
// target alone does not select them.
constexpr std::string_view kSlabTarget = "zelkd::core::blobs::scheduler::bpf::slabs::data_sec";
constexpr std::string_view kPtrTarget = "zelkd::core::blobs::scheduler::bpf::slabs::ptr";
constexpr std::string_view kSizeTarget = "zelkd::core::blobs::scheduler::bpf::slabs::size";

std::string errno_text(int err) {
  // The glibc lookup answers null for a number it does not know, hence the "E?" fallback. EPERM
  // gives "EPERM: Operation not permitted".
  const char* name = strerrorname_np(err);
  return fmt::format("{}: {}", name != nullptr ? name : "E?", std::strerror(err));
}

std::string escaped_quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    // Only quotes and backslashes are escaped, so a"b becomes "a\"b" while a newline passes
    // through as it is.
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

struct Range {
  std::int64_t lo;
  std::int64_t hi;
};

// The inclusive limits an option must keep for a symbol of this kind. No range means that the
// kind, Bool for one, cannot be written from an integer, and write_opts refuses it.
std::optional<Range> range_of(SymAccessKind k) {
  switch (k) {
    case SymAccessKind::Int8:
      return Range{-128, 127};
    case SymAccessKind::Int16:
      return Range{-32768, 32767};
    case SymAccessKind::Int32:
      return Range{std::numeric_limits<std::int32_t>::min(),
                   std::numeric_limits<std::int32_t>::max()};
    case SymAccessKind::Int64:
      return Range{std::numeric_limits<std::int64_t>::min(),
                   std::numeric_limits<std::int64_t>::max()};
    case SymAccessKind::UInt8:
      return Range{0, 255};
    case SymAccessKind::UInt16:
      return Range{0, 65535};
    case SymAccessKind::UInt32:
      return Range{0, 4294967295LL};
    case SymAccessKind::UInt64:
      // Options arrive as signed 64-bit integers, so the upper half of the unsigned range cannot
      // be expressed; the lower bound of 0 is what refuses -1.
      return Range{0, std::numeric_limits<std::int64_t>::max()};
    default:
      return std::nullopt;
  }
}

// Expects a value that range_of has already admitted, so no cast changes it. The type chosen here
// is all that tells write_helper the symbol's width. UInt64 takes the default branch.
common::objects::schema::AccessHelperIOKind typed(SymAccessKind k, std::int64_t v) {
  switch (k) {
    case SymAccessKind::Int8:
      return static_cast<std::int8_t>(v);
    case SymAccessKind::Int16:
      return static_cast<std::int16_t>(v);
    case SymAccessKind::Int32:
      return static_cast<std::int32_t>(v);
    case SymAccessKind::Int64:
      return v;
    case SymAccessKind::UInt8:
      return static_cast<std::uint8_t>(v);
    case SymAccessKind::UInt16:
      return static_cast<std::uint16_t>(v);
    case SymAccessKind::UInt32:
      return static_cast<std::uint32_t>(v);
    default:
      return static_cast<std::uint64_t>(v);
  }
}

}  // namespace

constexpr common::traits::ErrorRow<SlabErrorKind> kSlabRows[] = {
    {SlabErrorKind::TypeConversion, "TypeConversion", "Type conversion error. From: {}"},
    {SlabErrorKind::MissingSymbolAccessHelper, "MissingSymbolAccessHelper",
     "Missing symbol access helper: `{}`"},
    {SlabErrorKind::InvalidBindOptValue, "InvalidBindOptValue", "Invalid binding option value: {}"},
    {SlabErrorKind::InvalidSymbolAccessKind, "InvalidSymbolAccessKind",
     "Invalid symbol access kind. Kind: {}"},
    {SlabErrorKind::ZoneMapping, "ZoneMapping", "Zone mapping error for slab: {}"},
    {SlabErrorKind::Io, "Io", "IO error: {}"},
};
static_assert(common::traits::error_table_ok(kSlabRows));
// The argument's value is ignored; its type alone selects this overload.
std::span<const common::traits::ErrorRow<SlabErrorKind>> error_rows(SlabErrorKind) {
  return kSlabRows;
}

SlabError SlabError::type_conversion(SymAccessKind k) {
  return SlabError(Kind::TypeConversion, {common::objects::schema::to_string(k)});
}
SlabError SlabError::missing_symbol_access_helper(std::string name) {
  return SlabError(Kind::MissingSymbolAccessHelper, {std::move(name)});
}
SlabError SlabError::invalid_bind_opt_value(std::string debug) {
  return SlabError(Kind::InvalidBindOptValue, {std::move(debug)});
}
SlabError SlabError::invalid_symbol_access_kind(SymAccessKind k) {
  return SlabError(Kind::InvalidSymbolAccessKind, {common::objects::schema::to_string(k)});
}
SlabError SlabError::zone_mapping(std::string name) {
  std::string quoted = escaped_quoted(name);
  return SlabError(Kind::ZoneMapping, {common::traits::ErrorArg(quoted, quoted)});
}
// Keeps the debug form, so the message shows the kind as well as the text: IoError { kind:
// WriteZero, ... }.
SlabError SlabError::io(const IoError& e) { return SlabError(Kind::Io, {e.debug()}); }

// "String(\"x\")", "Integer(3)", "Boolean(true)", ...
std::string toml_debug(const toml::node& node) {
  // Each dereference below relies on its case having matched the node's type. Containers show only
  // their size, so a table of three keys reads "Table({3 keys})".
  switch (node.type()) {
    case toml::node_type::string:
      return "String(" + escaped_quoted(*node.value<std::string>()) + ")";
    case toml::node_type::integer:
      return fmt::format("Integer({})", *node.value<std::int64_t>());
    case toml::node_type::floating_point:
      return fmt::format("Float({})", *node.value<double>());
    case toml::node_type::boolean:
      return fmt::format("Boolean({})", *node.value<bool>());
    case toml::node_type::date:
    case toml::node_type::time:
    case toml::node_type::date_time:
      return "Datetime(..)";
    case toml::node_type::array:
      return fmt::format("Array([{} values])", node.as_array()->size());
    case toml::node_type::table:
      return fmt::format("Table({{{} keys}})", node.as_table()->size());
    default:
      return "None";
  }
}

std::uint64_t ceil_page_size(std::uint64_t size, std::uint64_t page) {
  // A power of two shares no bit with its predecessor: 4096 & 4095 is 0, but 3000 & 2999 is 2992.
  // The mask below rounds correctly only for such sizes.
  if (page == 0 || (page & (page - 1)) != 0) {
    common::log::get(kSizeTarget)
        ->error("Cannot compute zone size for slab: Page size: 0x{:x} bytes is not a power of 2.",
                page);
    return 0;
  }
  // Adding page - 1 would wrap for sizes this close to the limit and yield a tiny result, so they
  // give 0, which alloc treats as failure.
  if (size > std::numeric_limits<std::uint64_t>::max() - (page - 1)) return 0;
  // With 4096-byte pages, 4097 + 4095 = 8192 stays 8192, and 20 + 4095 = 4115 is cut down to 4096.
  return (size + page - 1) & ~(page - 1);
}

std::uint64_t ceil_page_size(std::uint64_t size) {
  const long page = sysconf(_SC_PAGESIZE);
  // A failed sysconf answers -1, passed on as 0 so that the power-of-two check rejects it.
  return ceil_page_size(size, page > 0 ? static_cast<std::uint64_t>(page) : 0);
}

std::string prot_text(int prot) {
  std::string s;
  if ((prot & PROT_READ) != 0) s = "PROT_READ";
  if ((prot & PROT_WRITE) != 0) s += s.empty() ? "PROT_WRITE" : " | PROT_WRITE";
  return s.empty() ? "0x0" : s;
}

std::expected<std::unique_ptr<SafeMappedZonePtr>, IoError> SafeMappedZonePtr::try_new(
    std::string name, std::size_t size, int prot, int flags, int fd) {
  void* addr = mmap(nullptr, size, prot, flags, fd, 0);
  if (addr == MAP_FAILED) {
    // Saved before logging, since any later library call may overwrite errno and both the message
    // and the returned error need it.
    const int err = errno;
    common::log::get(kPtrTarget)
        ->error("Skipping mmap for zone: {}. Received error: {}", name, errno_text(err));
    return std::unexpected(IoError::from_errno(err));
  }
  return std::make_unique<SafeMappedZonePtr>(std::move(name), size, addr, prot);
}

// The zone cannot be copied, so one object unmaps the range, with the same length it was mapped
// with. A failure can only be logged here.
SafeMappedZonePtr::~SafeMappedZonePtr() {
  std::lock_guard lock(mutex_);
  const auto start = reinterpret_cast<std::uintptr_t>(addr_);
  if (munmap(addr_, size_) == 0) {
    common::log::get(kPtrTarget)
        ->info("Unmapped zone: {} from [0x{:x}:0x{:x}]", name_, start, start + size_);
  } else {
    common::log::get(kPtrTarget)
        ->warn("Failed to unmap zone: {} from [0x{:x}:0x{:x}]. Received error: {}", name_, start,
               start + size_, errno_text(errno));
  }
}

std::expected<void, IoError> SafeMappedZonePtr::seek(std::uint64_t offset) {
  // An offset equal to the size is refused too, as no byte lies there. A refused seek leaves the
  // position where it was.
  if (offset >= size_)
    return std::unexpected(IoError(IoErrorKind::InvalidInput, "Seek Out of Bounds"));
  std::lock_guard lock(mutex_);
  pos_ = static_cast<std::size_t>(offset);
  return {};
}

std::expected<std::size_t, IoError> SafeMappedZonePtr::write(std::span<const std::uint8_t> bytes) {
  if ((prot_ & PROT_WRITE) == 0)
    return std::unexpected(IoError(IoErrorKind::PermissionDenied, "Write Access Denied"));
  std::lock_guard lock(mutex_);
  // The length is compared first so that the subtraction cannot wrap. In a 4096-byte zone at
  // position 4094, four bytes fail because 4094 > 4092, and nothing is copied, not even the two
  // that would fit.
  if (bytes.size() > size_ || pos_ > size_ - bytes.size())
    return std::unexpected(IoError(IoErrorKind::WriteZero, "Out of Bounds Write"));
  std::memcpy(static_cast<std::uint8_t*>(addr_) + pos_, bytes.data(), bytes.size());
  pos_ += bytes.size();
  return bytes.size();
}

std::expected<void, IoError> SafeMappedZonePtr::write_all(std::span<const std::uint8_t> bytes) {
  // write takes the whole span or fails, so one pass is enough. An empty span succeeds without
  // reaching the permission check.
  while (!bytes.empty()) {
    auto n = write(bytes);
    if (!n) return std::unexpected(n.error());
    if (*n == 0)
      return std::unexpected(IoError(IoErrorKind::WriteZero, "failed to write whole buffer"));
    bytes = bytes.subspan(*n);
  }
  return {};
}

// Whatever step fails, the caller gets a ZoneMapping error with the map's name; the cause goes
// only to the log.
std::expected<DataSecSlab, SlabError> DataSecSlab::alloc(
    const struct bpf_map* map, std::shared_ptr<const common::objects::schema::SymTab> sym_tab) {
  const std::string name = bpf_map__name(map);
  struct bpf_map_info info{};
  __u32 len = sizeof(info);
  if (bpf_obj_get_info_by_fd(bpf_map__fd(map), &info, &len) != 0) {
    common::log::get(kSlabTarget)
        ->error("Unable to read the map information for DataSecSlab: \"{}\". Received error: {}",
                name, errno_text(errno));
    return std::unexpected(SlabError::zone_mapping(name));
  }
  const std::uint32_t bytes = info.max_entries * info.value_size;  // u32 product, as the kernel
  const std::uint64_t size = ceil_page_size(bytes);
  // Covers an unusable page size, an overflow and a map whose product is 0, for which mmap would
  // fail anyway.
  if (size == 0) {
    common::log::get(kSlabTarget)->error("Unable to compute size for DataSecSlab: \"{}\".", name);
    return std::unexpected(SlabError::zone_mapping(name));
  }
  const auto perms = sym_tab->min_permissions();
  int prot = 0;
  // Without this flag the zone refuses every non-empty write, which is how options for a read-only
  // section end in "Write Access Denied".
  if (perms.readable()) prot |= PROT_READ;
  if (perms.writable()) prot |= PROT_WRITE;
  common::log::get(kSlabTarget)->info("Mapping zone {} with prot flags: {}", name, prot_text(prot));
  // MAP_SHARED makes stores reach the map's own memory; a private mapping would keep them in a
  // copy that the eBPF program never sees.
  auto zone = SafeMappedZonePtr::try_new(name, size, prot, MAP_SHARED, bpf_map__fd(map));
  if (!zone) {
    common::log::get(kSlabTarget)
        ->error("Unable to map zone for DataSecSlab: {}. Received error: {}", name,
                zone.error().display());
    return std::unexpected(SlabError::zone_mapping(name));
  }
  return DataSecSlab(std::move(*zone), std::move(sym_tab));
}

std::expected<void, SlabError> DataSecSlab::write_opts(const toml::table& opts) {
  auto log = common::log::get(kSlabTarget);
  // toml++ iterates a table in key order, not in the order of the text, and that decides which
  // options are written before a failure.
  for (const auto& [key, node] : opts) {
    const std::string name(key.str());
    auto helper = sym_tab_->get_sym_access_helper(name);
    if (!helper) {
      log->error("Failed to write opts. Symbol {} not found.", name);
      return std::unexpected(SlabError::missing_symbol_access_helper(name));
    }
    // The exact form does not convert, so true or 1.5 is refused instead of becoming 1. This check
    // precedes the kind check: for a Bool symbol, true is reported as a bad value and 1 as a bad
    // kind.
    const auto value = node.value_exact<std::int64_t>();
    if (!node.is_integer() || !value) {
      const std::string debug = toml_debug(node);
      log->error("Invalid bind option value: {}", debug);
      return std::unexpected(SlabError::invalid_bind_opt_value(debug));
    }
    const SymAccessKind kind = helper->access_kind;
    const auto range = range_of(kind);
    if (!range) {
      log->error("Invalid symbol access kind: {}", common::objects::schema::to_string(kind));
      return std::unexpected(SlabError::invalid_symbol_access_kind(kind));
    }
    if (*value < range->lo || *value > range->hi) {
      log->error(
          "Unable to convert value: {}. Received error: out of range integral type conversion "
          "attempted",
          *value);
      // The error carries the symbol's kind, so 300 for a one-byte unsigned symbol reports UInt8.
      return std::unexpected(SlabError::type_conversion(kind));
    }
    const auto bytes = common::objects::schema::SymAccessHelper::write_helper(typed(kind, *value));
    const std::uint64_t offset = helper->info.offset;
    auto written = zone_->seek(offset);
    // Runs only after a successful seek; otherwise the seek's error stays in place and is reported
    // below.
    if (written) written = zone_->write_all(bytes);
    if (!written) {
      log->error("Unable to write to segment at offset {}. Received error: {}", offset,
                 written.error().display());
      return std::unexpected(SlabError::io(written.error()));
    }
    log->info("Successfully wrote opt: {} = {}", name, *value);
  }
  return {};
}

}  // namespace zelkd::core::blobs::scheduler::bpf::slabs
