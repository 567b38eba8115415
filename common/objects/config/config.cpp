/*
 * Turns the text of the configuration file into a Config. The text is parsed as TOML, then each
 * optional section is read through a list of fields, where a field pairs a key with a function
 * that stores its value into the record. The first fault ends the read and comes back as a
 * ConfigError around the underlying error. Reading from a path runs the file access as a blocking
 * job and then goes through the same text reader.
 */
#include "common/objects/config/config.hpp"

#include <initializer_list>

#include "common/sync/blocking.hpp"
#include "common/text/file.hpp"
#include "common/toml_map/toml_map.hpp"
#include "common/traits/error.hpp"

namespace common::objects::config {
namespace {

using toml_map::Error;

// Our own checks name the key and where its value stands, as the TOML parser does for syntax
// faults.
Error located(Error e, std::string_view key, const ::toml::node& n) {
  const auto& where = n.source().begin;
  return Error::at_key(std::move(e), std::string(key), where.line, where.column);
}

struct Field {
  std::string_view key;
  std::function<std::expected<void, Error>(const ::toml::node&)> read;
  // Read from a table only: a key added after the array form was fixed, so that an array written
  // before it keeps its length and meaning.
  bool by_key_only = false;
};

// The returned function holds a reference to out, so it must not outlive the record that contains
// it. A value that cannot be read leaves out as it was.
std::function<std::expected<void, Error>(const ::toml::node&)> text_into(
    std::optional<std::string>& out) {
  return [&out](const ::toml::node& n) -> std::expected<void, Error> {
    auto v = toml_map::read_string(n);
    if (!v) return std::unexpected(v.error());
    out = std::move(*v);
    return {};
  };
}

std::function<std::expected<void, Error>(const ::toml::node&)> flag_into(std::optional<bool>& out) {
  return [&out](const ::toml::node& n) -> std::expected<void, Error> {
    auto v = toml_map::read_bool(n);
    if (!v) return std::unexpected(v.error());
    out = *v;
    return {};
  };
}

// A section is a table (keys by name, unknown ones ignored) or an array of its values in field
// order, the keys-only fields (last) left out; array elements past the last field are ignored.
std::expected<void, Error> read_section(const ::toml::node& node, std::string_view section,
                                        std::string_view record, const std::vector<Field>& fields) {
  auto qualified = [&](std::string_view key) {
    return std::string(section) + "." + std::string(key);
  };
  if (const auto* table = node.as_table()) {
    // Walks the fields, not the table's keys: unknown keys are never looked at, and of several
    // faults the one whose field comes first is reported.
    for (const auto& f : fields) {
      const ::toml::node* v = table->get(f.key);
      if (v == nullptr) continue;
      if (auto r = f.read(*v); !r) return std::unexpected(located(r.error(), qualified(f.key), *v));
    }
    return {};
  }
  if (const auto* array = node.as_array()) {
    // Counts the leading fields up to the first keys-only one, so a positional field listed after
    // it would never be read from an array. Service has 9 such fields: an array of 8 is refused,
    // and in an array of 10 the last element is ignored.
    std::size_t positional = 0;
    while (positional < fields.size() && !fields[positional].by_key_only) ++positional;
    if (array->size() < positional) {
      Error e = Error::invalid_length(
          array->size(), "struct " + std::string(record) + " with " + std::to_string(positional) +
                             (positional == 1 ? " element" : " elements"));
      return std::unexpected(located(std::move(e), section, node));
    }
    for (std::size_t i = 0; i < positional; ++i) {
      const ::toml::node& v = *array->get(i);
      if (auto r = fields[i].read(v); !r)
        return std::unexpected(located(r.error(), qualified(fields[i].key), v));
    }
    return {};
  }
  Error e = Error::invalid_type(toml_map::type_name(node), "struct " + std::string(record));
  return std::unexpected(located(std::move(e), section, node));
}

// A missing section leaves out untouched, while an empty table gives a record with nothing set, so
// the two stay distinguishable. The record is filled in a local first and moved to out only when
// the whole section was read without a fault.
template <typename Record>
std::expected<void, Error> read_optional_section(
    const ::toml::table& root, std::string_view section, std::string_view record,
    std::optional<Record>& out, const std::function<std::vector<Field>(Record&)>& fields_of) {
  const ::toml::node* node = root.get(section);
  if (node == nullptr) return {};
  Record value;
  if (auto r = read_section(*node, section, record, fields_of(value)); !r) return r;
  out = std::move(value);
  return {};
}

}  // namespace

namespace {
constexpr traits::ErrorRow<ConfigErrorKind> kErrorRows[] = {
    {ConfigErrorKind::IoError, "IoError",
     "Failed to read the configuration file. Received error: {source}"},
    {ConfigErrorKind::TomlError, "TomlError",
     "Failed to parse the configuration file. Received error: {source}"},
};
static_assert(traits::error_table_ok(kErrorRows));
}  // namespace

// The argument only picks the overload for this error type; its value is not used.
std::span<const traits::ErrorRow<ConfigErrorKind>> error_rows(ConfigErrorKind) {
  return kErrorRows;
}

// True only for a failed read whose cause is "no such file or directory", so a caller can tell an
// absent file from an unreadable or malformed one. The cast gives null for a source of another
// type.
bool ConfigError::file_missing() const {
  // `io` keeps the read's error as its source, held as it is.
  const auto* held = dynamic_cast<const traits::HeldError<text::FileError>*>(source());
  return kind() == Kind::IoError && held != nullptr &&
         held->get().kind() == text::FileErrorKind::Io &&
         held->get().os_error() == std::errc::no_such_file_or_directory;
}

std::expected<Config, ConfigError> Config::from_toml(std::string_view text) {
  auto toml_error = [](Error e) {
    return std::unexpected(ConfigError::toml(traits::share_error(std::move(e))));
  };
  auto root = toml_map::parse(text);
  if (!root) return toml_error(root.error());

  Config config;
  auto env = read_optional_section<Env>(*root, "env", "Env", config.env, [](Env& e) {
    return std::vector<Field>{{"api_url", text_into(e.api_url)},
                              {"ws_url", text_into(e.ws_url)},
                              {"code_url", text_into(e.code_url)}};
  });
  if (!env) return toml_error(env.error());
  auto auth = read_optional_section<Auth>(*root, "auth", "Auth", config.auth, [](Auth& a) {
    return std::vector<Field>{{"key", text_into(a.key)}};
  });
  if (!auth) return toml_error(auth.error());
  auto service =
      read_optional_section<Service>(*root, "service", "Service", config.service, [](Service& s) {
        // For a section written as an array this order is the file format: moving or inserting an
        // entry gives existing arrays another meaning. A new key goes at the end with by_key_only
        // set, as package_index has.
        return std::vector<Field>{{"home", text_into(s.home)},
                                  {"socket", text_into(s.socket)},
                                  {"user_socket", text_into(s.user_socket)},
                                  {"bpf_fs", text_into(s.bpf_fs)},
                                  {"btf_custom_path", text_into(s.btf_custom_path)},
                                  {"pid_file", text_into(s.pid_file)},
                                  {"enable_stats", flag_into(s.enable_stats)},
                                  {"relaxed_maps", flag_into(s.relaxed_maps)},
                                  {"debug", flag_into(s.debug)},
                                  {"package_index", text_into(s.package_index), true}};
      });
  if (!service) return toml_error(service.error());
  return config;
}

namespace {
// Runs inside the blocking job that try_from_path starts, and so may wait on the disk.
std::expected<std::string, ConfigError> read_text(const std::filesystem::path& path) {
  auto content = common::text::read_utf8_file(path);
  if (!content) {
    return std::unexpected(ConfigError::io(std::move(content.error())));
  }
  return std::move(*content);
}
}  // namespace

boost::asio::awaitable<std::expected<Config, ConfigError>> Config::try_from_path(std::string path) {
  // The job owns its path: a cancelled caller resumes at once while the job runs on.
  auto text = co_await common::sync::blocking(
      [file = std::filesystem::path(std::move(path))] { return read_text(file); });
  if (!text) co_return std::unexpected(text.error());
  co_return from_toml(*text);
}

}  // namespace common::objects::config

// Fails the build, not a caller, when ConfigError stops meeting the ErrorText concept.
static_assert(common::traits::ErrorText<common::objects::config::ConfigError>);
