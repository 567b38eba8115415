/*
 * Carries request options from GraphQL input to the engine's query string. The read functions run
 * a FieldReader over the input object and return either a filled struct or the message of the
 * first bad field. The to_params overloads then turn such a struct into name and value pairs,
 * filling in defaults for most fields left unset. Unset fields stay empty optionals in between, so
 * the defaults are decided only when the query is written.
 */
#include "daemon/core/sys_graph/objects/docker/options.hpp"

#include <fmt/format.h>

#include "common/json/writer.hpp"
#include "daemon/core/sys_graph/objects/proc/tasks_by.hpp"

namespace zelkd::core::sys_graph::objects::docker {

namespace {

using graphql::Json;
using proc::graphql_text;

std::string expected_found(std::string_view type, const Json& value) {
  return fmt::format("Expected input type \"{}\", found {}.", type, graphql_text(value));
}

// Reads one input object's fields in their declared order; the first failure ends the reading
// with the field's message and the object's name as its context.
class FieldReader {
 public:
  // Keeps a reference to the value, which must therefore outlive the reader; read_record uses both
  // within one call.
  FieldReader(std::string_view type, const Json& value) : type_(type), value_(value) {}

  bool is_object() const { return value_.is_object(); }
  const std::optional<std::string>& failure() const { return failure_; }

  void boolean(const char* name, std::optional<bool>& out) {
    const Json* v = member(name);
    // A missing or null member leaves the output empty, which stays distinct from an explicit
    // false.
    if (!v) return;
    if (!v->is_boolean()) return fail(expected_found("Boolean", *v));
    out = v->get<bool>();
  }

  void int32(const char* name, std::optional<std::int32_t>& out) {
    const Json* v = member(name);
    if (!v) return;
    if (!v->is_number()) return fail(expected_found("Int", *v));
    // A value of the wrong kind was refused above with the type message; a number that parse_int32
    // refuses gets its reason instead.
    auto n = proc::parse_int32(*v);
    if (!n) return fail("Failed to parse \"Int\": " + n.error());
    out = *n;
  }

  void string(const char* name, std::optional<std::string>& out) {
    const Json* v = member(name);
    if (!v) return;
    if (!v->is_string()) return fail(expected_found("String", *v));
    out = v->get<std::string>();
  }

  void string_lists(const char* name,
                    std::optional<std::map<std::string, std::vector<std::string>>>& out) {
    const Json* v = member(name);
    if (!v) return;
    if (!v->is_object()) return fail(expected_found("JSONObject", *v));
    // Filled apart from the output, so a bad list later in the object leaves the output untouched.
    std::map<std::string, std::vector<std::string>> map;
    for (const auto& [key, list] : v->items()) {
      auto strings = common::json::read_sequence(list, common::json::read_string);
      if (!strings) {
        return fail("Failed to parse \"JSONObject\": object value: " + strings.error().display());
      }
      map.insert_or_assign(key, std::move(*strings));
    }
    out = std::move(map);
  }

  // Carries no "occurred while parsing" suffix, since the message already names the object's type.
  std::string not_an_object() const { return expected_found(type_, value_); }

 private:
  // The member to read: nothing when it is missing or null, or when an earlier field failed.
  const Json* member(const char* name) const {
    if (failure_) return nullptr;
    auto it = value_.find(name);
    if (it == value_.end() || it->is_null()) return nullptr;
    return &*it;
  }

  void fail(std::string message) {
    // Set at most once per reader: member() returns nothing after a failure, so no later field
    // gets as far as failing.
    failure_ = fmt::format("{} (occurred while parsing \"{}\")", message, type_);
  }

