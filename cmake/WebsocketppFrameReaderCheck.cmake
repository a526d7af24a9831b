# channels/src/websocket/FrameReader.cpp replaces websocketpp's frame reader (hybi13::consume) with
# a copy that reserves only what arrives. The copy follows the library's text step by step, so a
# websocketpp whose reader reads otherwise must be looked at before it is built against.
#   velmo_check_websocketpp_frame_reader(<websocketpp include folder>)
# Fails the configure step when the installed reader is not the text the copy was made from.

# The SHA-256 of hybi13::consume of websocketpp 0.8.2, from its signature line to its closing brace.
set(VELMO_WEBSOCKETPP_CONSUME_SHA256 "166bbc3cad0c79ae31bdcffbb8bf2f24cef462b652e5763edf21340b2c4026aa")

function(velmo_check_websocketpp_frame_reader include_dir)
  set(header "${include_dir}/websocketpp/processors/hybi13.hpp")
  if(NOT EXISTS "${header}")
    message(FATAL_ERROR "websocketpp's frame reader ${header} is missing: cannot check the copy in "
                        "channels/src/websocket/FrameReader.cpp against it")
  endif()
  file(READ "${header}" text)
  set(signature "    size_t consume(uint8_t * buf, size_t len, lib::error_code & ec) {")
  string(FIND "${text}" "${signature}" begin)
  set(digest "")
  if(begin GREATER -1)
    string(SUBSTRING "${text}" ${begin} -1 rest)
    set(ending "\n        return p;\n    }\n")
    string(FIND "${rest}" "${ending}" end)
    if(end GREATER -1)
      string(LENGTH "${ending}" ending_length)
      math(EXPR length "${end} + ${ending_length}")
      string(SUBSTRING "${rest}" 0 ${length} body)
      string(SHA256 digest "${body}")
    endif()
  endif()
  if(NOT digest STREQUAL VELMO_WEBSOCKETPP_CONSUME_SHA256)
    message(FATAL_ERROR
      "websocketpp's frame reader hybi13::consume in ${header} is not the text that "
      "channels/src/websocket/FrameReader.cpp copied (websocketpp 0.8.2; SHA-256 "
      "${VELMO_WEBSOCKETPP_CONSUME_SHA256}, found '${digest}'). Compare the installed consume with the "
      "copy in FrameReader.cpp, carry every change of the library into the copy (keeping its bounded "
      "reservation of a frame's payload), then record the new digest in cmake/WebsocketppFrameReaderCheck.cmake.")
  endif()
endfunction()
