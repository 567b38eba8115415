#pragma once
// The remote service's public endpoints: the defaults of every base-URL option of both programs.

#include <string_view>

namespace common::objects::config {

inline constexpr std::string_view kDefaultApiBaseUrl = "https://api.zelk.io";
inline constexpr std::string_view kDefaultWsBaseUrl = "wss://gateway.zelk.io";

}  // namespace common::objects::config
