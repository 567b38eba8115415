/*
 * Answers the daemon's local API requests and binds each handler to a method, a path and the
 * privilege it needs. A handler is a coroutine that owns its RequestContext, takes its inputs from
 * the path parameters or the JSON body, awaits the service or one of its managers, and returns
 * JSON text or a shared error. Small helpers at the top give these steps one form, so that
 * handlers differ mainly in the call they make. The route groups at the end pass a Router through
 * by value, and the daemon's router is put together from them.
 */
#include "daemon/server/router/routes.hpp"

#include <span>

#include "common/json/writer.hpp"
#include "common/log/logger.hpp"
#include "common/objects/blob/options.hpp"
#include "common/objects/whoami/whoami.hpp"
#include "daemon/server/middleware/middleware.hpp"

namespace zelkd::server::router {
namespace {

using boost::asio::awaitable;
using common::objects::blob::Blob;
using core::blobs::manager::BlobsManagerError;

constexpr std::string_view kNull = "null";

// Takes the error by value, so a caller's lvalue is copied once and then moved into its shared
// form. Errors from resolve_key are in that form already, which is why its callers return them
// with std::unexpected instead of calling this again.
template <typename E>
HandlerResult fail(E error) {
  return std::unexpected(share(std::move(error)));
}

HandlerResult null_answer() { return std::string(kNull); }

template <typename E>
HandlerResult done(const std::expected<void, E>& result) {
  if (!result) return fail(result.error());
  return null_answer();
}

// The BLOB's JSON form; a value that cannot be written answers null, as the success it is.
std::string blob_json(const Blob& blob) {
  common::json::Writer w;
  if (!write_json(w, blob)) return std::string(kNull);
  return w.take();
}

// The handle is taken by reference and read inside a coroutine, so it must outlive the await. Both
// callers await at once on a handle held in their own frame.
awaitable<Blob> copy_blob(const core::blobs::index::SharedBlob& shared) {
  co_return co_await shared->snapshot();
}

// The key path's value read by `reader`; a value of the wrong shape is INVALID_JSON.
template <typename Reader>
auto body_value(RequestContext& context, std::string_view key_path, Reader reader)
    -> std::expected<typename std::invoke_result_t<Reader, const common::json::Value&>::value_type,
                     RequestError> {
  auto value = context.json_value(key_path);
  // An error in finding the value is passed on as it is; only a value that was found but rejected
  // by the reader becomes a parse error below.
  if (!value) return std::unexpected(value.error());
  auto read = reader(*value);
  if (!read) return std::unexpected(RequestError::json_parse_error());
  return std::move(*read);
}

// The route's BLOB key as an id: a missing parameter is BAD_REQUEST, a key that names no BLOB
// ZELK_INDEX_KEY.
awaitable<std::expected<std::string, HttpError>> resolve_key(RequestContext& context) {
  auto key = context.require_param("blob_key");
  if (!key) co_return std::unexpected(share(std::move(key.error())));
  auto id = co_await context.service->blobs_manager()->lookup_blob_id(std::move(*key));
  if (!id) co_return std::unexpected(share(std::move(id.error())));
  co_return std::move(*id);
}

// ---- status

awaitable<HandlerResult> get_status(RequestContext context) {
  common::log::get("zelkd::core::service")->info("The service is healthy.");
  (void)context;
  co_return null_answer();
}

// ---- whoami

awaitable<HandlerResult> get_whoami(RequestContext context) {
  auto whoami = co_await context.service->get_whoami();
  // User connections may call this route too, so the tokens have to be blanked before anything is
  // written.
  const bool reveal_tokens = context.privilege == Privilege::Super;
  if (!whoami) co_return null_answer();
  if (!reveal_tokens) {
    whoami->access_token.clear();
    whoami->refresh_token.clear();
  }
  common::json::Writer w;
  if (!whoami->write_json(w)) co_return null_answer();
  co_return w.take();
}

awaitable<HandlerResult> set_whoami(RequestContext context) {
  // The whole body is the identity document, not a field of it. Text that is not JSON and JSON of
  // the wrong shape get the same error.
  auto document = common::json::parse(context.request.body);
  if (!document) co_return fail(RequestError::json_parse_error());
  auto whoami = common::objects::whoami::read_whoami(*document);
  if (!whoami) co_return fail(RequestError::json_parse_error());
  auto service = std::move(context.service);
  co_return done(co_await service->set_whoami(std::move(*whoami)));
}

// Removal is a set with no value, so it goes through the same service call as set_whoami and needs
// no body.
awaitable<HandlerResult> remove_whoami(RequestContext context) {
  auto service = std::move(context.service);
  co_return done(co_await service->set_whoami(std::nullopt));
}

// ---- blobs

awaitable<HandlerResult> add_blob(RequestContext context) {
  // Both body fields are read before the manager is called, so a bad request adds nothing. If both
  // are wrong, the error for blob_desc is the one answered.
  auto desc = body_value(context, "blob_desc",
                         [](const common::json::Value& v) { return common::json::read_string(v); });
  if (!desc) co_return fail(desc.error());
  auto options = body_value(context, "options", [](const common::json::Value& v) {
    return common::objects::blob::read_add_blob_options(v);
  });
  if (!options) co_return fail(options.error());
  auto manager = context.service->blobs_manager();
  auto id = co_await manager->add_blob(std::filesystem::path(*desc), std::move(*options));
  if (!id) co_return fail(id.error());
  common::json::Writer w;
  w.begin_object().field("blob_id", *id).end_object();
  co_return w.take();
}

awaitable<HandlerResult> list_blobs(RequestContext context) {
  auto manager = context.service->blobs_manager();
  const auto handles = co_await manager->list_blobs();
  std::vector<Blob> copies;
  copies.reserve(handles.size());
  // Snapshots are awaited one after another, so the list need not show all BLOBs as they were at a
  // single moment.
  for (const auto& handle : handles) copies.push_back(co_await copy_blob(handle));
  common::json::Writer w;
  if (!write_json(w, std::span<const Blob>(copies))) co_return null_answer();
  co_return w.take();
}

awaitable<HandlerResult> get_blob(RequestContext context) {
  auto manager = context.service->blobs_manager();
  auto id = co_await resolve_key(context);
  // Unlike the handlers that change a BLOB, this one drops the error: a key that does not resolve
  // answers null as a success, and so does an id the manager no longer finds in the second step.
  if (!id) co_return null_answer();
  auto handle = co_await manager->get_blob(std::move(*id));
  if (!handle) co_return null_answer();
  co_return blob_json(co_await copy_blob(*handle));
}

awaitable<HandlerResult> remove_blob(RequestContext context) {
  auto manager = context.service->blobs_manager();
  auto id = co_await resolve_key(context);
  if (!id) co_return std::unexpected(std::move(id.error()));
  co_return done(co_await manager->remove_blob(std::move(*id)));
}

awaitable<HandlerResult> start_blob(RequestContext context) {
  auto manager = context.service->blobs_manager();
  auto id = co_await resolve_key(context);
  if (!id) co_return std::unexpected(std::move(id.error()));
  co_return done(co_await manager->start_blob(std::move(*id)));
}

// Does not use resolve_key, because the options are checked between reading the key and looking it
// up. A request with both a bad body and an unknown key therefore gets the body's error, with no
// lookup made.
awaitable<HandlerResult> stop_blob(RequestContext context) {
  auto key = context.require_param("blob_key");
  if (!key) co_return fail(key.error());
  auto options = body_value(context, "options", [](const common::json::Value& v) {
    return common::objects::blob::read_stop_blob_options(v);
  });
  if (!options) co_return fail(options.error());
  auto manager = context.service->blobs_manager();
  auto id = co_await manager->lookup_blob_id(std::move(*key));
  if (!id) co_return fail(id.error());
  co_return done(co_await manager->stop_blob(std::move(*id), options->idempotent));
}

awaitable<HandlerResult> restart_blob(RequestContext context) {
  auto manager = context.service->blobs_manager();
  auto id = co_await resolve_key(context);
  if (!id) co_return std::unexpected(std::move(id.error()));
  co_return done(co_await manager->restart_blob(std::move(*id)));
}

// ---- stats

awaitable<HandlerResult> stats_active(RequestContext context) {
  const bool active = co_await context.service->stats_manager()->active();
  common::json::Writer w;
  // With collection on, the answer is an object whose one field, active, is true.
  w.begin_object().field("active", active).end_object();
  co_return w.take();
}

awaitable<HandlerResult> toggle_stats(RequestContext context, bool on) {
  auto stats = context.service->stats_manager();
  co_return done(co_await stats->toggle(on));
}

// A plain function, not a coroutine: it hands back toggle_stats' awaitable. That coroutine must
// take its context by value, since this function's parameter is gone by the time the awaitable
// runs.
awaitable<HandlerResult> start_stats(RequestContext context) {
  return toggle_stats(std::move(context), true);
}

awaitable<HandlerResult> stop_stats(RequestContext context) {
  return toggle_stats(std::move(context), false);
}

}  // namespace

Router StatusRouter::routes(Router router) {
  return std::move(router).get(Privilege::User, "/status", get_status);
}

Router WhoamiRouter::routes(Router router) {
  return std::move(router)
      .get(Privilege::User, "/whoami", get_whoami)
      .post(Privilege::Super, "/whoami", set_whoami)
      .del(Privilege::Super, "/whoami", remove_whoami);
}

// The name after the colon must stay the same as the "blob_key" that the handlers ask for with
// require_param.
Router BlobsRouter::routes(Router router) {
  return std::move(router)
      .post(Privilege::Super, "/blobs", add_blob)
      .get(Privilege::User, "/blobs", list_blobs)
      .get(Privilege::User, "/blobs/:blob_key", get_blob)
      .del(Privilege::Super, "/blobs/:blob_key", remove_blob)
      .post(Privilege::Super, "/blobs/:blob_key/start", start_blob)
      .post(Privilege::Super, "/blobs/:blob_key/stop", stop_blob)
      .post(Privilege::Super, "/blobs/:blob_key/restart", restart_blob);
}

Router StatsRouter::routes(Router router) {
  return std::move(router)
      .get(Privilege::User, "/stats", stats_active)
      .post(Privilege::Super, "/stats/start", start_stats)
      .post(Privilege::Super, "/stats/stop", stop_stats);
}

// Each group starts from an empty Router and is then merged in. Handlers do not check the route's
// required privilege themselves, so the privilege middleware has to stay in front of them.
Router daemon_router() {
  return Router{}
      .before(std::make_unique<middleware::PrivilegeMiddleware>())
      .router(StatusRouter::routes(Router{}))
      .router(WhoamiRouter::routes(Router{}))
      .router(BlobsRouter::routes(Router{}))
      .router(StatsRouter::routes(Router{}))
      .after(std::make_unique<middleware::AccessLogMiddleware>());
}

}  // namespace zelkd::server::router
