// Runs the case tables under graphql/testdata/: each file holds cases of a document and the
// JSON answer expected for it from the JSON-root schema.
//
// A file is a list of sections, each opened by a line "--- name":
//   schema     SDL text (default: testdata/schema.graphql), kept for later cases
//   root       JSON root value (default {}), kept for later cases
//   case       the case's name; opens a case
//   variables  JSON object of variable values
//   operation  the operation name
//   document   the request text
//   response   the JSON response expected; "responses" for a JSON array of stream responses

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "graphql/tool/json_root.hpp"

namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Case {
  std::string file;
  std::string name;
  std::string schema;
  std::string root = "{}";
  std::string variables = "{}";
  std::string operation;
  std::string document;
  std::string expected;
  bool stream = false;
};

std::vector<Case> load(const fs::path& file, const std::string& default_schema) {
  std::vector<Case> cases;
  std::string schema = default_schema;
  std::string root = "{}";
  std::string section;
  std::string body;
  std::optional<Case> current;
  auto flush = [&] {
    if (section.empty()) return;
    if (!current && section == "schema") schema = body;
    if (!current && section == "root") root = body;
    if (current) {
      if (section == "schema") current->schema = body;
      if (section == "root") current->root = body;
      if (section == "variables") current->variables = body;
      if (section == "operation") current->operation = body.substr(0, body.find('\n'));
      if (section == "document") current->document = body;
      if (section == "response" || section == "responses") {
        current->expected = body;
        current->stream = section == "responses";
      }
    }
    body.clear();
  };
  std::istringstream in(slurp(file));
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("--- ")) {
      flush();
      section = line.substr(4);
      if (section.starts_with("case ")) {
        if (current) cases.push_back(*current);
        current = Case{};
        current->file = file.filename().string();
        current->name = section.substr(5);
        current->schema = schema;
        current->root = root;
        section.clear();
      }
      continue;
    }
    body += line;
    body += '\n';
  }
  flush();
  if (current) cases.push_back(*current);
  return cases;
}

std::vector<Case> all_cases() {
  const fs::path dir = ZELK_GRAPHQL_TESTDATA;
  const std::string schema = slurp(dir / "schema.graphql");
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().extension() == ".case") files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  std::vector<Case> out;
  for (const auto& f : files) {
    auto cases = load(f, schema);
    out.insert(out.end(), cases.begin(), cases.end());
  }
  return out;
}

void PrintTo(const Case& c, std::ostream* os) { *os << c.file << " / " << c.name; }

class CaseFiles : public ::testing::TestWithParam<Case> {};

TEST_P(CaseFiles, AnswersAsExpected) {
  const Case& c = GetParam();
  auto schema = graphql::tool::json_root_schema(c.schema);
  ASSERT_TRUE(schema) << schema.error();
  graphql::tool::RunInput input;
  input.document = c.document;
  input.root = graphql::Json::parse(c.root);
  input.variables = graphql::Json::parse(c.variables);
  if (!c.operation.empty()) input.operation_name = c.operation;
  const auto responses = graphql::tool::run(**schema, input);
  // Compared as JSON values: member order is covered by the engine's own tests.
  const nlohmann::json expected = nlohmann::json::parse(c.expected);
  nlohmann::json got;
  if (c.stream) {
    got = nlohmann::json::array();
    for (const auto& r : responses) got.push_back(nlohmann::json::parse(r.dump()));
  } else {
    ASSERT_EQ(responses.size(), 1u);
    got = nlohmann::json::parse(responses[0].dump());
  }
  EXPECT_EQ(got, expected) << c.file << " / " << c.name << "\nexpected: " << expected.dump()
                           << "\ngot:      " << got.dump();
}

std::string case_name(const ::testing::TestParamInfo<Case>& info) {
  std::string n = info.param.file.substr(0, info.param.file.find('.')) + "_" + info.param.name;
  for (char& ch : n) {
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  return n;
}

INSTANTIATE_TEST_SUITE_P(Tables, CaseFiles, ::testing::ValuesIn(all_cases()), case_name);

TEST(CaseFiles, TheTablesAreThere) {
  // An empty directory would pass every table without checking anything.
  EXPECT_GE(all_cases().size(), 50u);
}

}  // namespace
