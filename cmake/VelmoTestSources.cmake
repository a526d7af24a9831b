# How the test sources compile. About half of the build's compile time goes to the self-test
# fixtures, which the sanitizer builds also instrument and optimise like the code they test.
#
# velmo_tune_test_sources()
#     Called once at the end of the top-level CMakeLists.txt, when every target exists. A test
#     source is a C++ source below a folder named "tests"; every one gets VELMO_TEST_COMPILE_OPTIONS
#     after the build's own flags. The sanitizer builds give -O0: their fixtures then compile in
#     about half the time, while the code under test keeps the build's optimisation, and every
#     source keeps every check.
#     With VELMO_UNITY_TESTS on, the test sources of each target compile in batches of
#     VELMO_UNITY_TEST_BATCH, one translation unit per batch: the headers every fixture includes
#     (CppUnit, the standard library, log4cxx) are then parsed and their inline code generated once
#     per batch instead of once per file. The code under test always compiles file by file.
set(VELMO_TEST_COMPILE_OPTIONS "" CACHE STRING
  "Compile options (a list) for the test sources only, after the build's own flags")
option(VELMO_UNITY_TESTS "Compile the test sources of each target in batches" OFF)
set(VELMO_UNITY_TEST_BATCH 16 CACHE STRING "Test sources per batch with VELMO_UNITY_TESTS")

function(_velmo_tune_target target)
  get_target_property(type ${target} TYPE)
  if(NOT type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
    return()
  endif()
  velmo_absolute_sources(sources ${target})
  set(test_sources "")
  set(other_sources "")
  foreach(source IN LISTS sources)
    if(NOT source MATCHES "\\.(cpp|cc|cxx)$")
      continue()
    endif()
    file(RELATIVE_PATH relative "${PROJECT_SOURCE_DIR}" "${source}")
    # Sources the build writes (generated interfaces) are no fixtures, wherever the build folder is.
    string(FIND "${source}" "${CMAKE_BINARY_DIR}/" in_build)
    if(relative MATCHES "(^|/)tests/" AND NOT relative MATCHES "^\\.\\./" AND NOT in_build EQUAL 0)
      list(APPEND test_sources "${source}")
    else()
      list(APPEND other_sources "${source}")
    endif()
  endforeach()
  set(batched "")
  if(VELMO_UNITY_TESTS)
    foreach(source IN LISTS test_sources)
      # Fixtures that include the WebSocket library compile on their own: its headers do not
      # stand beside the using-directives of other fixtures.
      file(STRINGS "${source}" websocket_includes REGEX "#include <(websocketpp|boost/asio)")
      set(own "")
      foreach(property COMPILE_DEFINITIONS COMPILE_OPTIONS COMPILE_FLAGS INCLUDE_DIRECTORIES)
        get_source_file_property(value "${source}" TARGET_DIRECTORY ${target} ${property})
        if(value)
          set(own TRUE)
        endif()
      endforeach()
      if(NOT own AND NOT websocket_includes)
        list(APPEND batched "${source}")
      endif()
    endforeach()
  endif()
  list(LENGTH batched batched_count)
  if(batched_count LESS 2)
    set(batched "")
  endif()
  set(alone ${test_sources})
  if(batched)
    list(REMOVE_ITEM alone ${batched})
  endif()
  if(alone AND VELMO_TEST_COMPILE_OPTIONS)
    set_property(SOURCE ${alone} TARGET_DIRECTORY ${target}
      APPEND PROPERTY COMPILE_OPTIONS ${VELMO_TEST_COMPILE_OPTIONS})
  endif()
  if(batched)
    set(skipped ${other_sources} ${alone})
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON
      UNITY_BUILD_BATCH_SIZE ${VELMO_UNITY_TEST_BATCH})
    if(skipped)
      set_property(SOURCE ${skipped} TARGET_DIRECTORY ${target} PROPERTY SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
    # The batches are the files CMake writes into the target's Unity folder, one per
    # VELMO_UNITY_TEST_BATCH sources; a property set on a path before it exists reaches them. g++
    # takes every fixture a batch includes for a header and would warn of each lambda that captures
    # a type of the fixture's anonymous namespace.
    get_target_property(binary_dir ${target} BINARY_DIR)
    math(EXPR last "(${batched_count} - 1) / ${VELMO_UNITY_TEST_BATCH}")
    foreach(index RANGE ${last})
      set_property(SOURCE "${binary_dir}/CMakeFiles/${target}.dir/Unity/unity_${index}_cxx.cxx"
        TARGET_DIRECTORY ${target} APPEND PROPERTY COMPILE_OPTIONS ${VELMO_TEST_COMPILE_OPTIONS} -Wno-subobject-linkage)
    endforeach()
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

function(velmo_tune_test_sources)
  if(VELMO_TEST_COMPILE_OPTIONS OR VELMO_UNITY_TESTS)
    _velmo_tune_folder("${PROJECT_SOURCE_DIR}")
  endif()
endfunction()
