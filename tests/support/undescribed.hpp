#pragma once
// Walks a command-line definition (CLI11) and names every option, positional argument and
// subcommand, at every level, that has no description: what its help would list bare.
//
//   visit_command_definition([&](const CLI::App& app) { missing = zelk::test::undescribed(app); });

#include <CLI/CLI.hpp>
#include <string>
#include <vector>

namespace zelk::test {

struct DefinitionWalk {
  std::size_t options = 0;               // options and positional arguments seen
  std::size_t subcommands = 0;           // subcommands seen, at every level
  std::vector<std::string> undescribed;  // "zelk install QUERY", "zelkd --home"
};

inline void walk_definition(const CLI::App& app, const std::string& path, DefinitionWalk& walk) {
  for (const CLI::Option* option : app.get_options()) {
    ++walk.options;
    if (option->get_description().empty())
      walk.undescribed.push_back(path + " " + option->get_name(false, true));
  }
  for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
    ++walk.subcommands;
    const std::string sub_path = path + " " + sub->get_name();
    if (sub->get_description().empty()) walk.undescribed.push_back(sub_path);
    walk_definition(*sub, sub_path, walk);
  }
}

inline DefinitionWalk walk_definition(const CLI::App& app) {
  DefinitionWalk walk;
  if (app.get_description().empty()) walk.undescribed.push_back(app.get_name());
  walk_definition(app, app.get_name(), walk);
  return walk;
}

}  // namespace zelk::test