  std::string_view type_;
  const Json& value_;
  std::optional<std::string> failure_;
};

template <typename T, typename Fill>
std::expected<T, std::string> read_record(std::string_view type, const Json& value, Fill fill) {
  FieldReader reader(type, value);
  // Has to come before the fill, which looks members up by name and so needs an object.
  if (!reader.is_object()) return std::unexpected(reader.not_an_object());
  T out;
  fill(reader, out);
  // The fill always runs through all its calls, so the failure is looked at only here, and a
  // partly filled record is dropped.
  if (reader.failure()) return std::unexpected(*reader.failure());
  return out;
}

std::string word(bool b) { return b ? "true" : "false"; }

}  // namespace

std::expected<ListContainersOptions, std::string> read_list_containers_options(
    const graphql::Json& value) {
  return read_record<ListContainersOptions>("ListContainersOptions", value,
                                            [](FieldReader& r, ListContainersOptions& o) {
                                              // The order of these calls decides which error is
                                              // reported: with both "limit" and "size" ill-typed,
                                              // only "limit" is named. A key that no call asks for
                                              // goes unnoticed.
                                              r.boolean("all", o.all);
                                              r.int32("limit", o.limit);
                                              r.boolean("size", o.size);
                                              r.string_lists("filters", o.filters);
                                            });
}

std::expected<InspectContainerOptions, std::string> read_inspect_container_options(
    const graphql::Json& value) {
  return read_record<InspectContainerOptions>(
      "InspectContainerOptions", value,
      [](FieldReader& r, InspectContainerOptions& o) { r.boolean("size", o.size); });
}

std::expected<LogsOptions, std::string> read_logs_options(const graphql::Json& value) {
  return read_record<LogsOptions>("LogsOptions", value, [](FieldReader& r, LogsOptions& o) {
    r.boolean("follow", o.follow);
    r.boolean("stdout", o.stdout);
    r.boolean("stderr", o.stderr);
    r.int32("since", o.since);
    r.int32("until", o.until);
    r.boolean("timestamps", o.timestamps);
    r.string("tail", o.tail);
  });
}

common::clients::QueryParams to_params(const ListContainersOptions& opts) {
  common::clients::QueryParams params;
  // The two switches are always sent, the limit and the filters only when set: a limit of 5 alone
  // gives all=false, limit=5, size=false.
  params.emplace_back("all", word(opts.all.value_or(false)));
  if (opts.limit) params.emplace_back("limit", std::to_string(*opts.limit));
  params.emplace_back("size", word(opts.size.value_or(false)));
  if (opts.filters) {
    // The filters travel as one JSON text. A label filter with a and b plus a status filter with
    // exited becomes {"label":["a","b"],"status":["exited"]}. The map is sorted by name, so equal
    // filters give equal text, and an empty map is still sent, as {}.
    std::string text = "{";
    bool first = true;
    for (const auto& [name, values] : *opts.filters) {
      if (!first) text += ',';
      first = false;
      common::json::append_quoted(text, name);
      text += ":[";
      for (std::size_t i = 0; i < values.size(); ++i) {
        // True from the second value on, so commas stand only between values and an empty list
        // becomes [].
        if (i) text += ',';
        common::json::append_quoted(text, values[i]);
      }
      text += ']';
    }
    text += '}';
    params.emplace_back("filters", std::move(text));
  }
  return params;
}

common::clients::QueryParams to_params(const InspectContainerOptions& opts) {
  return {{"size", word(opts.size.value_or(false))}};
}

// Always writes all seven parameters. With only stdout set to true, the rest become follow=false,
// stderr=false, since=0, until=0, timestamps=false and tail=all. A given tail is passed on as it
// came, without a check that it is a number.
common::clients::QueryParams to_params(const LogsOptions& opts) {
  return {
      {"follow", word(opts.follow.value_or(false))},
      {"stdout", word(opts.stdout.value_or(false))},
      {"stderr", word(opts.stderr.value_or(false))},
      {"since", std::to_string(opts.since.value_or(0))},
      {"until", std::to_string(opts.until.value_or(0))},
      {"timestamps", word(opts.timestamps.value_or(false))},
      {"tail", opts.tail.value_or("all")},
  };
}

}  // namespace zelkd::core::sys_graph::objects::docker
