# Helpers shared by the libraries. Sources and tests are picked up by folder,
# so adding a file to src/ or tests/ needs no edit here.

# tarnwick_library(NAME <target> ALIAS <ns::name> [DEPS ...] [INSTALL])
# INSTALL puts the static library and its include/ tree into the installed CMake package
# "tarnwick", where it is found as the same <ns::name> as in this build.
function(tarnwick_library)
  cmake_parse_arguments(ARG "INSTALL" "NAME;ALIAS" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  add_library(${ARG_NAME} STATIC ${srcs})
  add_library(${ARG_ALIAS} ALIAS ${ARG_NAME})
  target_include_directories(${ARG_NAME} PUBLIC $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/include>
                                                $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>
                                         PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${ARG_NAME} PUBLIC ${ARG_DEPS})
  if(ARG_INSTALL)
    string(REGEX REPLACE "^.*::" "" export_name ${ARG_ALIAS})
    set_target_properties(${ARG_NAME} PROPERTIES EXPORT_NAME ${export_name})
    install(TARGETS ${ARG_NAME} EXPORT tarnwickTargets ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
    install(DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  endif()
endfunction()

# tarnwick_tests(NAME <target> DEPS ...): one GoogleTest binary of every tests/*.cpp.
# Parameterised tests are listed under the names their generators give (NO_PRETTY_VALUES), not
# under a dump of their parameter.
function(tarnwick_tests)
  cmake_parse_arguments(ARG "" "NAME" "DEPS" ${ARGN})
  if(NOT KESTRAND_TESTS)
    return()
  endif()
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(${ARG_NAME} ${srcs})
  target_include_directories(${ARG_NAME} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests
                                                 ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${ARG_NAME} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES
                       PROPERTIES ENVIRONMENT "KESTRAND_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()
