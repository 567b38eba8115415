/*
 * Turns SDL text into a schema whose fields are answered from a JSON tree, and runs documents
 * against it. The default resolver looks a field up in its parent's JSON object and converts what
 * it finds by the field's declared type; subscription fields instead get a stream that steps
 * through an array. The objects handed to the engine are pointers into one shared tree, so nothing
 * below them is copied and the tree lives as long as they do. The resolvers are installed before
 * the schema is finished.
 */
#include "graphql/tool/json_root.hpp"

#include "common/sync/runtime.hpp"
#include "graphql/execution.hpp"

namespace graphql::tool {

namespace {

using JsonPtr = std::shared_ptr<const Json>;

// `node` lives inside the tree that `owner` keeps alive.
Resolved to_resolved(const JsonPtr& owner, const Json& node, const Schema& schema,
                     const ast::TypeRef& type) {
  // This comes before the type is looked at, so a list item can fail alone while its neighbours
  // answer. A value that is not a string becomes its JSON text: {"__error": 5} fails with "5".
  if (node.is_object()) {
    const auto err = node.find("__error");
    if (err != node.end()) {
      return Resolved::error(err->is_string() ? err->get<std::string>() : err->dump());
    }
  }
  // Null passes through even where the type is non-null; no check is made here.
  if (node.is_null()) return Resolved::null();
  switch (type.kind) {
    case ast::TypeRef::Kind::NonNull:
      return to_resolved(owner, node, schema, *type.of);
    case ast::TypeRef::Kind::List: {
      // A value that is not an array is handed on as it stands, neither wrapped in a list nor
      // refused here.
      if (!node.is_array()) return Resolved::leaf(node);
      std::vector<Resolved> items;
      items.reserve(node.size());
      for (const auto& e : node) items.push_back(to_resolved(owner, e, schema, *type.of));
      return Resolved::list(std::move(items));
    }
    case ast::TypeRef::Kind::Named:
      break;
  }
  const TypeDef* t = schema.type(type.name);
  if (t && t->is_composite() && node.is_object()) {
    const auto name = node.find("__typename");
    // The aliasing constructor points at the node but shares ownership of the whole tree.
    return Resolved::object(JsonPtr(owner, &node), name != node.end() && name->is_string()
                                                       ? name->get<std::string>()
                                                       : std::string());
  }
  return Resolved::leaf(node);
}

Resolved member(const ResolveContext& ctx) {
  if (ctx.parent.kind() != Resolved::Kind::Object || !ctx.parent.object()) return Resolved::null();
  const auto owner = std::static_pointer_cast<const Json>(ctx.parent.object());
  const auto it = owner->find(ctx.field.name);
  if (it == owner->end()) return Resolved::null();
  // The marker's value is not read; its presence is enough.
  if (it->is_object() && it->contains("__arguments")) return Resolved::leaf(ctx.args.dump());
  return to_resolved(owner, *it, ctx.schema, *ctx.field.type);
}

class ArrayEvents : public EventStream {
 public:
  ArrayEvents(JsonPtr owner, const Json& events, const Schema& schema, ast::TypeRefPtr type)
      : owner_(std::move(owner)), events_(events), schema_(schema), type_(std::move(type)) {}

  boost::asio::awaitable<std::optional<Resolved>> next() override {
    if (!events_.is_array() || next_ >= events_.size()) co_return std::nullopt;
    co_return to_resolved(owner_, events_[next_++], schema_, *type_);
  }

 private:
  JsonPtr owner_;
  // Refers into the tree held by owner_, or to the static empty array in json_root_schema, so it
  // stays valid as long as the stream.
  const Json& events_;
  const Schema& schema_;
  ast::TypeRefPtr type_;
  std::size_t next_ = 0;
};

}  // namespace

std::expected<std::unique_ptr<Schema>, std::string> json_root_schema(std::string_view sdl,
                                                                     SchemaOptions options) {
  auto built = read_schema(sdl, std::move(options));
  if (!built) return std::unexpected(built.error());
  auto schema = std::make_unique<Schema>(std::move(*built));
  schema->set_default_resolver(member);
  schema->set_default_type_resolver([](const Resolved& r) {
    const auto& node = r.as<Json>();
    const auto it = node.find("__typename");
    return it != node.end() && it->is_string() ? it->get<std::string>() : std::string();
  });
  if (TypeDef* sub = schema->mutable_type(schema->subscription_name())) {
    for (auto& f : sub->fields) {
      f.subscribe = [](const ResolveContext& ctx)
          -> boost::asio::awaitable<std::expected<std::unique_ptr<EventStream>, std::string>> {
        const auto owner = std::static_pointer_cast<const Json>(ctx.parent.object());
        // Static because the stream keeps a reference to it after this coroutine has returned. A
        // missing member thus gives a stream that ends at once.
        static const Json kNone = Json::array();
        const Json* events = &kNone;
        if (owner) {
          const auto it = owner->find(ctx.field.name);
          if (it != owner->end()) events = &*it;
        }
        // An error here refuses the subscription before its first event; an error inside an array
        // element fails just that event's value.
        if (events->is_object() && events->contains("__error")) {
          const Json& e = (*events)["__error"];
          co_return std::unexpected(e.is_string() ? e.get<std::string>() : e.dump());
        }
        co_return std::make_unique<ArrayEvents>(owner, *events, ctx.schema, ctx.field.type);
      };
    }
  }
  if (auto ok = schema->finish(); !ok) return std::unexpected(ok.error());
  return schema;
}

std::vector<Json> run(const Schema& schema, RunInput input) {
  common::sync::Runtime runtime(common::sync::RuntimeOptions{.worker_threads = 1});
  auto root = std::make_shared<const Json>(std::move(input.root));
  Request request;
  request.query = std::move(input.document);
  request.variables = std::move(input.variables);
  request.operation_name = std::move(input.operation_name);
  request.root = Resolved::object(root);
  // The closure is a temporary and captures by reference. That holds because block_on returns only
  // with the finished result, within the same full expression.
  return runtime.block_on([&]() -> boost::asio::awaitable<std::vector<Json>> {
    std::vector<Json> out;
    auto stream = execute_stream(schema, std::move(request));
    while (auto response = co_await stream->next()) out.push_back(response->to_json());
    co_return out;
  }());
}

}  // namespace graphql::tool
