/*
 * Turns a log frame into a typed GraphQL object and registers the types it can have. from_frame
 * stores the text in a small JSON record and maps the frame's source to an alternative; resolved()
 * hands out that record with the alternative's type name. The names in the tables, in type_name()
 * and in the union's definition have to agree, or an object would carry a type the union does not
 * list.
 */
#include "daemon/core/sys_graph/objects/docker/log/log_output.hpp"

#include "common/json/writer.hpp"
#include "common/text/utf8.hpp"
#include "daemon/core/sys_graph/objects/docker/record/record.hpp"
#include "daemon/core/sys_graph/objects/held_bytes.hpp"

namespace zelkd::core::sys_graph::objects::docker {

namespace {

// The four tables differ only in their descriptions; each reads the "message" key that from_frame
// writes.
constexpr Field kConsoleFields[] = {
    {"message", "String!", "Message from the console.", "message", Kind::Text}};
constexpr Field kStderrFields[] = {
    {"message", "String!", "Message from stderr.", "message", Kind::Text}};
constexpr Field kStdinFields[] = {
    {"message", "String!", "Message from stdin.", "message", Kind::Text}};
constexpr Field kStdoutFields[] = {
    {"message", "String!", "Message from stdout.", "message", Kind::Text}};

constexpr ObjectTable kConsole{"console", "Represents a console log message.", kConsoleFields};
constexpr ObjectTable kStderr{"stderr", "Represents a stderr log message.", kStderrFields};
constexpr ObjectTable kStdin{"stdin", "Represents a stdin log message.", kStdinFields};
constexpr ObjectTable kStdout{"stdout", "Represents a stdout log message.", kStdoutFields};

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
  // Reached only by a value outside the enumerators, which is then treated as stdout. With no
  // default label, compilers can warn when a new source is not handled.
  return LogOutput::Alternative::Stdout;
}

}  // namespace

LogOutput LogOutput::from_frame(common::clients::LogFrame frame) {
  auto record = std::make_shared<common::json::Value>(common::json::Value::object());
  // Valid text is moved, not copied; only an ill-formed payload costs a second string.
  std::string text = common::text::is_valid_utf8(frame.payload)
                         ? std::move(frame.payload)
                         : common::text::to_lossy_utf8(frame.payload);
  // Frees the original bytes after a lossy conversion, so the two copies do not live on side by
  // side.
  frame.payload = std::string();
  (*record)["message"] = std::move(text);
  return LogOutput(alternative_of(frame.source), std::move(record));
}

const std::string& LogOutput::message() const {
  // The reference points into the record and is good only while something still holds that record.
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

// All four members have the same record shape, so the type name passed along is the only thing
// that tells them apart.
graphql::Resolved LogOutput::resolved() const {
  // The record is made for the one event it answers: the message it holds is the answer's.
  return graphql::Resolved::object(record_, std::string(type_name()), held_bytes(*record_));
}

void register_log_output(SchemaParts& parts) {
  for (const auto* table : {&kStdin, &kStdout, &kStderr, &kConsole}) {
    register_object(parts, *table);
  }
  std::string sdl;
  // In SDL a description is a quoted string placed before its definition, so it is appended first.
  common::json::append_quoted(sdl, trim_description(kUnionDescription));
  sdl += "\nunion LogOutput = stdin | stdout | stderr | console";
  parts.add_type("LogOutput", std::move(sdl));
}

}  // namespace zelkd::core::sys_graph::objects::docker
