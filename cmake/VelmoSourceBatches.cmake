# How the sources compile in a build that makes everything once (CI and the sanitizer builds).
# About half of the build's compile time goes to the self-test fixtures, which the sanitizer builds
# also instrument and optimise like the code they test; most of the rest goes to the inline code of
# the headers every file includes, generated again for each file.
#
# velmo_tune_sources()
#     Called once at the end of the top-level CMakeLists.txt, when every target exists. A test
#     source is a C++ source below a folder named "tests"; every one gets VELMO_TEST_COMPILE_OPTIONS
#     after the build's own flags. The sanitizer builds give -O0: their fixtures then compile in
#     about half the time, while the code under test keeps the build's optimisation, and every
#     source keeps every check.
#     With VELMO_UNITY_TESTS on, the test sources of each target compile in batches of
#     VELMO_UNITY_TEST_BATCH, one translation unit per batch: the headers every fixture includes
#     (CppUnit, the standard library, log4cxx) are then parsed and their inline code generated once
#     per batch instead of once per file. With VELMO_UNITY_SOURCES on, the code of each library
#     compiles likewise in batches of VELMO_UNITY_SOURCE_BATCH: about half the processor time of
#     compiling it file by file. Left out of the batches: sources with compile settings of their
#     own, sources the build writes, files that include the WebSocket library, and programs' code.
#     Off, an edit recompiles only its own file.
set(VELMO_TEST_COMPILE_OPTIONS "" CACHE STRING
  "Compile options (a list) for the test sources only, after the build's own flags")
option(VELMO_UNITY_TESTS "Compile the test sources of each target in batches" OFF)
set(VELMO_UNITY_TEST_BATCH 16 CACHE STRING "Test sources per batch with VELMO_UNITY_TESTS")
option(VELMO_UNITY_SOURCES "Compile the code (not the fixtures) of each library in batches" OFF)
set(VELMO_UNITY_SOURCE_BATCH 8 CACHE STRING "Sources per batch with VELMO_UNITY_SOURCES")

# Puts each source of a list into groups of at most `size`, named <prefix>_0, <prefix>_1, …, and
# appends the groups' files to the list named by `out_files`.
function(_velmo_group_sources target prefix size out_files)
  set(files ${${out_files}})
  get_target_property(binary_dir ${target} BINARY_DIR)
  set(index 0)
  set(count 0)
  foreach(source IN LISTS ARGN)
    set_property(SOURCE "${source}" TARGET_DIRECTORY ${target} PROPERTY UNITY_GROUP "${prefix}_${index}")
    math(EXPR count "${count} + 1")
    if(count EQUAL 1)
      list(APPEND files "${binary_dir}/CMakeFiles/${target}.dir/Unity/unity_${prefix}_${index}_cxx.cxx")
    endif()
    if(count EQUAL size)
      math(EXPR index "${index} + 1")
      set(count 0)
    endif()
  endforeach()
  set(${out_files} ${files} PARENT_SCOPE)
endfunction()

