/*
 * Reads an ELF object file, opens it through libbpf from memory, loads it into the kernel and
 * indexes its programs and maps by name. `load_from_file` is `read_object_file` followed by
 * `load_from_image`, so a caller can do the blocking read earlier and pass the bytes on.
 * `BpfObject::try_new` does the kernel load and produces the owner that closes the object.
 * Separately, a process-wide print hook sends libbpf's messages to the log, filtered by one atomic
 * level.
 */
#include "daemon/core/blobs/scheduler/bpf/obj.hpp"

#include <bpf/btf.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstring>

#include "common/log/logger.hpp"
#include "common/posix/posix.hpp"
#include "common/text/utf8.hpp"
#include "daemon/core/blobs/scheduler/bpf/dump/dump.hpp"

namespace zelkd::core::blobs::scheduler::bpf {

// One libbpf message, formatted whole whatever its length (a verifier's log runs to many KiB),
// without its trailing newline.
std::string format_libbpf_message(const char* format, va_list args);

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kObjTarget = "zelkd::core::blobs::scheduler::bpf::obj";
constexpr std::string_view kOptsTarget = "zelkd::core::blobs::scheduler::bpf::obj::open_opts";

// libbpf numbers its levels from LIBBPF_WARN (0) through LIBBPF_INFO (1) to LIBBPF_DEBUG (2), so
// this is the highest number let through. At LIBBPF_INFO a debug message fails the test 2 > 1 and
// is dropped before any formatting.
std::atomic<int> g_min_level{LIBBPF_INFO};

int print_hook(enum libbpf_print_level level, const char* format, va_list args) {
  if (static_cast<int>(level) > g_min_level.load(std::memory_order_relaxed)) return 0;
  const std::string text = format_libbpf_message(format, args);
  auto log = common::log::get(kOptsTarget);
  switch (level) {
    case LIBBPF_WARN:
      log->warn("{}", text);
      break;
    case LIBBPF_INFO:
      log->info("{}", text);
      break;
    default:
      log->debug("{}", text);
      break;
  }
  return static_cast<int>(text.size());
}

}  // namespace

// Formats into a stack buffer first and allocates an exact one only for long messages. `vsnprintf`
// uses up the argument list it is given, so each pass works on a fresh `va_copy` and `args` itself
// stays unread. A formatting error gives an empty text.
std::string format_libbpf_message(const char* format, va_list args) {
  char small[1024];
  va_list copy;
  va_copy(copy, args);
  const int n = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n < 0) return {};
  std::string text;
  // `n` leaves out the terminating NUL: 1023 characters still fit the 1024 bytes, while 1024 need
  // the second pass, with a buffer of 1025 that is cut back to 1024 afterwards.
  if (static_cast<std::size_t>(n) < sizeof small) {
    text.assign(small, static_cast<std::size_t>(n));
  } else {
    // Longer than the first try: format again into a buffer of the length it reported.
    text.resize(static_cast<std::size_t>(n) + 1);
    va_copy(copy, args);
    const int again = std::vsnprintf(text.data(), text.size(), format, copy);
    va_end(copy);
    text.resize(again < 0 ? 0 : std::min(static_cast<std::size_t>(again), text.size() - 1));
  }
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

constexpr common::traits::ErrorRow<LibbpfErrorKind> kLibbpfRows[] = {
    {LibbpfErrorKind::LibbpfError, "LibbpfError", "{} (errno {})"},
};
static_assert(common::traits::error_table_ok(kLibbpfRows));
std::span<const common::traits::ErrorRow<LibbpfErrorKind>> error_rows(LibbpfErrorKind) {
  return kLibbpfRows;
}

// Takes either sign, since libbpf returns negative error numbers: -1 and 1 both become errno 1.
LibbpfError::LibbpfError(int err)
    : TableError(Kind::LibbpfError, {std::strerror(err < 0 ? -err : err), err < 0 ? -err : err}),
      err_(err < 0 ? -err : err) {}

void install_print_hook(enum libbpf_print_level min_level) {
  // The level is stored before the hook is installed, so the hook's first message is already
  // filtered by it.
  g_min_level.store(static_cast<int>(min_level), std::memory_order_relaxed);
  libbpf_set_print(print_hook);
}

