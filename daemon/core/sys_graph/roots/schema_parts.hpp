#pragma once
// How the object modules of the system graph enter its schema. Each module adds its types as SDL,
// binds resolvers to their fields, and adds its root fields at their place in the Query and
// Subscription roots; the graph then builds one schema from all of them.
//   parts.add_type("Meminfo", "type Meminfo { mem_total: Int! }");
//   parts.resolve_sync("Meminfo", "mem_total", [](const auto& ctx) { ... });
//   parts.query_field(QueryField::Meminfo, "meminfo: Meminfo!", resolver);
//   parts.subscription_field(SubscriptionField::Meminfo,
//                            "meminfo(interval_ms: Int! = 1000): Meminfo!", subscriber);

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "graphql/schema.hpp"

namespace zelkd::core::sys_graph {

// The places of the Query root's fields, in the order introspection lists them.
enum class QueryField {
  KernelStats = 1,
  Meminfo,
  LoadAverage,
  Host,
  NetworkInterfaces,
  NetworkInterfaceStats,
  Procs,
  Proc,
  Nvidia,
  Cpu,
  Hwmons,
  Docker,
};

// The places of the Subscription root's fields, in the order introspection lists them.
enum class SubscriptionField {
  KernelStats = 1,
  Meminfo,
  Host,
  LoadAverage,
  NetworkInterfaceStats,
  Procs,
  Proc,
  Nvidia,
  Hwmons,
  Cpu,
  Docker,
  DockerStats,
  DockerLogs,
};

class SchemaParts {
 public:
  // A type (object, input, enum, scalar) written as SDL. A name added before is kept as it was, so
  // modules can add the types they share (unit scalars, JSONObject) without coordinating.
  void add_type(std::string name, std::string sdl);
  bool has_type(std::string_view name) const;

  void resolve(std::string type, std::string field, graphql::Resolver resolver);
  void resolve_sync(std::string type, std::string field, graphql::SyncResolver resolver);
  // What the field's resolver reads of its arguments, made once per field of a document rather
  // than once per object (see graphql::FieldDef::read_args).
  void read_args(std::string type, std::string field, graphql::ArgumentReader reader);
  // The most the field's value can take, counted before its resolver runs (see
  // graphql::FieldDef::bytes_before).
  void bytes_before(std::string type, std::string field,
                    std::function<std::size_t(const graphql::ResolveContext&)> bound);
  // The integer range an argument of a field accepts (plain Int is signed 64-bit).
  void argument_width(std::string type, std::string field, std::string argument,
                      graphql::IntWidth width);
  // The same for a field of an input object.
  void input_field_width(std::string type, std::string field, graphql::IntWidth width);

  // `sdl` is the field's definition as it stands in the root type: name, arguments, type.
  void query_field(QueryField place, std::string sdl, graphql::Resolver resolver);
  // `snapshot_items`: the field's items are snapshots, whose answers depend on the item alone (see
  // graphql::FieldDef::snapshot_items).
  void subscription_field(SubscriptionField place, std::string sdl, graphql::Subscriber subscriber,
                          bool snapshot_items = false);

  // The schema of everything added, finished, with `data` as its schema-wide data.
  std::expected<std::unique_ptr<graphql::Schema>, std::string> build(
      std::any data, graphql::SchemaOptions options = {}) const;

 private:
  struct Binding {
    std::string type;
    std::string field;
    graphql::Resolver resolver;
    graphql::SyncResolver sync_resolver;
  };
  struct Reader {
    std::string type;
    std::string field;
    graphql::ArgumentReader reader;
  };
  struct Width {
    std::string type;
    std::string field;
    std::string argument;  // empty: an input object's field
    graphql::IntWidth width;
  };
  struct RootField {
    std::string sdl;
    graphql::Resolver resolver;
    graphql::Subscriber subscriber;
    bool snapshot_items = false;
  };

  std::vector<std::pair<std::string, std::string>> types_;
  std::vector<Binding> bindings_;
  std::vector<Reader> readers_;
  struct Bound {
    std::string type;
    std::string field;
    std::function<std::size_t(const graphql::ResolveContext&)> bound;
  };
  std::vector<Bound> bounds_;
  std::vector<Width> widths_;
  std::map<int, RootField> query_;
  std::map<int, RootField> subscription_;
};

}  // namespace zelkd::core::sys_graph
