# kavet_embed(TARGET <target> NAMESPACE <c++ namespace> FILES <file>... [GZIP] [BASE <folder>]
#             [PREFIX <text>])
# Builds the files into <target> as byte arrays, generated at build time: the namespace gets
# `const kavet::embed::File kEmbeddedFiles[]` and `const size_t kEmbeddedFileCount` (src/base/embed.h).
# With GZIP each file is stored as one deterministic gzip member (no name, mtime 0). With BASE
# each file is named by its path below that folder ("assets/a.svg"), else by its name alone;
# PREFIX goes in front of every name.
set(KAVET_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/embed_bytes.cmake)
find_program(KAVET_GZIP gzip REQUIRED)

function(kavet_embed)
  cmake_parse_arguments(KE "GZIP" "TARGET;NAMESPACE;BASE;PREFIX" "FILES" ${ARGN})
  string(REGEX REPLACE "[^A-Za-z0-9]+" "_" stem "${KE_NAMESPACE}")
  set(out ${CMAKE_CURRENT_BINARY_DIR}/embed_${stem}.cpp)
  set(files "")
  foreach(f IN LISTS KE_FILES)
    get_filename_component(abs "${f}" ABSOLUTE)
    list(APPEND files "${abs}")
  endforeach()
  list(JOIN files "|" joined)
  set(gzip "")
  if(KE_GZIP)
    set(gzip ${KAVET_GZIP})
  endif()
  set(base "")
  if(KE_BASE)
    get_filename_component(base "${KE_BASE}" ABSOLUTE)
  endif()
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DOUT=${out} "-DFILES=${joined}" -DNAMESPACE=${KE_NAMESPACE}
            "-DGZIP=${gzip}" "-DBASE=${base}" "-DPREFIX=${KE_PREFIX}" -P ${KAVET_EMBED_SCRIPT}
    DEPENDS ${files} ${KAVET_EMBED_SCRIPT}
    COMMENT "Embedding ${KE_NAMESPACE}"
    VERBATIM)
  target_sources(${KE_TARGET} PRIVATE ${out})
  target_link_libraries(${KE_TARGET} PUBLIC kavet_base)
endfunction()
