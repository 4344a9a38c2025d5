# Build helpers shared by every CMakeLists of the tree.

set(ORVO_PROTO_ROOT ${CMAKE_SOURCE_DIR}/proto)
set(ORVO_PROTO_GEN_DIR ${CMAKE_BINARY_DIR}/gen)

# orvo_generate_protos(<out_srcs_var> <file.proto>...)
# Runs protoc with -I on the one proto root so that descriptor names and
# imports keep their full paths (protobuf_generate_cpp would flatten them).
function(orvo_generate_protos out_var)
  set(srcs)
  foreach(proto IN LISTS ARGN)
    get_filename_component(abs ${proto} ABSOLUTE)
    file(RELATIVE_PATH rel ${ORVO_PROTO_ROOT} ${abs})
    string(REGEX REPLACE "\\.proto$" "" stem ${rel})
    set(cc ${ORVO_PROTO_GEN_DIR}/${stem}.pb.cc)
    set(h ${ORVO_PROTO_GEN_DIR}/${stem}.pb.h)
    add_custom_command(
      OUTPUT ${cc} ${h}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${ORVO_PROTO_GEN_DIR}
      COMMAND protobuf::protoc
              -I ${ORVO_PROTO_ROOT} -I ${Protobuf_INCLUDE_DIRS}
              --cpp_out=${ORVO_PROTO_GEN_DIR} ${rel}
      WORKING_DIRECTORY ${ORVO_PROTO_ROOT}
      DEPENDS ${abs} protobuf::protoc
      COMMENT "protoc ${rel}"
      VERBATIM)
    list(APPEND srcs ${cc})
  endforeach()
  set(${out_var} ${srcs} PARENT_SCOPE)
endfunction()

# orvo_test(<name> SOURCES <src>... [LIBS <lib>...])
# One GoogleTest executable; each case shows up in ctest by name.
# A TSan build runs only ORVO_THREADED_SUITES (the others are left out of
# its default target), each as one ctest test that runs the whole suite
# ORVO_TSAN_REPEAT times in one process.
function(orvo_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  set(mode discover)
  if(ORVO_SANITIZE STREQUAL "thread")
    if(name IN_LIST ORVO_THREADED_SUITES)
      set(mode repeat)
    else()
      set(mode none)
    endif()
  endif()
  if(mode STREQUAL "none")
    add_executable(${name} EXCLUDE_FROM_ALL ${ARG_SOURCES})
  else()
    add_executable(${name} ${ARG_SOURCES})
  endif()
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest_main)
  if(mode STREQUAL "discover")
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
  elseif(mode STREQUAL "repeat")
    add_test(NAME ${name} COMMAND ${name} --gtest_repeat=${ORVO_TSAN_REPEAT}
             --gtest_brief=1)
  endif()
endfunction()

# orvo_benchmark(<name> SOURCES <src>... [LIBS <lib>...])
# Built with the tree and run by hand (./dev.sh bench); ctest only checks,
# through dev.sh's own test, that they run.
function(orvo_benchmark name)
  if(NOT ORVO_BENCHMARKS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark)
  set_property(GLOBAL APPEND PROPERTY ORVO_BENCHMARKS ${name})
endfunction()

# orvo_schema_suites(<prefix>)
# One test executable per *_test.cc of the calling folder, each linked to
# every schema file; named <prefix>_<file stem>.
function(orvo_schema_suites prefix)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  foreach(src IN LISTS tests)
    get_filename_component(name ${src} NAME_WE)
    orvo_test(${prefix}_${name} SOURCES ${src} LIBS orvo_proto_all)
  endforeach()
endfunction()
