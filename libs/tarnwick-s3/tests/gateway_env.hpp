#pragma once

#include <gtest/gtest.h>

#include "local_gateway.hpp"

namespace tarnwick::s3::testing {
// The store every test of this binary shares; set before the tests run.
extern LocalGateway* g_gateway;
}