BpfObjectOpenOpts::BpfObjectOpenOpts() {
  std::memset(&opts_, 0, sizeof opts_);
  // libbpf reads `sz` to learn how much of the structure the caller knows, and treats the zeroed
  // fields as not set.
  opts_.sz = sizeof(opts_);
}

// The copied structure still points at the other object's strings. A short string keeps its
// characters inside the string object itself, so moving it changes their address; both pointers
// are therefore taken again from the members that now own the text.
BpfObjectOpenOpts::BpfObjectOpenOpts(BpfObjectOpenOpts&& other) noexcept
    : opts_(other.opts_),
      btf_path_(std::move(other.btf_path_)),
      pin_root_(std::move(other.pin_root_)) {
  opts_.btf_custom_path = btf_path_ ? btf_path_->c_str() : nullptr;
  opts_.pin_root_path = pin_root_ ? pin_root_->c_str() : nullptr;
}

void BpfObjectOpenOpts::set_btf_custom_path(std::string path) {
  btf_path_ = std::move(path);
  // The options only borrow the characters, so the pointer is taken after the string has reached
  // its member and must be renewed whenever that member changes.
  opts_.btf_custom_path = btf_path_->c_str();
}

void BpfObjectOpenOpts::set_pin_root_path(std::string path) {
  pin_root_ = std::move(path);
  opts_.pin_root_path = pin_root_->c_str();
}

std::optional<std::string> BpfObjectOpenOpts::path_to_cstring(const std::filesystem::path& path) {
  const std::string& s = path.native();
  if (!common::text::is_valid_utf8(s)) {
    common::log::get(kOptsTarget)
        ->error("Failed to convert path: {} to CString.", common::text::to_lossy_utf8(s));
    return std::nullopt;
  }
  // A C string ends at its first NUL, so libbpf would see a shortened path: "a\0b" would be read
  // as "a".
  if (s.find('\0') != std::string::npos) {
    common::log::get(kOptsTarget)
        ->error(
            "Failed to convert str: {} to CString. Received error: nul byte found in provided "
            "data at position: {}",
            s, s.find('\0'));
    return std::nullopt;
  }
  return s;
}

BpfObjectLoader BpfObjectLoader::from_btf_custom_path(const std::filesystem::path& path) {
  BpfObjectLoader loader;
  if (auto c = BpfObjectOpenOpts::path_to_cstring(path)) {
    loader.opts_.set_btf_custom_path(std::move(*c));
  } else {
    common::log::get(kOptsTarget)
        ->warn("Unable to set BTF custom path: {}. Conversion to CString failed.",
               common::text::to_lossy_utf8(path.native()));
  }
  return loader;
}

// `opened` must not be null, because it is written on every call. A failed read reaches
// `load_from_image` as a null image and comes back as a null object, not as an error.
std::expected<std::shared_ptr<SharedBpfObject>, LibbpfError> BpfObjectLoader::load_from_file(
    const std::filesystem::path& path, bool* opened) const {
  return load_from_image(path, read_object_file(path), opened);
}

std::shared_ptr<const std::string> BpfObjectLoader::read_object_file(
    const std::filesystem::path& path) {
  auto c = BpfObjectOpenOpts::path_to_cstring(path);
  if (!c) return nullptr;
  auto log = common::log::get(kObjTarget);
  fs::path dir = path.parent_path();
  // A bare file name such as "probe.o" has an empty parent path, which `open` would reject, so the
  // current directory stands in for it.
  if (dir.empty()) dir = ".";
  // The file is then looked up by its name relative to this descriptor, which gives the reader a
  // fixed directory against which to judge links.
  const common::posix::UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd) {
    log->error("Unable to open the directory of BPF object: {}. Received error: {}", *c,
               common::posix::os_error_text(common::posix::last_error()));
    return nullptr;
  }
  auto bytes = common::posix::read_regular_file(dir_fd.get(), path.filename(), kMaxObjectFileSize);
  if (!bytes) {
    // The object's directory is its package's, and saying so tells more.
    const auto& error = bytes.error();
    const std::string why = error.kind() == common::posix::ReadFileErrorKind::Outside
                                ? "it links outside its package directory"
                                : error.display();
    log->error("Unable to read BPF object: {}: {}", *c, why);
    return nullptr;
  }
  return std::make_shared<const std::string>(std::move(*bytes));
}

