# model2_test_sources(SRCS a_test.cpp ... DEPS lib ...): adds the tests of one data-model
# package (asset URLs, metadata contracts, domain records, IPv4, page cursor) to the single
# model2_test executable, whichever package folder CMake reaches first.
include_guard(GLOBAL)

function(model2_test_sources)
  cmake_parse_arguments(MT "" "" "SRCS;DEPS" ${ARGN})
  if(NOT TARGET model2_test)
    kavet_test(model2_test SRCS ${MT_SRCS} DEPS ${MT_DEPS})
  else()
    target_sources(model2_test PRIVATE ${MT_SRCS})
    target_link_libraries(model2_test PRIVATE ${MT_DEPS})
  endif()
endfunction()