function(_velmo_tune_target target)
  get_target_property(type ${target} TYPE)
  if(NOT type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
    return()
  endif()
  velmo_absolute_sources(sources ${target})
  set(test_sources "")
  set(batched_tests "")
  set(batched_code "")
  foreach(source IN LISTS sources)
    if(NOT source MATCHES "\\.(cpp|cc|cxx)$")
      continue()
    endif()
    file(RELATIVE_PATH relative "${PROJECT_SOURCE_DIR}" "${source}")
    # Sources the build writes (generated interfaces) are no fixtures, wherever the build folder is.
    string(FIND "${source}" "${CMAKE_BINARY_DIR}/" in_build)
    set(is_test FALSE)
    if(relative MATCHES "(^|/)tests/" AND NOT relative MATCHES "^\\.\\./" AND NOT in_build EQUAL 0)
      set(is_test TRUE)
      list(APPEND test_sources "${source}")
    endif()
    set(own FALSE)
    foreach(property COMPILE_DEFINITIONS COMPILE_OPTIONS COMPILE_FLAGS INCLUDE_DIRECTORIES)
      get_source_file_property(value "${source}" TARGET_DIRECTORY ${target} ${property})
      if(value)
        set(own TRUE)
      endif()
    endforeach()
    if(own OR in_build EQUAL 0)
      continue()
    endif()
    # Files that include the WebSocket library compile on their own: its headers do not stand
    # beside the using-directives of other files.
    file(STRINGS "${source}" websocket_includes REGEX "#include <(websocketpp|boost/asio)")
    if(websocket_includes)
      continue()
    endif()
    if(is_test)
      if(VELMO_UNITY_TESTS)
        list(APPEND batched_tests "${source}")
      endif()
    elseif(VELMO_UNITY_SOURCES AND NOT type STREQUAL "EXECUTABLE")
      list(APPEND batched_code "${source}")
    endif()
  endforeach()
  foreach(list batched_tests batched_code)
    list(LENGTH ${list} length)
    if(length LESS 2)
      set(${list} "")
    endif()
  endforeach()
  set(alone ${test_sources})
  if(batched_tests)
    list(REMOVE_ITEM alone ${batched_tests})
  endif()
  if(alone AND VELMO_TEST_COMPILE_OPTIONS)
    set_property(SOURCE ${alone} TARGET_DIRECTORY ${target}
      APPEND PROPERTY COMPILE_OPTIONS ${VELMO_TEST_COMPILE_OPTIONS})
  endif()
  if(NOT batched_tests AND NOT batched_code)
    return()
  endif()
  # Each group is one file CMake writes into the target's Unity folder; a source in no group
  # compiles on its own. A property set on a group's path before the file exists reaches it.
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  set(batches "")
  _velmo_group_sources(${target} tests ${VELMO_UNITY_TEST_BATCH} batches ${batched_tests})
  foreach(batch IN LISTS batches)
    set_property(SOURCE "${batch}" TARGET_DIRECTORY ${target} APPEND PROPERTY COMPILE_OPTIONS ${VELMO_TEST_COMPILE_OPTIONS})
  endforeach()
  _velmo_group_sources(${target} code ${VELMO_UNITY_SOURCE_BATCH} batches ${batched_code})
  # g++ takes every file a batch includes for a header and would warn of each lambda that captures
  # a type of the file's anonymous namespace.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    foreach(batch IN LISTS batches)
      set_property(SOURCE "${batch}" TARGET_DIRECTORY ${target} APPEND PROPERTY COMPILE_OPTIONS -Wno-subobject-linkage)
    endforeach()
  endif()
  if(batched_code)
    # Every file of the code names its own logger `logger` (Common/Logging.h), and some its logger's
    # name `kLoggerName` or the class it reports for `kClassName`, in its anonymous namespace: in a
    # batch these are renamed after each file (CMake defines VELMO_UNITY_FILE anew before each). The log library's headers come
    # first, so that only the project's own files see the new names.
    set_target_properties(${target} PROPERTIES UNITY_BUILD_UNIQUE_ID VELMO_UNITY_FILE
      UNITY_BUILD_CODE_BEFORE_INCLUDE "#ifndef VELMO_UNITY_NAME
#include <log4cxx/logger.h>
#define VELMO_UNITY_JOIN2(a, b) a##_##b
#define VELMO_UNITY_JOIN(a, b) VELMO_UNITY_JOIN2(a, b)
#define VELMO_UNITY_NAME(name) VELMO_UNITY_JOIN(name, VELMO_UNITY_FILE)
#define logger VELMO_UNITY_NAME(logger)
#define kLoggerName VELMO_UNITY_NAME(kLoggerName)
#define kClassName VELMO_UNITY_NAME(kClassName)
#endif")
  endif()
endfunction()

function(_velmo_tune_folder folder)
  get_property(targets DIRECTORY "${folder}" PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    _velmo_tune_target(${target})
  endforeach()
  get_property(subfolders DIRECTORY "${folder}" PROPERTY SUBDIRECTORIES)
  foreach(subfolder IN LISTS subfolders)
    _velmo_tune_folder("${subfolder}")
  endforeach()
endfunction()

function(velmo_tune_sources)
  if(VELMO_TEST_COMPILE_OPTIONS OR VELMO_UNITY_TESTS OR VELMO_UNITY_SOURCES)
    _velmo_tune_folder("${PROJECT_SOURCE_DIR}")
  endif()
endfunction()
