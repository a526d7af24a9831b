# Helpers shared by every folder: one way to declare a library with its
# self-tests, and one way to run a library's self-tests under CTest.
include(GenerateExportHeader)

# velmo_add_library(<target>
#     [EXPORT_BASE <NAME>]          export macro is <NAME>_EXPORT (default: target upper-cased)
#     SOURCES <files...>
#     [TEST_SOURCES <files...>]     compiled in only when VELMO_UNIT_TESTS is on
#     [INCLUDE_DIRS <dirs...>]      public include folders (default: src)
#     [PUBLIC_LIBS <libs...>] [PRIVATE_LIBS <libs...>]
#     [ALLOW_UNDEFINED])            leave symbols for the loading program to resolve
#
# Builds lib<target>.so with hidden visibility. The export header is generated
# as <target>_export.h (the '-' of a target name becomes '_'); include it as
# "<target>_export.h". With tests on, the library also links CppUnit and the
# self-test support, and VELMO_UNIT_TESTS is defined for its sources.
function(velmo_add_library target)
  cmake_parse_arguments(ARG "ALLOW_UNDEFINED" "EXPORT_BASE" "SOURCES;TEST_SOURCES;INCLUDE_DIRS;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  string(REPLACE "-" "_" file_base "${target}")
  if(NOT ARG_EXPORT_BASE)
    string(TOUPPER "${file_base}" ARG_EXPORT_BASE)
  endif()
  if(NOT ARG_INCLUDE_DIRS)
    set(ARG_INCLUDE_DIRS src)
  endif()

  add_library(${target} SHARED ${ARG_SOURCES})
  set(export_dir "${CMAKE_CURRENT_BINARY_DIR}/export")
  generate_export_header(${target}
    BASE_NAME ${ARG_EXPORT_BASE}
    EXPORT_FILE_NAME "${export_dir}/${file_base}_export.h")
  foreach(dir IN LISTS ARG_INCLUDE_DIRS)
    target_include_directories(${target} PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}/${dir}")
  endforeach()
  target_include_directories(${target} PUBLIC "${export_dir}")
  target_link_libraries(${target} PUBLIC ${ARG_PUBLIC_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
  # Each library's own symbols bind inside it, so two copies of a static
  # helper in one process never interpose.
  target_link_options(${target} PRIVATE "LINKER:-Bsymbolic-functions")
  if(NOT ARG_ALLOW_UNDEFINED)
    target_link_options(${target} PRIVATE "LINKER:--no-undefined")
  endif()

  if(VELMO_UNIT_TESTS AND ARG_TEST_SOURCES)
    target_sources(${target} PRIVATE ${ARG_TEST_SOURCES})
    target_compile_definitions(${target} PRIVATE VELMO_UNIT_TESTS)
    target_link_libraries(${target} PRIVATE velmo_selftest_support PkgConfig::CPPUNIT)
  endif()
endfunction()

# velmo_add_selftest(<name> <library-target> [SUITE <suite>] [TIMEOUT <s>]
#                    [ENVIRONMENT <VAR=value...>] [RUN_SERIAL])
#
# One CTest entry that runs the self-test runner over the library, in a
# working folder of its own (log4cxx reads configuration files from there).
function(velmo_add_selftest name library)
  cmake_parse_arguments(ARG "RUN_SERIAL" "SUITE;TIMEOUT" "ENVIRONMENT" ${ARGN})
  if(NOT VELMO_UNIT_TESTS)
    return()
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set(workdir "${CMAKE_BINARY_DIR}/testwork/${name}")
  file(MAKE_DIRECTORY "${workdir}")
  add_test(NAME ${name}
    COMMAND velmo_selftest $<TARGET_FILE:${library}> ${ARG_SUITE}
    WORKING_DIRECTORY "${workdir}")
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT})
  if(ARG_ENVIRONMENT)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${ARG_ENVIRONMENT}")
  endif()
  if(ARG_RUN_SERIAL)
    set_tests_properties(${name} PROPERTIES RUN_SERIAL ON)
  endif()
endfunction()
