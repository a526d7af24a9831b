# Initial cache (cmake -C) of the thread-safety check that scripts/sanitize.sh runs: clang parses and
# analyses every C++ source of the libraries and programs with -Wthread-safety, a finding an error,
# and stops there; nothing is generated or linked, so the "objects" and "binaries" are empty files
# that only let the build go on to the next target.
set(CMAKE_C_COMPILER clang CACHE STRING "")
set(CMAKE_CXX_COMPILER clang++ CACHE STRING "")
# Debug: the analysis sees the code that asserts compile in.
set(CMAKE_BUILD_TYPE Debug CACHE STRING "")
set(CMAKE_CXX_FLAGS "-Wthread-safety -Werror=thread-safety" CACHE STRING "")
set(VELMO_UNIT_TESTS OFF CACHE BOOL "")
set(VELMO_BENCHMARKS OFF CACHE BOOL "")
# In batches, as CI builds them: most of a file's parse is the headers a batch parses once.
set(VELMO_UNITY_SOURCES ON CACHE BOOL "")
set(CMAKE_CXX_COMPILE_OBJECT
    "<CMAKE_CXX_COMPILER> <DEFINES> <INCLUDES> <FLAGS> -fsyntax-only <SOURCE> && touch <OBJECT>" CACHE STRING "")
set(CMAKE_C_COMPILE_OBJECT
    "<CMAKE_C_COMPILER> <DEFINES> <INCLUDES> <FLAGS> -fsyntax-only <SOURCE> && touch <OBJECT>" CACHE STRING "")
foreach(rule CMAKE_CXX_CREATE_SHARED_LIBRARY CMAKE_CXX_CREATE_SHARED_MODULE CMAKE_CXX_CREATE_STATIC_LIBRARY
             CMAKE_CXX_LINK_EXECUTABLE CMAKE_C_CREATE_SHARED_LIBRARY CMAKE_C_CREATE_SHARED_MODULE
             CMAKE_C_CREATE_STATIC_LIBRARY CMAKE_C_LINK_EXECUTABLE)
  set(${rule} "touch <TARGET>" CACHE STRING "")
endforeach()
