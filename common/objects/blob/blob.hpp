#pragma once
// The in-memory record of one BLOB (an installed package: an eBPF object plus its ZELK file),
// shared by the daemon and the client: who it is, what its ZELK file says, how it runs and what
// its object put into the kernel. Plain data; the BLOB index keeps each one behind its own lock.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/json/reader.hpp"
#include "common/json/writer.hpp"
#include "common/objects/blob/binding.hpp"
#include "common/objects/blob/flags.hpp"
#include "common/objects/blob/parser/error.hpp"
#include "common/objects/blob/status.hpp"
#include "common/objects/bpf/map.hpp"
#include "common/objects/bpf/prog.hpp"

struct bpf_map;
struct bpf_program;

namespace common::objects::blob {

// Name and object of a BLOB whose ZELK file cannot be read.
inline constexpr std::string_view kBrokenText = "(BROKEN)";
inline constexpr std::string_view kBrokenMessage = "BLOB has been marked as broken.";

struct Blob {
  std::string id;
  std::optional<std::string> registry_id;
  std::string name;
  // The object file: canonical absolute path for a relative ZELK entry, else as written.
  std::string object;
  // The package path exactly as given to the reader (a package directory or the ZELK file).
  std::filesystem::path path;
  BlobStatus status = BlobStatus::Unknown;
  BlobFlags flags;
  std::optional<std::string> message;
  std::unordered_map<std::string, Binding> bindings;   // by map name
  std::unordered_map<std::uint32_t, bpf::Prog> progs;  // by kernel program id
  std::unordered_map<std::uint32_t, bpf::Map> maps;    // by kernel map id

  // Reads the package at `path` (see parser::from_path).
  static boost::asio::awaitable<std::expected<Blob, parser::ParserError>> parse(
      std::string id, std::filesystem::path path, std::optional<std::string> registry_id);

  // Stands for a package whose ZELK file cannot be read: named "(BROKEN)", failed, flagged BROKEN.
  static Blob init_broken(std::string id, std::optional<std::string> registry_id,
                          std::filesystem::path path);

  // Re-reads the BLOB's own ZELK file. Success refreshes name, object and bindings; failure marks
  // the BLOB broken ("(BROKEN)", BROKEN set, no bindings) and gives the error back. Status,
  // message, programs and maps are kept either way, and BROKEN once set stays set. The caller holds
  // the BLOB for writing until this completes.
  boost::asio::awaitable<std::expected<void, parser::ParserError>> parse_update();
  // What `parse_update` does with a read of the BLOB's own package (parser::read_package of its
  // id, path and registry id) made elsewhere: its name, object and bindings, or the broken form
  // and the error back.
  std::expected<void, parser::ParserError> update_from(
      std::expected<Blob, parser::ParserError> read);
  // The broken form a failed re-read leaves: "(BROKEN)", BROKEN set, no bindings; status, message,
  // programs and maps kept.
  void mark_broken();

  // A deep copy, for a snapshot taken under the BLOB's lock.
  Blob clone() const { return *this; }

  // Records a program or map of the loaded object and gives access to its entry (an entry with the
  // same id is replaced); nothing when the kernel does not describe it.
  bpf::Prog* add_prog_mut(const struct bpf_program* prog,
                          std::optional<std::filesystem::path> pinned_path);
  bpf::Map* add_map_mut(const struct bpf_map* map,
                        std::optional<std::filesystem::path> pinned_path);
  bpf::Prog* get_prog_mut(std::uint32_t id);
  bpf::Map* get_map_mut(std::uint32_t id);
  bool has_prog(std::uint32_t id) const { return progs.contains(id); }
  // Forgets the loaded programs and maps; bindings and everything else stay.
  void clear();

  bool operator==(const Blob&) const = default;
};

// The JSON form of the local API: eleven keys in field order, compact. Fails on a path that is not
// UTF-8 (or a program's or map's pinned path, or a statistics time before 1970); the writer's
// output is then incomplete and must be discarded.
std::expected<void, bpf::WriteError> write_json(common::json::Writer& w, const Blob& blob);
// A JSON array of BLOBs.
std::expected<void, bpf::WriteError> write_json(common::json::Writer& w,
                                                std::span<const Blob> blobs);

// Reads the form above (or the array of the eleven values). Members are checked in ascending byte
// order of their keys; the first missing required key in field order is reported. `extra` is
// handed to the readers of the maps' schemas.
std::expected<Blob, common::json::Error> read_blob(
    const common::json::Value& v, schema::ExtraKeys extra = schema::ExtraKeys::Ignore);
// A JSON array of BLOBs; the first bad element fails the whole list.
std::expected<std::vector<Blob>, common::json::Error> read_blobs(
    const common::json::Value& v, schema::ExtraKeys extra = schema::ExtraKeys::Ignore);

}  // namespace common::objects::blob
