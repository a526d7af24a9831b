# How the test sources compile. About half of the build's compile time goes to the self-test
# fixtures, which the sanitizer builds also instrument and optimise like the code they test.
#
# velmo_tune_test_sources()
#     Called once at the end of the top-level CMakeLists.txt, when every target exists. A test
#     source is a C++ source below a folder named "tests"; every one gets VELMO_TEST_COMPILE_OPTIONS
#     after the build's own flags. The sanitizer builds give -O0: their fixtures then compile in
#     about half the time, while the code under test keeps the build's optimisation, and every
#     source keeps every check.
set(VELMO_TEST_COMPILE_OPTIONS "" CACHE STRING
  "Compile options (a list) for the test sources only, after the build's own flags")

function(_velmo_tune_target target)
  get_target_property(type ${target} TYPE)
  if(NOT type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
    return()
  endif()
  velmo_absolute_sources(sources ${target})
  set(test_sources "")
  foreach(source IN LISTS sources)
    if(NOT source MATCHES "\\.(cpp|cc|cxx)$")
      continue()
    endif()
    file(RELATIVE_PATH relative "${PROJECT_SOURCE_DIR}" "${source}")
    if(relative MATCHES "(^|/)tests/" AND NOT relative MATCHES "^\\.\\./")
      list(APPEND test_sources "${source}")
    endif()
  endforeach()
  if(test_sources)
    set_property(SOURCE ${test_sources} TARGET_DIRECTORY ${target}
      APPEND PROPERTY COMPILE_OPTIONS ${VELMO_TEST_COMPILE_OPTIONS})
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
  if(VELMO_TEST_COMPILE_OPTIONS)
    _velmo_tune_folder("${PROJECT_SOURCE_DIR}")
  endif()
endfunction()
