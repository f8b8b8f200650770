# kavet_page(TARGET <target> NAMESPACE <c++ namespace> OUT <file name> TEMPLATE <html>
#            STYLES <css>... SCRIPTS <js>...)
# Builds one self-contained page at build time: the template's "/*KAVET:STYLES*/" and
# "/*KAVET:SCRIPTS*/" lines are replaced by the style sheets and scripts, in the order given,
# and the page is embedded into <target> (kavet_embed). The build fails unless the page holds
# the data marker "{PLACEHOLDER}" exactly once, as the right-hand side of an assignment inside
# its one inline script.
set(KAVET_PAGE_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/page_inline.cmake)

function(kavet_page)
  cmake_parse_arguments(KP "" "TARGET;NAMESPACE;OUT;TEMPLATE" "STYLES;SCRIPTS" ${ARGN})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/page/${KP_OUT})
  set(deps "")
  foreach(list_name TEMPLATE STYLES SCRIPTS)
    set(abs_list "")
    foreach(f IN LISTS KP_${list_name})
      get_filename_component(abs "${f}" ABSOLUTE)
      list(APPEND abs_list "${abs}")
      list(APPEND deps "${abs}")
    endforeach()
    list(JOIN abs_list "|" joined_${list_name})
  endforeach()
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DOUT=${out} "-DTEMPLATE=${joined_TEMPLATE}"
            "-DSTYLES=${joined_STYLES}" "-DSCRIPTS=${joined_SCRIPTS}" -P ${KAVET_PAGE_SCRIPT}
    DEPENDS ${deps} ${KAVET_PAGE_SCRIPT}
    COMMENT "Building page ${KP_OUT}"
    VERBATIM)
  kavet_embed(TARGET ${KP_TARGET} NAMESPACE ${KP_NAMESPACE} FILES ${out})
endfunction()
