# Build records: every library and program carries its own ProductVersion::Info, compiled from the
# shared sources in platform/build-record/ProductVersion with values of its own. They sit outside
# every library's tree, so a deliverable that carries a record sees no other library's sources.
#
# velmo_add_build_record(<target>
#     VERSION <major>.<minor>.<release>.<patch>
#     [ARCHITECTURE <text>]     default: "x64" on x86-64, else derived from the processor name
#     [CONFIGURATION <text>]    default: "debug" for a Debug build, "release" for any other
#     [PLATFORM <code>])        default: 0 on Windows, 1 on Linux, 2 elsewhere
#
# Compiles ProductVersion/Info.cpp and ProductVersion/Description.cpp into <target> (hidden, like
# everything a library does not export) and lets its sources include "ProductVersion/Info.h" and
# "ProductVersion/Description.h". The values are written into the build tree, never into src/:
#   - the target's own ones into <binary dir>/<target>_buildrecord/ProductVersionRecord.h when
#     CMake configures (rewritten only when they change);
#   - the build's ones into <build>/buildrecord/ProductVersionRevision.h, shared by all records:
#     "g" and seven hex digits of the source revision (git HEAD of the source tree; the environment
#     variable VELMO_SOURCE_REVISION, a hex revision, stands in for a tree that is not a checkout;
#     "g0000000" when neither tells), the build host, and the build time in UTC (honouring
#     SOURCE_DATE_EPOCH). A small step checks the revision on every build but rewrites the file
#     only when the revision or host changed, so the build time is the time this build tree first
#     built that revision, and a build without a new revision recompiles nothing.

