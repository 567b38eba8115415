#include "daemon/core/sys_graph/objects/docker/log/log_output.hpp"

#include "common/json/writer.hpp"
#include "common/text/utf8.hpp"
#include "daemon/core/sys_graph/objects/docker/record/record.hpp"

namespace zelkd::core::sys_graph::objects::docker {

namespace {

namespace record = sys_graph::docker;

constexpr record::Field kConsoleFields[] = {
    {"message", "String!", "Message from the console.", "message", record::Kind::Text}};
constexpr record::Field kStderrFields[] = {
    {"message", "String!", "Message from stderr.", "message", record::Kind::Text}};
constexpr record::Field kStdinFields[] = {
    {"message", "String!", "Message from stdin.", "message", record::Kind::Text}};
constexpr record::Field kStdoutFields[] = {
    {"message", "String!", "Message from stdout.", "message", record::Kind::Text}};

constexpr record::ObjectTable kConsole{"console", "Represents a console log message.",
                                       kConsoleFields};
constexpr record::ObjectTable kStderr{"stderr", "Represents a stderr log message.",
                                      kStderrFields};
constexpr record::ObjectTable kStdin{"stdin", "Represents a stdin log message.", kStdinFields};
constexpr record::ObjectTable kStdout{"stdout", "Represents a stdout log message.",
                                      kStdoutFields};

constexpr const char* kUnionDescription =
    "\nA single log output, coming from one stream.\n\nOnly one of the fields will be set.";

LogOutput::Alternative alternative_of(common::clients::LogSource source) {
  switch (source) {
    case common::clients::LogSource::Stdin:
      return LogOutput::Alternative::Stdin;
    case common::clients::LogSource::Stdout:
      return LogOutput::Alternative::Stdout;
    case common::clients::LogSource::Stderr:
      return LogOutput::Alternative::Stderr;
    case common::clients::LogSource::Console:
      return LogOutput::Alternative::Console;
  }
  return LogOutput::Alternative::Stdout;
}

}  // namespace

LogOutput LogOutput::from_frame(common::clients::LogFrame frame) {
  auto record = std::make_shared<common::json::Value>(common::json::Value::object());
  std::string text = common::text::is_valid_utf8(frame.payload)
                         ? std::move(frame.payload)
                         : common::text::to_lossy_utf8(frame.payload);
  frame.payload = std::string();
  (*record)["message"] = std::move(text);
  return LogOutput(alternative_of(frame.source), std::move(record));
}

const std::string& LogOutput::message() const {
  return (*record_)["message"].get_ref<const std::string&>();
}

std::string_view LogOutput::type_name() const {
  switch (alternative_) {
    case Alternative::Stdin:
      return kStdin.name;
    case Alternative::Stdout:
      return kStdout.name;
    case Alternative::Stderr:
      return kStderr.name;
    case Alternative::Console:
      return kConsole.name;
  }
  return kStdout.name;
}

graphql::Resolved LogOutput::resolved() const {
  return graphql::Resolved::object(record_, std::string(type_name()));
}

void register_log_output(SchemaParts& parts) {
  for (const auto* table : {&kStdin, &kStdout, &kStderr, &kConsole}) {
    record::register_object(parts, *table);
  }
  std::string sdl;
  common::json::append_quoted(sdl, record::trim_description(kUnionDescription));
  sdl += "\nunion LogOutput = stdin | stdout | stderr | console";
  parts.add_type("LogOutput", std::move(sdl));
}

}  // namespace zelkd::core::sys_graph::objects::docker