// `*opened` tells the failures apart: a null result leaves it false, because there were no bytes
// or libbpf could not open them, while a `LibbpfError` comes with true, because the object opened
// but did not load.
std::expected<std::shared_ptr<SharedBpfObject>, LibbpfError> BpfObjectLoader::load_from_image(
    const std::filesystem::path& path, std::shared_ptr<const std::string> image,
    bool* opened) const {
  *opened = false;
  if (!image) return nullptr;
  // libbpf names the object (and its data-section maps) after the file, as it would have opening
  // the file itself.
  std::string name = path.filename().string();
  // Everything from the first dot goes, so "probe.bpf.o" becomes "probe".
  if (const auto dot = name.find('.'); dot != std::string::npos) name.resize(dot);
  // A copy keeps this const method from changing the loader's own options. It is shallow: its
  // paths still belong to `opts_`, and `object_name` points into the local `name`, which outlives
  // the open call.
  struct bpf_object_open_opts opts = *opts_.get();
  opts.object_name = name.c_str();
  struct bpf_object* obj = bpf_object__open_mem(image->data(), image->size(), &opts);
  if (obj == nullptr) return nullptr;
  *opened = true;
  auto loaded = BpfObject::try_new(obj, dump_bpf_obj, dump_btf);
  if (!loaded) return std::unexpected(loaded.error());
  loaded->keep_image(std::move(image));
  return std::make_shared<SharedBpfObject>(std::move(*loaded));
}

// Owns `opened` from the first line. On a failed load it closes the object by hand, as no
// `BpfObject` exists yet to do so; the wrapper is made only after success, and from then on its
// destructor does the closing.
std::expected<BpfObject, LibbpfError> BpfObject::try_new(struct bpf_object* opened,
                                                         bool dump_bpf_obj, bool dump_btf) {
  if (dump_bpf_obj) dump::open_object(opened);
  if (const int err = bpf_object__load(opened); err != 0) {
    bpf_object__close(opened);
    return std::unexpected(LibbpfError(err));
  }
  if (dump_bpf_obj) dump::object(opened);
  if (dump_btf) dump::btf(opened);
  BpfObject out(opened);
  struct bpf_program* prog = nullptr;
  bpf_object__for_each_program(prog, opened) {
    out.progs_.emplace_back(bpf_program__name(prog), prog);
  }
  struct bpf_map* map = nullptr;
  bpf_object__for_each_map(map, opened) {
    // A map that was not created in the kernel has no descriptor and is left out, so `get_map` can
    // return null for a name that the object file does declare.
    if (bpf_map__fd(map) >= 0) out.maps_.emplace_back(bpf_map__name(map), map);
  }
  common::log::get(kObjTarget)->info("Loaded BPF object at {}", static_cast<const void*>(opened));
  return out;
}

// Clearing the source's pointer leaves one destructor to close the object. The indexed program and
// map pointers stay valid, as they refer to libbpf's object, which does not move.
BpfObject::BpfObject(BpfObject&& other) noexcept
    : object_(std::exchange(other.object_, nullptr)),
      image_(std::move(other.image_)),
      progs_(std::move(other.progs_)),
      maps_(std::move(other.maps_)) {}

// The object is closed in the destructor's body, which runs before the members are destroyed, so
// the image bytes are still there during the close.
BpfObject::~BpfObject() {
  if (object_ == nullptr) return;
  common::log::get(kObjTarget)->info("Closing BPF object at {}", static_cast<const void*>(object_));
  bpf_object__close(object_);
}

// Scans in libbpf's order and returns the first match, or null. The pointer belongs to the libbpf
// object and must not be used after that is closed.
struct bpf_map* BpfObject::get_map(std::string_view name) const {
  for (const auto& [n, m] : maps_) {
    if (n == name) return m;
  }
  return nullptr;
}

}  // namespace zelkd::core::blobs::scheduler::bpf