set(_VELMO_BUILD_RECORD_MODULE "${CMAKE_CURRENT_LIST_FILE}")
get_filename_component(_VELMO_BUILD_RECORD_ROOT "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
set(_VELMO_BUILD_RECORD_SOURCES "${_VELMO_BUILD_RECORD_ROOT}/platform/build-record")

# Script mode, run by the velmo_build_revision step: writes VELMO_REVISION_HEADER for the tree in
# VELMO_SOURCE_DIR when its revision or host differs from what the file holds.
function(_velmo_write_revision_header)
  set(revision "")
  if(DEFINED ENV{VELMO_SOURCE_REVISION})
    set(revision "$ENV{VELMO_SOURCE_REVISION}")
  elseif(GIT_EXECUTABLE)
    # Only a checkout of the source tree itself counts, not one that merely contains it.
    execute_process(COMMAND "${GIT_EXECUTABLE}" rev-parse --show-toplevel HEAD
      WORKING_DIRECTORY "${VELMO_SOURCE_DIR}"
      RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(status EQUAL 0)
      string(REPLACE "\n" ";" lines "${output}")
      list(LENGTH lines count)
      if(count EQUAL 2)
        list(GET lines 0 toplevel)
        list(GET lines 1 head)
        file(REAL_PATH "${toplevel}" toplevel)
        file(REAL_PATH "${VELMO_SOURCE_DIR}" source)
        if(toplevel STREQUAL source)
          set(revision "${head}")
        endif()
      endif()
    endif()
  endif()
  string(TOLOWER "${revision}" revision)
  if(revision MATCHES "^[0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f]")
    string(SUBSTRING "${revision}" 0 7 revision)
  else()
    set(revision "0000000")
  endif()

  cmake_host_system_information(RESULT host QUERY HOSTNAME)
  string(REPLACE "\\" "\\\\" host "${host}")
  string(REPLACE "\"" "\\\"" host "${host}")

  set(identity "#define PRODUCT_VERSION_HASH \"g${revision}\"\n#define PRODUCT_VERSION_BUILD_HOST \"${host}\"\n")
  if(EXISTS "${VELMO_REVISION_HEADER}")
    file(READ "${VELMO_REVISION_HEADER}" previous)
    string(FIND "${previous}" "${identity}" found)
    if(NOT found EQUAL -1)
      return()
    endif()
  endif()
  string(TIMESTAMP now "%Y-%m-%d %H:%M:%S" UTC)
  file(WRITE "${VELMO_REVISION_HEADER}"
    "// Written by the build (cmake/VelmoBuildRecord.cmake) when the source revision or host changes.\n"
    "#pragma once\n"
    "${identity}"
    "#define PRODUCT_VERSION_BUILD_DATE \"${now} (UTC)\"\n")
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  _velmo_write_revision_header()
  return()
endif()

# The one step, run on every build, that keeps the shared revision header current.
function(_velmo_add_build_revision_step)
  if(TARGET velmo_build_revision)
    return()
  endif()
  find_package(Git QUIET)
  set(header "${CMAKE_BINARY_DIR}/buildrecord/ProductVersionRevision.h")
  add_custom_target(velmo_build_revision
    COMMAND "${CMAKE_COMMAND}" "-DVELMO_SOURCE_DIR=${_VELMO_BUILD_RECORD_ROOT}" "-DVELMO_REVISION_HEADER=${header}"
            "-DGIT_EXECUTABLE=${GIT_EXECUTABLE}" -P "${_VELMO_BUILD_RECORD_MODULE}"
    BYPRODUCTS "${header}"
    COMMENT "Checking the source revision of the build records"
    VERBATIM)
endfunction()

function(velmo_add_build_record target)
  cmake_parse_arguments(ARG "" "VERSION;ARCHITECTURE;CONFIGURATION;PLATFORM" "" ${ARGN})
  if(NOT ARG_VERSION MATCHES "^([0-9]+)\\.([0-9]+)\\.([0-9]+)\\.([0-9]+)$")
    message(FATAL_ERROR "velmo_add_build_record(${target}): VERSION must be <major>.<minor>.<release>.<patch>")
  endif()
  set(major ${CMAKE_MATCH_1})
  set(minor ${CMAKE_MATCH_2})
  set(release ${CMAKE_MATCH_3})
  set(patch ${CMAKE_MATCH_4})

  if(NOT DEFINED ARG_ARCHITECTURE)
    string(TOLOWER "${CMAKE_SYSTEM_PROCESSOR}" ARG_ARCHITECTURE)
    if(ARG_ARCHITECTURE MATCHES "^(x86_64|amd64|x64)$")
      set(ARG_ARCHITECTURE "x64")
    elseif(ARG_ARCHITECTURE MATCHES "^(aarch64|arm64)$")
      set(ARG_ARCHITECTURE "arm64")
    elseif(ARG_ARCHITECTURE MATCHES "^(i[3-6]86|x86)$")
      set(ARG_ARCHITECTURE "x86")
    endif()
  endif()
  if(NOT DEFINED ARG_CONFIGURATION)
    if(CMAKE_BUILD_TYPE STREQUAL "Debug")
      set(ARG_CONFIGURATION "debug")
    else()
      set(ARG_CONFIGURATION "release")
    endif()
  endif()
  if(NOT DEFINED ARG_PLATFORM)
    if(CMAKE_SYSTEM_NAME STREQUAL "Windows")
      set(ARG_PLATFORM 0)
    elseif(CMAKE_SYSTEM_NAME STREQUAL "Linux")
      set(ARG_PLATFORM 1)
    else()
      set(ARG_PLATFORM 2)
    endif()
  endif()

  set(record_dir "${CMAKE_CURRENT_BINARY_DIR}/${target}_buildrecord")
  file(CONFIGURE OUTPUT "${record_dir}/ProductVersionRecord.h" @ONLY CONTENT
"// Written by the build (cmake/VelmoBuildRecord.cmake): the build record values of ${target}.
#pragma once
#define PRODUCT_VERSION_MAJOR ${major}
#define PRODUCT_VERSION_MINOR ${minor}
#define PRODUCT_VERSION_RELEASE ${release}
#define PRODUCT_VERSION_PATCH ${patch}
#define PRODUCT_VERSION_ARCHITECTURE \"${ARG_ARCHITECTURE}\"
#define PRODUCT_VERSION_BUILD_CONFIG \"${ARG_CONFIGURATION}\"
#define PRODUCT_VERSION_PLATFORM ${ARG_PLATFORM}
")

  _velmo_add_build_revision_step()
  # A library's record goes where its sources are compiled (velmo_add_library), so its white-box
  # users carry the same one.
  set(into ${target})
  set(scope PRIVATE)
  if(TARGET ${target}_internals)
    set(into ${target}_internals)
    set(scope PUBLIC)
  endif()
  target_sources(${into} PRIVATE
    "${_VELMO_BUILD_RECORD_SOURCES}/ProductVersion/Info.cpp"
    "${_VELMO_BUILD_RECORD_SOURCES}/ProductVersion/Description.cpp")
  target_include_directories(${into} ${scope}
    "${_VELMO_BUILD_RECORD_SOURCES}" "${record_dir}" "${CMAKE_BINARY_DIR}/buildrecord")
  add_dependencies(${into} velmo_build_revision)
endfunction()
