# Build helpers shared by every target of the project.

option(KAVET_BUILD_BENCH "Build the benchmarks under bench/" ON)
set(KAVET_SANITIZE "" CACHE STRING "Sanitizer build: '' (none), 'address' (ASan+UBSan) or 'thread' (TSan)")

# The default build type "Test" is what the test command builds: cheap to compile (-O1, no
# debug information; warnings as everywhere), fast enough to run the tests. Debug, Release and
# RelWithDebInfo keep CMake's flags; use Debug (or RelWithDebInfo) to step through code.
# (project() leaves an empty entry when -DCMAKE_BUILD_TYPE=Test comes from the command line.)
foreach(lang CXX C)
  if(NOT CMAKE_${lang}_FLAGS_TEST)
    set(CMAKE_${lang}_FLAGS_TEST "-O1" CACHE STRING "${lang} flags of the Test build type" FORCE)
  endif()
endforeach()
foreach(kind EXE SHARED STATIC MODULE)
  set(CMAKE_${kind}_LINKER_FLAGS_TEST "" CACHE STRING "")
endforeach()
mark_as_advanced(CMAKE_CXX_FLAGS_TEST CMAKE_C_FLAGS_TEST CMAKE_EXE_LINKER_FLAGS_TEST
                 CMAKE_SHARED_LINKER_FLAGS_TEST CMAKE_STATIC_LINKER_FLAGS_TEST
                 CMAKE_MODULE_LINKER_FLAGS_TEST)

# ccache shared across checkouts: paths below the source root are hashed relative to it and the
# working folder is left out of the hash, so a fresh clone elsewhere on this machine hits the
# objects another checkout compiled. The sloppiness lets it cache units built with the
# precompiled test headers. CCACHE_DISABLE=1 still switches it off.
find_program(KAVET_CCACHE ccache)
find_program(KAVET_ENV env)
if(KAVET_CCACHE AND KAVET_ENV)
  set(KAVET_CCACHE_LAUNCHER ${KAVET_ENV} CCACHE_BASEDIR=${PROJECT_SOURCE_DIR} CCACHE_NOHASHDIR=true
      CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
      ${KAVET_CCACHE})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${KAVET_CCACHE_LAUNCHER})
  set(CMAKE_C_COMPILER_LAUNCHER ${KAVET_CCACHE_LAUNCHER})
endif()
find_program(KAVET_MOLD mold)
if(KAVET_MOLD)
  add_link_options(-fuse-ld=mold)
endif()

add_compile_options(-Wall -Wextra)

