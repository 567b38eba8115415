#pragma once
// The error of gathering the host information: which step failed (uname or the os-release file),
// with the failing step's own error kept as the source.

#include <string>
#include <string_view>

namespace common::objects::host_info {

class HostInfoError {
 public:
  enum class Kind {
    Uname,    // the uname call failed or gave a field that is not UTF-8
    SysInfo,  // the os-release file could not be read
  };

  HostInfoError(Kind kind, std::string source) : kind_(kind), source_(std::move(source)) {}

  Kind kind() const { return kind_; }
  const std::string& source() const { return source_; }
  // A whole sentence without the inner error: "Unable to fetch the host's uname."
  std::string display() const;
  // The variant's name with the inner error in parentheses: "SysInfo(No such file ...)".
  std::string debug() const;

 private:
  Kind kind_;
  std::string source_;
};

}  // namespace common::objects::host_info
