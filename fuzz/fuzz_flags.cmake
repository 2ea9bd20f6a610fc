# Compiler settings of the fuzz build (KESTRAND_FUZZ=ON), which scripts/fuzz configures with
# clang in build-fuzz/. Everything is compiled with coverage feedback for libFuzzer and with
# AddressSanitizer and UndefinedBehaviorSanitizer; an undefined-behaviour report stops the
# run like a crash, so the fuzzer keeps the input.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "the fuzz build needs clang (scripts/fuzz configures it with CXX=clang++-16)")
endif()
set(KESTRAND_TESTS OFF)
set(KESTRAND_BENCH OFF)
set(KESTRAND_WEB_TESTS OFF)
add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                    -fno-omit-frame-pointer)
add_link_options(-fsanitize=address,undefined)
# libstdc++ 12 declares std::expected only when the compiler announces C++20 concepts in
# full (__cpp_concepts >= 202002L). Clang 16 implements what <expected> relies on
# (conditionally trivial destructors, which clang 14 lacks) but still announces 201907L, so
# the announcement is raised here.
if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 16)
  message(FATAL_ERROR "the fuzz build needs clang 16 or later (Debian's clang-16), found ${CMAKE_CXX_COMPILER_VERSION}")
endif()
add_compile_options(-U__cpp_concepts -D__cpp_concepts=202002L)
