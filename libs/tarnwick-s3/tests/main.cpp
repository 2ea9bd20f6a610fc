/*
 * Runs every test through run_all_tests_with_gateway, handing it the shared g_gateway pointer.
 */
#include <gtest/gtest.h>

#include "gateway_env.hpp"

namespace tarnwick::s3::testing {
LocalGateway* g_gateway = nullptr;
}

int main(int argc, char** argv) {
  return tarnwick::s3::testing::run_all_tests_with_gateway(argc, argv, tarnwick::s3::testing::g_gateway);
}
