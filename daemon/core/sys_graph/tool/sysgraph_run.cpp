// sysgraph_run [--events N] < DOCUMENT
// Answers a GraphQL document against the system graph of this host, as the daemon does for the
// gateway, and prints each answer as one line of JSON with sorted keys: {"data": ...} or
// {"error": [...]}. A subscription prints one line per event, each flushed as it comes, and stops
// after N events.

#include <CLI/CLI.hpp>
#include <iostream>
#include <iterator>

#include "common/sync/runtime.hpp"
#include "daemon/core/sys_graph/sys_graph.hpp"

namespace {

using zelkd::core::sys_graph::SysGraph;

// 0: every answer printed was data; 1: one held GraphQL errors; 3: an answer could not be
// converted (printed on standard error).
boost::asio::awaitable<int> run(const SysGraph& graph, std::string document, std::uint64_t events) {
  auto stream = graph.execute_stream(std::move(document));
  int status = 0;
  for (std::uint64_t printed = 0; printed < events; ++printed) {
    auto item = co_await stream->next();
    if (!item) break;
    auto map = zelkd::core::sys_graph::to_json_map(std::move(*item));
    if (!map) {
      std::cerr << "sysgraph_run: " << map.error().code() << ": " << map.error().message()
                << std::endl;
      co_return 3;
    }
    if (map->contains("error")) status = 1;
    std::cout << map->dump() << std::endl;  // endl flushes: a subscription can be watched live
  }
  co_return status;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "Answers the GraphQL document on standard input against the system graph of this host and "
      "prints each answer as one line of JSON, {\"data\": ...} or {\"error\": [...]}, keys sorted. "
      "A subscription prints one line per event. Exit status: 0 when every answer was data, 1 when "
      "one held GraphQL errors, 2 for bad usage, 3 when an answer could not be converted."};
  std::uint64_t events = 1;
  app.add_option("--events", events, "subscription events to print before stopping (default 1)")
      ->check(CLI::Range(std::uint64_t{1}, std::numeric_limits<std::uint64_t>::max()));
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int code = app.exit(e);
    return code == 0 ? 0 : 2;
  }
  std::string document(std::istreambuf_iterator<char>(std::cin), {});
  if (std::cin.bad()) {
    std::cerr << "sysgraph_run: cannot read standard input" << std::endl;
    return 2;
  }
  SysGraph graph;
  common::sync::Runtime runtime;
  return runtime.block_on(run(graph, std::move(document), events));
}
