// zelk: the command-line client's entry. For now it only knows `version`.
#include <CLI/CLI.hpp>
#include <iostream>

#include "zelk/build_info.hpp"

int main(int argc, char** argv) {
  CLI::App app;
  app.name("zelk");
  app.require_subcommand(1);
  auto* version = app.add_subcommand("version", "Print the client's version");
  CLI11_PARSE(app, argc, argv);
  if (version->parsed()) {
    std::cout << "zelk " << zelk::build_info::kVersion << " (" << zelk::build_info::kBuildId
              << ")\n";
  }
  return 0;
}
