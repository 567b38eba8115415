#pragma once
// JSON pieces shared by the program and map records: OS strings as {"Unix": [bytes]}, paths that
// must be UTF-8, and times as seconds and nanoseconds since 1970.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/json/reader.hpp"
#include "common/json/writer.hpp"
#include "common/objects/bpf/prog.hpp"

namespace common::objects::bpf::detail {

void write_os_string(common::json::Writer& w, std::string_view bytes);
// Null when absent; the caller has checked that the path is UTF-8.
void write_path(common::json::Writer& w, const std::optional<std::filesystem::path>& p);

std::expected<std::string, common::json::Error> read_os_string(const common::json::Value& v);
std::expected<std::optional<std::filesystem::path>, common::json::Error> read_optional_path(
    const common::json::Value& v);
// A time value, whole seconds carried out of the nanoseconds; refused past what WallTime holds.
std::expected<WallTime, common::json::Error> read_wall_time(const common::json::Value& v);

}  // namespace common::objects::bpf::detail