# Warnings are errors where every one of them was mended: with GCC 12 in the Test build (what CI
# builds) unless a sanitizer is on (its instrumentation adds warnings of its own, -Wtsan among
# them), and in any build configured with -DKAVET_WERROR=ON (scripts/run.sh's Release build of
# the service). Release builds of everything (the benchmarks') and other compilers warn only.
if(NOT DEFINED KAVET_WERROR)
  set(KAVET_WERROR OFF)
  if(CMAKE_BUILD_TYPE STREQUAL "Test" AND KAVET_SANITIZE STREQUAL ""
     AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
     AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    set(KAVET_WERROR ON)
  endif()
endif()
if(KAVET_WERROR)
  add_compile_options(-Werror)
endif()

if(KAVET_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(KAVET_SANITIZE STREQUAL "thread")
  # Debian's libprotobuf is built without TSan, while its map_field.h gives MapFieldBase two more
  # members when __SANITIZE_THREAD__ is defined: a unit compiled with that layout reads the
  # library's map fields at the wrong offsets. So every unit (still instrumented) is compiled
  # without the macro; libstdc++ is told directly that TSan is on, and our code reads KAVET_TSAN.
  # All units alike, so inline code and the precompiled headers agree across the program.
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -U__SANITIZE_THREAD__)
  add_compile_definitions(_GLIBCXX_TSAN=1 KAVET_TSAN=1)
  add_link_options(-fsanitize=thread)
elseif(NOT KAVET_SANITIZE STREQUAL "")
  message(FATAL_ERROR "KAVET_SANITIZE must be '', 'address' or 'thread'")
endif()
# Sanitizer reports name files and lines even in the Test build type.
if(NOT KAVET_SANITIZE STREQUAL "" AND CMAKE_BUILD_TYPE STREQUAL "Test")
  add_compile_options(-g1)
endif()
# Debug information names its folders relative to the checkout's root (a debugger started there
# finds the sources), so an object the cache took from another checkout points at no foreign path.
if(CMAKE_BUILD_TYPE MATCHES "^(Debug|RelWithDebInfo)$" OR NOT KAVET_SANITIZE STREQUAL "")
  add_compile_options(-fdebug-prefix-map=${PROJECT_SOURCE_DIR}=.)
endif()

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(GTest REQUIRED)
find_package(fmt REQUIRED)

# The standard headers most units include are precompiled once for every library, and with
# GoogleTest and GoogleMock once for every test executable: parsing them was most of a unit's
# compile time. The targets share the project's compile flags, which a precompiled header needs.
# -DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON builds without them (e.g. to find a missing include).
# Release and RelWithDebInfo build without them too: at -O2 and above GCC 12 then reports false
# array-bounds warnings inside the precompiled standard headers.
if(CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$")
  set(CMAKE_DISABLE_PRECOMPILE_HEADERS ON)
endif()
set(KAVET_PCH_STD <algorithm> <array> <chrono> <condition_variable> <cstdint> <cstring>
    <filesystem> <functional> <map> <memory> <mutex> <optional> <span> <string> <string_view>
    <thread> <unordered_map> <utility> <variant> <vector>)
add_library(kavet_lib_pch OBJECT ${CMAKE_CURRENT_LIST_DIR}/pch.cpp)
target_precompile_headers(kavet_lib_pch PRIVATE ${KAVET_PCH_STD})
add_library(kavet_test_pch OBJECT ${CMAKE_CURRENT_LIST_DIR}/pch.cpp)
target_link_libraries(kavet_test_pch PRIVATE GTest::gmock GTest::gtest)
target_precompile_headers(kavet_test_pch PRIVATE ${KAVET_PCH_STD} <gtest/gtest.h> <gmock/gmock.h>)

# kavet_library(NAME SRCS a.cpp b.cpp DEPS other_lib ...)
function(kavet_library NAME)
  cmake_parse_arguments(KL "" "" "SRCS;DEPS" ${ARGN})
  add_library(${NAME} STATIC ${KL_SRCS})
  target_precompile_headers(${NAME} REUSE_FROM kavet_lib_pch)
  target_link_libraries(${NAME} PUBLIC ${KL_DEPS})
endfunction()

# kavet_test(NAME SRCS a_test.cpp ... DEPS lib ... [EMULATOR cmd arg...] [COST N]
#            [PROPERTIES k v ...]):
# one GoogleTest executable, its cases discovered by CTest. EMULATOR runs the listing and every
# case through a launcher (scripts/netns-run.sh for tests that run scripts or peers);
# PROPERTIES are added to every discovered case. PREFIX is put before every case's name.
# COST (about the seconds of its longest case) makes ctest start the cases before cheaper
# tests, so that an executable with live cases does not end the run alone.
function(kavet_test NAME)
  cmake_parse_arguments(KT "" "PREFIX;COST" "SRCS;DEPS;EMULATOR;PROPERTIES" ${ARGN})
  if(KT_COST)
    list(APPEND KT_PROPERTIES COST ${KT_COST})
  endif()
  add_executable(${NAME} ${KT_SRCS})
  target_link_libraries(${NAME} PRIVATE ${KT_DEPS} GTest::gmock GTest::gtest_main)
  target_precompile_headers(${NAME} REUSE_FROM kavet_test_pch)
  if(KT_EMULATOR)
    # Read by gtest_discover_tests, so it must be set before the call.
    set_target_properties(${NAME} PROPERTIES CROSSCOMPILING_EMULATOR "${KT_EMULATOR}")
  endif()
  set(prefix_args)
  if(KT_PREFIX)
    set(prefix_args TEST_PREFIX ${KT_PREFIX})
  endif()
  gtest_discover_tests(${NAME} DISCOVERY_TIMEOUT 60 ${prefix_args}
    PROPERTIES TIMEOUT 300 ${KT_PROPERTIES})
endfunction()

include(GoogleTest)
