# Helpers shared by every folder: one way to declare a library with its
# self-tests, and one way to run a library's self-tests under CTest.
include(GenerateExportHeader)

# velmo_export_symbols(<target>
#     [CLASSES <patterns...>]       classes whose members, typeinfo and vtable are exported
#     [SYMBOLS <patterns...>]       functions and objects: C names, or C++ names as demangled
#     [TEST_SYMBOLS <patterns...>]) exported only when VELMO_UNIT_TESTS is on
#
# Gives a shared library or plug-in a linker version script that exports exactly
# the names listed, and makes everything else local, whatever the compiler marked
# visible: no std:: template, weak or GNU-unique symbol leaks, so the library
# unloads on dlclose. Patterns are the linker's globs ("*", "?") over demangled
# names, e.g. "net::URI::*", "Pathwick::IResolver::createInstance*" or
# "registerUnitTests"; a name with "::" or a space is taken as C++. The script
# can only narrow what the export macro marks, never widen it.
function(velmo_export_symbols target)
  cmake_parse_arguments(ARG "" "" "CLASSES;SYMBOLS;TEST_SYMBOLS" ${ARGN})
  set(names ${ARG_SYMBOLS})
  if(VELMO_UNIT_TESTS)
    list(APPEND names ${ARG_TEST_SYMBOLS})
  endif()
  # A class with virtual bases also has thunks that the vtables of derived classes elsewhere name;
  # g++ may emit them where they are used, clang does not.
  foreach(class IN LISTS ARG_CLASSES)
    list(APPEND names "${class}::*" "typeinfo for ${class}" "typeinfo name for ${class}"
                      "vtable for ${class}" "VTT for ${class}" "virtual thunk to ${class}::*"
                      "non-virtual thunk to ${class}::*")
  endforeach()
  set(c_names "")
  set(cxx_names "")
  foreach(name IN LISTS names)
    if(name MATCHES "::| ")
      string(REPLACE " " "?" name "${name}")
      string(APPEND cxx_names "      ${name};\n")
    else()
      string(APPEND c_names "    ${name};\n")
    endif()
  endforeach()
  if(cxx_names)
    set(cxx_names "    extern \"C++\" {\n${cxx_names}    };\n")
  endif()
  # ld refuses an empty global list, so a library that exports nothing gets none.
  set(global "")
  if(c_names OR cxx_names)
    set(global "  global:\n${c_names}${cxx_names}")
  endif()
  set(script "${CMAKE_CURRENT_BINARY_DIR}/${target}.version")
  file(CONFIGURE OUTPUT "${script}" @ONLY CONTENT
"/* Written by the build (velmo_export_symbols): what ${target} exports. */
{
@global@  local:
    *;
};
")
  target_link_options(${target} PRIVATE "LINKER:--version-script=${script}")
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "${script}")
endfunction()

# velmo_lean_start(<target>)
#
# What a program's start costs the dynamic loader: no library is loaded that the target does not
# use (--as-needed), and its relative relocations are packed into a compact table that the loader
# walks far faster than one entry per address (DT_RELR; glibc 2.36, binutils 2.38).
function(velmo_lean_start target)
  target_link_options(${target} PRIVATE "LINKER:--as-needed" "LINKER:-z,pack-relative-relocs")
endfunction()

