// graphql_run --schema SCHEMA.graphql --root ROOT.json [--variables VARS.json]
//             [--operation NAME] < DOCUMENT
// Answers the document from the root value and prints each response as one line of JSON.

#include <CLI/CLI.hpp>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

#include "graphql/tool/json_root.hpp"

namespace {

// An empty file gives an empty string, while a file that cannot be opened gives no value, so main
// can report the second and let the parsers judge the first.
std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Answers a GraphQL document from a JSON root value."};
  std::string schema_path;
  std::string root_path;
  std::string variables_path;
  std::string operation;
  app.add_option("--schema", schema_path, "schema text (SDL)")->required();
  app.add_option("--root", root_path, "root value (JSON)")->required();
  app.add_option("--variables", variables_path, "variable values (JSON object)");
  app.add_option("--operation", operation, "operation to run");
  CLI11_PARSE(app, argc, argv);

  const auto sdl = read_file(schema_path);
  if (!sdl) {
    std::cerr << "graphql_run: cannot read " << schema_path << "\n";
    return 2;
  }
  auto schema = graphql::tool::json_root_schema(*sdl);
  if (!schema) {
    std::cerr << "graphql_run: " << schema_path << ": " << schema.error() << "\n";
    return 2;
  }
  graphql::tool::RunInput input;
  auto parse_json = [](const std::string& path, graphql::Json& out) {
    const auto text = read_file(path);
    if (!text) {
      std::cerr << "graphql_run: cannot read " << path << "\n";
      return false;
    }
    // With exceptions turned off, malformed text comes back as a discarded value instead of a
    // throw, and ends as a message and exit status 2.
    out = graphql::Json::parse(*text, nullptr, false);
    if (out.is_discarded()) {
      std::cerr << "graphql_run: " << path << " is not JSON\n";
      return false;
    }
    return true;
  };
  if (!parse_json(root_path, input.root)) return 2;
  // Without --variables the default empty object in input.variables stands.
  if (!variables_path.empty() && !parse_json(variables_path, input.variables)) return 2;
  // The name stays unset, not set to an empty string, when the option is missing.
  if (!operation.empty()) input.operation_name = operation;
  input.document.assign(std::istreambuf_iterator<char>(std::cin), {});
  // The first dereference opens the expected, the second the unique_ptr. A response that carries
  // GraphQL errors is printed like the others and leaves the exit status at 0; status 2 is for
  // files that cannot be read or parsed.
  for (const auto& response : graphql::tool::run(**schema, std::move(input))) {
    std::cout << response.dump() << "\n";
  }
  return 0;
}
