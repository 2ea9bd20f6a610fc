/*
 * Runs all tests through run_all_tests_with_gateway, which receives g_gateway, the tests' shared
 * gateway pointer.
 */
#include "s3_world.hpp"

namespace kestrand::testing_support {
tarnwick::s3::testing::LocalGateway* g_gateway = nullptr;
}

int main(int argc, char** argv) {
  return tarnwick::s3::testing::run_all_tests_with_gateway(argc, argv, kestrand::testing_support::g_gateway);
}
