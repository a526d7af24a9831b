# Generated code of remote interfaces: tools/zidlgen.py turns each interface file into C++ in the
# build tree when the file or the generator changes; nothing generated is committed.
find_package(Python3 COMPONENTS Interpreter REQUIRED)
set(VELMO_INTERFACE_GENERATOR "${CMAKE_SOURCE_DIR}/tools/zidlgen.py")

# velmo_generate_interfaces(<sources-var> <interface files...>)
# Writes the code of every file into ${CMAKE_CURRENT_BINARY_DIR}/generated/<namespace>/ and sets
# <sources-var> to the generated sources. Targets that compile them add that folder to their
# include path (velmo_interface_include_dir gives it).
function(velmo_generate_interfaces sources_var)
  set(gen_dir "${CMAKE_CURRENT_BINARY_DIR}/generated")
  set(sources)
  foreach(file ${ARGN})
    get_filename_component(path "${file}" ABSOLUTE)
    get_filename_component(base "${file}" NAME_WE)
    file(STRINGS "${path}" namespace_line REGEX "^[ \t]*namespace[ \t]+[A-Za-z_0-9]+[ \t]*;")
    string(REGEX REPLACE "^[ \t]*namespace[ \t]+([A-Za-z_0-9]+).*" "\\1" namespace "${namespace_line}")
    if(NOT namespace)
      message(FATAL_ERROR "${file} declares no namespace")
    endif()
    set(outputs "${gen_dir}/${namespace}/${base}.h")
    set(units)
    foreach(unit Rec Ids Stub Skel)
      list(APPEND outputs "${gen_dir}/${namespace}/${base}${unit}.h")
      list(APPEND units "${gen_dir}/${namespace}/${base}${unit}.cpp")
    endforeach()
    add_custom_command(
      OUTPUT ${outputs} ${units}
      COMMAND Python3::Interpreter "${VELMO_INTERFACE_GENERATOR}" --out "${gen_dir}" "${path}"
      DEPENDS "${path}" "${VELMO_INTERFACE_GENERATOR}"
      COMMENT "Generating the remote interfaces of ${file}"
      VERBATIM)
    list(APPEND sources ${units})
  endforeach()
  set(${sources_var} ${sources} PARENT_SCOPE)
endfunction()

# velmo_generate_recorders(<sources-var> <interface file>)
# Writes the test-only unit <Base>Recorder (a recording servant per interface and callSample) beside
# the file's other units and sets <sources-var> to its source. Its code includes
# "zidltest/Samples.h", which the self-tests provide.
function(velmo_generate_recorders sources_var file)
  set(gen_dir "${CMAKE_CURRENT_BINARY_DIR}/generated")
  get_filename_component(path "${file}" ABSOLUTE)
  get_filename_component(base "${file}" NAME_WE)
  file(STRINGS "${path}" namespace_line REGEX "^[ \t]*namespace[ \t]+[A-Za-z_0-9]+[ \t]*;")
  string(REGEX REPLACE "^[ \t]*namespace[ \t]+([A-Za-z_0-9]+).*" "\\1" namespace "${namespace_line}")
  set(unit "${gen_dir}/${namespace}/${base}Recorder")
  add_custom_command(
    OUTPUT "${unit}.h" "${unit}.cpp"
    COMMAND Python3::Interpreter "${VELMO_INTERFACE_GENERATOR}" --recorders --out "${gen_dir}" "${path}"
    DEPENDS "${path}" "${VELMO_INTERFACE_GENERATOR}"
    COMMENT "Generating the recording servants of ${file}"
    VERBATIM)
  set(${sources_var} "${unit}.cpp" PARENT_SCOPE)
endfunction()
