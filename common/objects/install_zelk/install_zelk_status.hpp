#pragma once
// An install state stamped with the wall-clock time at which it was reached. The installer makes
// one each time its state changes and hands it on by value (bus, tray, wire conversion).

#include <chrono>
#include <string>

#include "common/objects/install_zelk/install_zelk_state.hpp"

namespace common::objects::install_zelk {

class InstallZelkStatus {
 public:
  using Clock = std::chrono::system_clock;

  // Stamps the time of this call, not the time at which `state` was made.
  explicit InstallZelkStatus(InstallZelkState state)
      : state_(std::move(state)), timestamp_(Clock::now()) {}
  InstallZelkStatus(InstallZelkState state, Clock::time_point timestamp)
      : state_(std::move(state)), timestamp_(timestamp) {}

  const InstallZelkState& state() const { return state_; }
  Clock::time_point timestamp() const { return timestamp_; }

  // "InstallZelkStatus { timestamp: 1700000000.000000001, state: Pending }" (seconds since the
  // epoch).
  std::string debug_string() const;

  bool operator==(const InstallZelkStatus&) const = default;

 private:
  InstallZelkState state_;
  Clock::time_point timestamp_;
};

}  // namespace common::objects::install_zelk
