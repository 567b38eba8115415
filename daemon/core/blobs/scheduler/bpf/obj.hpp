#pragma once
// A BLOB's eBPF object: libbpf's open options (custom BTF path, relaxed maps), open and load of
// the ELF file, the loaded object's programs and maps by name, and the hook that carries libbpf's
// own messages into the daemon's log. Shared behind an async mutex by the launch and its map
// tasks; closed when the last holder lets go.

#include <bpf/libbpf.h>

#include <cstdarg>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/sync/mutex.hpp"
#include "common/traits/error_table.hpp"

namespace zelkd::core::blobs::scheduler::bpf {

enum class LibbpfErrorKind : std::uint8_t { LibbpfError };
std::span<const common::traits::ErrorRow<LibbpfErrorKind>> error_rows(LibbpfErrorKind);

// A libbpf call's failure: the error number it gave (positive), shown as
// "Operation not permitted (errno 1)".
class LibbpfError final : public common::traits::TableError<LibbpfErrorKind> {
 public:
  explicit LibbpfError(int err);
  int errno_value() const { return err_; }

 private:
  int err_;
};

class BpfObjectOpenOpts {
 public:
  BpfObjectOpenOpts();
  BpfObjectOpenOpts(const BpfObjectOpenOpts&) = delete;
  BpfObjectOpenOpts& operator=(const BpfObjectOpenOpts&) = delete;
  BpfObjectOpenOpts(BpfObjectOpenOpts&& other) noexcept;
  BpfObjectOpenOpts& operator=(BpfObjectOpenOpts&&) = delete;

  // The path as a C string; nothing (after an error line) when it is not UTF-8 or holds a NUL.
  static std::optional<std::string> path_to_cstring(const std::filesystem::path& path);

  void set_btf_custom_path(std::string path);
  // Where libbpf pins the maps an object pins by name (LIBBPF_PIN_BY_NAME), and finds them pinned
  // by another object: the daemon's BPF filesystem root.
  void set_pin_root_path(std::string path);
  void set_relaxed_maps(bool on) { opts_.relaxed_maps = on; }
  const struct bpf_object_open_opts* get() const { return &opts_; }
  const std::optional<std::string>& btf_custom_path() const { return btf_path_; }
  const std::optional<std::string>& pin_root_path() const { return pin_root_; }

 private:
  struct bpf_object_open_opts opts_;
  std::optional<std::string> btf_path_;
  std::optional<std::string> pin_root_;
};

class BpfObject {
 public:
  // Takes the opened object; loads it (closing it on failure) and indexes programs and maps.
  static std::expected<BpfObject, LibbpfError> try_new(struct bpf_object* opened, bool dump_bpf_obj,
                                                       bool dump_btf);
  BpfObject(BpfObject&& other) noexcept;
  BpfObject& operator=(BpfObject&&) = delete;
  BpfObject(const BpfObject&) = delete;
  ~BpfObject();

  struct bpf_object* raw() const { return object_; }
  // In libbpf's order.
  const std::vector<std::pair<std::string, struct bpf_program*>>& progs() const { return progs_; }
  const std::vector<std::pair<std::string, struct bpf_map*>>& maps() const { return maps_; }
  struct bpf_map* get_map(std::string_view name) const;
  // The file's bytes the object was opened from, kept as long as the object.
  void keep_image(std::shared_ptr<const std::string> image) { image_ = std::move(image); }

 private:
  explicit BpfObject(struct bpf_object* object) : object_(object) {}
  struct bpf_object* object_;
  std::shared_ptr<const std::string> image_;
  std::vector<std::pair<std::string, struct bpf_program*>> progs_;
  std::vector<std::pair<std::string, struct bpf_map*>> maps_;  // only maps with a descriptor
};

// The loaded object, one holder at a time.
struct SharedBpfObject {
  explicit SharedBpfObject(BpfObject o) : object(std::move(o)) {}
  common::sync::Mutex mutex;
  BpfObject object;
};

// No BPF object comes near this; a larger file is refused before it is read.
inline constexpr std::uintmax_t kMaxObjectFileSize = 256ull * 1024 * 1024;

class BpfObjectLoader {
 public:
  BpfObjectLoader() = default;
  // A path that cannot be handed to libbpf is logged and left out.
  static BpfObjectLoader from_btf_custom_path(const std::filesystem::path& path);

  BpfObjectOpenOpts& opts() { return opts_; }
  bool dump_bpf_obj = false;
  bool dump_btf = false;

  // A libbpf error (loading failed), nothing (the file cannot be opened) or the loaded object.
  // The file is read by the daemon, not by libbpf: opened without blocking and without following a
  // link out of its directory, a regular file of at most kMaxObjectFileSize bytes, else nothing
  // (after an error line that says why). Blocking: run it on the blocking pool.
  std::expected<std::shared_ptr<SharedBpfObject>, LibbpfError> load_from_file(
      const std::filesystem::path& path, bool* opened) const;
  // The file's bytes as load_from_file reads them (blocking; the same checks), for a caller that
  // reads them before it takes any lock; none after an error line that says why.
  static std::shared_ptr<const std::string> read_object_file(const std::filesystem::path& path);
  // load_from_file of bytes read before (read_object_file); none read: nothing. Reads no file.
  std::expected<std::shared_ptr<SharedBpfObject>, LibbpfError> load_from_image(
      const std::filesystem::path& path, std::shared_ptr<const std::string> image,
      bool* opened) const;

 private:
  BpfObjectOpenOpts opts_;
};

// Routes libbpf's messages into the log at `min_level` (LIBBPF_INFO or LIBBPF_DEBUG) and above.
void install_print_hook(enum libbpf_print_level min_level);

}  // namespace zelkd::core::blobs::scheduler::bpf
