// zelkd: parses the command line, then runs the daemon's main sequence on one runtime.
#include <iostream>
#include <string>
#include <variant>
#include <vector>

#include "common/sync/runtime.hpp"
#include "daemon/init/args.hpp"
#include "daemon/init/main_sequence.hpp"

// Turns the command line into arguments, builds the runtime and blocks on the main sequence, whose
// result becomes the exit status. A parse that already settles the outcome prints its texts and
// returns its own status before a runtime is built.
int main(int argc, char** argv) {
  auto parsed = zelkd::init::parse_args(std::vector<std::string>(argv + 1, argv + argc));
  if (auto* exit = std::get_if<zelkd::init::ParseExit>(&parsed)) {
    std::cout << exit->out;
    std::cerr << exit->err;
    return exit->status;
  }
  // The optional lets the construction stand alone in the try block, so an exception from the main
  // sequence is not reported as a failed build.
  std::optional<common::sync::Runtime> runtime;
  try {
    runtime.emplace();
  } catch (const std::exception& e) {
    std::cerr << "Failed building the Runtime: " << e.what() << "\n";
    return 1;
  }
  return runtime->block_on(
      zelkd::init::main_sequence(std::move(std::get<zelkd::init::Args>(parsed))));
}