# velmo_add_library(<target>
#     [EXPORT_BASE <NAME>]          export macro is <NAME>_EXPORT (default: target upper-cased)
#     SOURCES <files...>
#     [LIBRARY_SOURCES <files...>]  compiled into the shared library only, never into a white-box
#                                   user (a load hook that registers the library's self-tests)
#     [TEST_SOURCES <files...>]     compiled in only when VELMO_UNIT_TESTS is on
#     [EXPORT_CLASSES <patterns...>] [EXPORT_SYMBOLS <patterns...>] [TEST_EXPORT_SYMBOLS <patterns...>]
#                                   the export list, as velmo_export_symbols takes it; required
#                                   unless NO_EXPORTS says the library exports nothing of its own
#     [PUBLIC_LIBS <libs...>] [PRIVATE_LIBS <libs...>]
#     [ALLOW_UNDEFINED]             leave symbols for the loading program to resolve
#     [NO_EXPORTS])                 a library that exports nothing yet
#
# Builds lib<target>.so with hidden visibility and a version script that exports
# only the listed names (registerUnitTests is added when the self-tests are
# compiled in). The export header is generated as <target>_export.h (the '-' of
# a target name becomes '_'); include it as "<target>_export.h". With tests on,
# the library also links CppUnit and the self-test support, and
# VELMO_UNIT_TESTS is defined for its sources.
#
# The library's face is its folder include/: what other libraries and programs may include, the
# target's public include folder. src/ holds the rest and is a private include folder, so an include
# of another library's internal header does not compile. SOURCES are compiled once, into the object
# library <target>_internals, whose objects make the shared library. A white-box user (a test
# program, a fuzz target, a benchmark) that must reach what the shared library keeps hidden links
# <target>_internals instead of <target>: it gets the same objects, compiled as the library's, and
# src/ as an include folder, and the build compiles nothing twice.
function(velmo_add_library target)
  cmake_parse_arguments(ARG "ALLOW_UNDEFINED;NO_EXPORTS" "EXPORT_BASE"
    "SOURCES;LIBRARY_SOURCES;TEST_SOURCES;EXPORT_CLASSES;EXPORT_SYMBOLS;TEST_EXPORT_SYMBOLS;PUBLIC_LIBS;PRIVATE_LIBS"
    ${ARGN})
  if(NOT ARG_EXPORT_CLASSES AND NOT ARG_EXPORT_SYMBOLS AND NOT ARG_NO_EXPORTS)
    message(FATAL_ERROR "velmo_add_library(${target}): list what the library exports "
                        "(EXPORT_CLASSES and/or EXPORT_SYMBOLS, or NO_EXPORTS)")
  endif()
  string(REPLACE "-" "_" file_base "${target}")
  if(NOT ARG_EXPORT_BASE)
    string(TOUPPER "${file_base}" ARG_EXPORT_BASE)
  endif()
  set(face "${CMAKE_CURRENT_SOURCE_DIR}/include")
  set(export_dir "${CMAKE_CURRENT_BINARY_DIR}/export")
  set(internals ${target}_internals)

  add_library(${internals} OBJECT ${ARG_SOURCES})
  # As the shared library's own sources: its export macro marks what it exports.
  target_compile_definitions(${internals} PRIVATE ${file_base}_EXPORTS)
  if(EXISTS "${face}")
    target_include_directories(${internals} PUBLIC "${face}")
  endif()
  target_include_directories(${internals} PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}/src" "${export_dir}")
  target_link_libraries(${internals} PUBLIC ${ARG_PUBLIC_LIBS} ${ARG_PRIVATE_LIBS})
  if(VELMO_UNIT_TESTS AND ARG_TEST_SOURCES)
    # The test hooks of the library's sources, seen alike by its fixtures and white-box users.
    target_compile_definitions(${internals} PUBLIC VELMO_UNIT_TESTS)
  endif()

  add_library(${target} SHARED ${ARG_LIBRARY_SOURCES})
  target_link_libraries(${target} PRIVATE ${internals})
  # Every library and the plug-in lie side by side in lib/, in the build tree as in an install, and
  # find one another (the plug-in too, opened by its bare name) through their own folder.
  set_target_properties(${target} PROPERTIES
    LIBRARY_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/lib"
    BUILD_RPATH "$ORIGIN"
    INSTALL_RPATH "$ORIGIN")
  install(TARGETS ${target} LIBRARY DESTINATION lib)
  generate_export_header(${target}
    BASE_NAME ${ARG_EXPORT_BASE}
    EXPORT_FILE_NAME "${export_dir}/${file_base}_export.h")
  if(EXISTS "${face}")
    target_include_directories(${target} PUBLIC "${face}")
  endif()
  target_include_directories(${target} PUBLIC "${export_dir}")
  target_link_libraries(${target} PUBLIC ${ARG_PUBLIC_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
  # Each library's own symbols bind inside it, so two copies of a static
  # helper in one process never interpose.
  target_link_options(${target} PRIVATE "LINKER:-Bsymbolic-functions")
  velmo_lean_start(${target})
  if(NOT ARG_ALLOW_UNDEFINED)
    target_link_options(${target} PRIVATE "LINKER:--no-undefined")
  endif()
  # The export and unload checks of the root CMakeLists.txt take every library from these lists.
  set_property(GLOBAL APPEND PROPERTY VELMO_SHARED_LIBRARIES ${target})
  if(NOT ARG_ALLOW_UNDEFINED)
    set_property(GLOBAL APPEND PROPERTY VELMO_LOADABLE_LIBRARIES ${target})
  endif()
  set(test_symbols ${ARG_TEST_EXPORT_SYMBOLS})
  if(ARG_TEST_SOURCES)
    list(APPEND test_symbols registerUnitTests)
  endif()
  velmo_export_symbols(${target} CLASSES ${ARG_EXPORT_CLASSES} SYMBOLS ${ARG_EXPORT_SYMBOLS}
                       TEST_SYMBOLS ${test_symbols})

  if(VELMO_UNIT_TESTS AND ARG_TEST_SOURCES)
    target_sources(${target} PRIVATE ${ARG_TEST_SOURCES})
    target_link_libraries(${target} PRIVATE velmo_selftest_support PkgConfig::CPPUNIT)
  endif()
endfunction()

# velmo_add_program(<target> SOURCES <files...> [LIBS <libs...>])
#
# A program of the kit: built into bin/ beside lib/, in the build tree as in an install, and
# finding its libraries through a run path relative to itself, so it runs without any environment
# wherever the tree is copied or installed.
function(velmo_add_program target)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${ARG_LIBS})
  set_target_properties(${target} PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bin"
    BUILD_WITH_INSTALL_RPATH ON
    INSTALL_RPATH "$ORIGIN/../lib")
  velmo_lean_start(${target})
  install(TARGETS ${target} RUNTIME DESTINATION bin)
endfunction()

# velmo_add_selftest(<name> <library-target> [SUITE <suite>] [TIMEOUT <s>]
#                    [ENVIRONMENT <VAR=value...>])
#
# One CTest entry that runs the self-test runner over the library, in a
# working folder of its own (log4cxx reads configuration files from there).
function(velmo_add_selftest name library)
  cmake_parse_arguments(ARG "" "SUITE;TIMEOUT" "ENVIRONMENT" ${ARGN})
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
endfunction()

# velmo_absolute_sources(<var> <target>)
#
# Sets <var> to the target's sources, each as an absolute path (relative ones are taken from the
# target's source folder), for code that looks at or compiles them outside that folder.
function(velmo_absolute_sources var target)
  get_target_property(source_dir ${target} SOURCE_DIR)
  get_target_property(sources ${target} SOURCES)
  list(TRANSFORM sources REPLACE "^([^/].*)$" "${source_dir}/\\1")
  set(${var} ${sources} PARENT_SCOPE)
endfunction()
