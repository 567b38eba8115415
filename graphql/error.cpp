#include "graphql/error.hpp"

#include <fmt/format.h>

namespace graphql {

Json Error::to_json() const {
  Json out = Json::object();
  out["message"] = message;
  if (!locations.empty()) {
    Json locs = Json::array();
    for (const auto& l : locations) locs.push_back({{"line", l.line}, {"column", l.column}});
    out["locations"] = std::move(locs);
  }
  if (!path.empty()) {
    Json p = Json::array();
    for (const auto& s : path) {
      if (const auto* key = std::get_if<std::string>(&s)) {
        p.push_back(*key);
      } else {
        p.push_back(std::get<std::size_t>(s));
      }
    }
    out["path"] = std::move(p);
  }
  if (extensions.is_object() && !extensions.empty()) out["extensions"] = extensions;
  return out;
}

namespace {

// A debug form goes to logs: a text that is not valid UTF-8 (an error's message may carry a file's
// or an answer's bytes) is shown with its bad bytes replaced rather than throwing.
std::string shown(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

std::string Error::debug() const {
  std::string out = "Error { message: " + shown(message) + ", locations: [";
  for (std::size_t i = 0; i < locations.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("Pos({}:{})", locations[i].line, locations[i].column);
  }
  out += "], path: [";
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (i) out += ", ";
    if (const auto* key = std::get_if<std::string>(&path[i])) {
      out += shown(*key);
    } else {
      out += std::to_string(std::get<std::size_t>(path[i]));
    }
  }
  out +=
      "], extensions: " + (extensions.is_object() ? shown(extensions) : std::string("{}")) + " }";
  return out;
}

std::string debug(const std::vector<Error>& errors) {
  std::string out = "[";
  for (std::size_t i = 0; i < errors.size(); ++i) {
    if (i) out += ", ";
    out += errors[i].debug();
  }
  return out + "]";
}

}  // namespace graphql
