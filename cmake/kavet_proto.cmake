# kavet_proto_library(NAME PROTOS a.proto ... [DEPS lib ...]): a static library of the C++ that
# protoc generates for the given schema files (full run time, reflection included).
# Each file is named by its path below src/ (the way the imports spell it: an import of
# "service/webserver/api/options.proto" finds the file of that name), and the generated files
# land under build/proto/ with the same relative paths, so code includes
# "service/webserver/api/service.pb.h". Link the library only where the messages are used:
# the generated units are large and slow to compile.
find_package(Protobuf REQUIRED)

set(KAVET_PROTO_OUT_DIR ${CMAKE_BINARY_DIR}/proto)

function(kavet_proto_library NAME)
  cmake_parse_arguments(KP "" "" "PROTOS;DEPS" ${ARGN})
  set(abs_protos)
  foreach(proto ${KP_PROTOS})
    get_filename_component(abs ${proto} ABSOLUTE)
    list(APPEND abs_protos ${abs})
  endforeach()
  file(MAKE_DIRECTORY ${KAVET_PROTO_OUT_DIR})
  add_library(${NAME} STATIC)
  # protobuf_generate roots protoc's first -I and the output paths at the calling directory;
  # inside this function that directory reads as src/, which names every file as above.
  set(CMAKE_CURRENT_SOURCE_DIR ${PROJECT_SOURCE_DIR}/src)
  protobuf_generate(TARGET ${NAME} LANGUAGE cpp PROTOS ${abs_protos}
    IMPORT_DIRS ${PROJECT_SOURCE_DIR}/src ${Protobuf_INCLUDE_DIRS}
    PROTOC_OUT_DIR ${KAVET_PROTO_OUT_DIR})
  target_include_directories(${NAME} PUBLIC ${KAVET_PROTO_OUT_DIR})
  target_link_libraries(${NAME} PUBLIC protobuf::libprotobuf ${KP_DEPS})
endfunction()
