# Build helpers shared by every target of the project.

option(KAVET_BUILD_BENCH "Build the benchmarks under bench/" ON)
set(KAVET_SANITIZE "" CACHE STRING "Sanitizer build: '' (none), 'address' (ASan+UBSan) or 'thread' (TSan)")

find_program(KAVET_CCACHE ccache)
if(KAVET_CCACHE)
  set(CMAKE_CXX_COMPILER_LAUNCHER ${KAVET_CCACHE})
  set(CMAKE_C_COMPILER_LAUNCHER ${KAVET_CCACHE})
endif()
find_program(KAVET_MOLD mold)
if(KAVET_MOLD)
  add_link_options(-fuse-ld=mold)
endif()

add_compile_options(-Wall -Wextra)

if(KAVET_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(KAVET_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT KAVET_SANITIZE STREQUAL "")
  message(FATAL_ERROR "KAVET_SANITIZE must be '', 'address' or 'thread'")
endif()

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(GTest REQUIRED)
find_package(fmt REQUIRED)

# kavet_library(NAME SRCS a.cpp b.cpp DEPS other_lib ...)
function(kavet_library NAME)
  cmake_parse_arguments(KL "" "" "SRCS;DEPS" ${ARGN})
  add_library(${NAME} STATIC ${KL_SRCS})
  target_link_libraries(${NAME} PUBLIC ${KL_DEPS})
endfunction()

# kavet_test(NAME SRCS a_test.cpp ... DEPS lib ...): one GoogleTest executable,
# its cases discovered by CTest.
function(kavet_test NAME)
  cmake_parse_arguments(KT "" "" "SRCS;DEPS" ${ARGN})
  add_executable(${NAME} ${KT_SRCS})
  target_link_libraries(${NAME} PRIVATE ${KT_DEPS} GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${NAME} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()

include(GoogleTest)
