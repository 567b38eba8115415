// zelk: the command-line client. Parses the command line, then runs the main task on one runtime.
#include <iostream>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/commands/args.hpp"
#include "cli/commands/commands.hpp"
#include "common/sync/runtime.hpp"

int main(int argc, char** argv) {
  auto parsed = cli::commands::parse_args(std::vector<std::string>(argv + 1, argv + argc));
  if (auto* exit = std::get_if<cli::commands::ParseExit>(&parsed)) {
    std::cout << exit->out;
    std::cerr << exit->err;
    return exit->status;
  }
  std::optional<common::sync::Runtime> runtime;
  try {
    // One request at a time, its waits on the daemon or the network: two threads serve it on any
    // machine, where one per CPU would make a short command start and end dozens of threads.
    runtime.emplace(common::sync::RuntimeOptions{.worker_threads = 2});
  } catch (const std::exception& e) {
    std::cerr << "Failed building the Runtime: " << e.what() << "\n";
    return 101;
  }
  return runtime->block_on(
      cli::commands::run_main(std::move(std::get<cli::commands::Args>(parsed))));
}
