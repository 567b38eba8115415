/*
 * Collects what modules declare about a GraphQL schema and turns it into one finished schema. The
 * adding methods only record: SDL text, resolvers, argument readers, size bounds and integer
 * widths are kept by type and field name, and none of these names is checked until the build. The
 * build then joins the SDL, has it parsed, looks up each recorded name in the parsed types to
 * attach its function or width, and binds the root fields by position. The first name that can't
 * be found ends it with an error text. Modules may therefore record a binding before its type is
 * added, as long as both are there when the build runs.
 */
#include "daemon/core/sys_graph/roots/schema_parts.hpp"

#include <algorithm>

namespace zelkd::core::sys_graph {

void SchemaParts::add_type(std::string name, std::string sdl) {
  if (has_type(name)) return;
  types_.emplace_back(std::move(name), std::move(sdl));
}

bool SchemaParts::has_type(std::string_view name) const {
  return std::ranges::any_of(types_, [&](const auto& t) { return t.first == name; });
}

// The synchronous slot is left empty. The build assigns both slots of a field, so when a field is
// bound twice the later call wins outright: a resolve followed by a resolve_sync leaves only the
// synchronous one.
void SchemaParts::resolve(std::string type, std::string field, graphql::Resolver resolver) {
  bindings_.push_back({std::move(type), std::move(field), std::move(resolver), {}});
}

void SchemaParts::resolve_sync(std::string type, std::string field,
                               graphql::SyncResolver resolver) {
  bindings_.push_back({std::move(type), std::move(field), {}, std::move(resolver)});
}

void SchemaParts::read_args(std::string type, std::string field, graphql::ArgumentReader reader) {
  readers_.push_back({std::move(type), std::move(field), std::move(reader)});
}

void SchemaParts::bytes_before(std::string type, std::string field,
                               std::function<std::size_t(const graphql::ResolveContext&)> bound) {
  bounds_.push_back({std::move(type), std::move(field), std::move(bound)});
}

void SchemaParts::argument_width(std::string type, std::string field, std::string argument,
                                 graphql::IntWidth width) {
  widths_.push_back({std::move(type), std::move(field), std::move(argument), width});
}

void SchemaParts::input_field_width(std::string type, std::string field, graphql::IntWidth width) {
  widths_.push_back({std::move(type), std::move(field), {}, width});
}

// The enum value is the map key, so fields come out in enum order whatever order modules call in,
// and a second call for the same place replaces the first.
void SchemaParts::query_field(QueryField place, std::string sdl, graphql::Resolver resolver) {
  query_[static_cast<int>(place)] = {std::move(sdl), std::move(resolver), {}};
}

void SchemaParts::subscription_field(SubscriptionField place, std::string sdl,
                                     graphql::Subscriber subscriber, bool snapshot_items) {
  subscription_[static_cast<int>(place)] = {
      std::move(sdl), {}, std::move(subscriber), snapshot_items};
}

std::expected<std::unique_ptr<graphql::Schema>, std::string> SchemaParts::build(
    std::any data, graphql::SchemaOptions options) const {
  std::string sdl;
  for (const auto& [name, text] : types_) {
    sdl += text;
    sdl += "\n";
  }
  // A root without fields is left out, because GraphQL does not allow an object type with no
  // fields.
  auto root = [&](std::string_view name, const std::map<int, RootField>& fields) {
    if (fields.empty()) return;
    sdl += "type ";
    sdl += name;
    sdl += " {\n";
    for (const auto& [place, field] : fields) {
      sdl += "  ";
      sdl += field.sdl;
      sdl += "\n";
    }
    sdl += "}\n";
  };
  root("Query", query_);
  root("Subscription", subscription_);

  auto schema = graphql::read_schema(sdl, std::move(options));
  if (!schema) return std::unexpected(schema.error());
  auto built = std::make_unique<graphql::Schema>(std::move(*schema));

  // The pointer goes into the type's own field list, so it holds only while no field is added to
  // or removed from that type.
  auto field_of = [&](std::string_view type,
                      std::string_view name) -> std::expected<graphql::FieldDef*, std::string> {
    auto* t = built->mutable_type(type);
    if (!t) return std::unexpected("no type " + std::string(type));
    for (auto& f : t->fields) {
      if (f.name == name) return &f;
    }
    return std::unexpected("no field " + std::string(type) + "." + std::string(name));
  };
  for (const auto& b : bindings_) {
    auto f = field_of(b.type, b.field);
    if (!f) return std::unexpected(f.error());
    (*f)->resolve = b.resolver;
    (*f)->resolve_sync = b.sync_resolver;
  }
  for (const auto& r : readers_) {
    auto f = field_of(r.type, r.field);
    if (!f) return std::unexpected(f.error());
    (*f)->read_args = r.reader;
  }
  for (const auto& b : bounds_) {
    auto f = field_of(b.type, b.field);
    if (!f) return std::unexpected(f.error());
    (*f)->bytes_before = b.bound;
  }
  for (const auto& w : widths_) {
    if (w.argument.empty()) {
      auto* t = built->mutable_type(w.type);
      auto it = t ? std::ranges::find(t->input_fields, w.field, &graphql::InputValue::name)
                  : decltype(t->input_fields.end()){};
      // The null check has to come first: without a type there is no list whose end could be
      // compared.
      if (!t || it == t->input_fields.end())
        return std::unexpected("no input field " + w.type + "." + w.field);
      it->width = w.width;
      continue;
    }
    auto f = field_of(w.type, w.field);
    if (!f) return std::unexpected(f.error());
    auto it = std::ranges::find((*f)->args, w.argument, &graphql::InputValue::name);
    if (it == (*f)->args.end())
      return std::unexpected("no argument " + w.type + "." + w.field + "(" + w.argument + ")");
    it->width = w.width;
  }
  // Pairs by position, not by enum value: with only Meminfo (2) and Host (4) added, they bind to
  // fields 0 and 1. This relies on the SDL having been written from the same map in the same
  // order, and on each recorded text defining exactly one field.
  auto bind_root = [&](std::string_view name,
                       const std::map<int, RootField>& fields) -> std::expected<void, std::string> {
    auto* t = built->mutable_type(name);
    // A root that had no fields was never written, so there is nothing to bind.
    if (!t) return {};
    std::size_t i = 0;
    for (const auto& [place, field] : fields) {
      t->fields.at(i).resolve = field.resolver;
      t->fields.at(i).subscribe = field.subscriber;
      t->fields.at(i).snapshot_items = field.snapshot_items;
      ++i;
    }
    return {};
  };
  if (auto r = bind_root("Query", query_); !r) return std::unexpected(r.error());
  if (auto r = bind_root("Subscription", subscription_); !r) return std::unexpected(r.error());
  built->set_data(std::move(data));
  if (auto r = built->finish(); !r) return std::unexpected(r.error());
  return built;
}

}  // namespace zelkd::core::sys_graph
