#pragma once
// Precompiled for the server's test binary: the heavy headers every test file includes.

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "daemon/core/service/service.hpp"
#include "daemon/server/router/router.hpp"
