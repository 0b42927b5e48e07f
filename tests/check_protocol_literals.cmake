# Fails when a name of the agent port protocol is spelled out as a string
# literal outside the protocol header: every one is taken from
# velmora_ai_protocol.h, so that both ends of the port agree by construction.
#
#   cmake -DHEADER=<velmora_ai_protocol.h> -DROOTS="<dir>;<dir>..." -P this
#
# Names are the string constants of the header. Not searched: values of two
# characters or fewer (the numeric event codes) and the keys that are plain
# words, which the code also uses for other things (a JSON member "error", a
# grammar search named "grammar", a private-data key "key" in a test).
# Comments are not searched.
cmake_policy(SET CMP0057 NEW)
if(NOT EXISTS "${HEADER}")
  message(FATAL_ERROR "no protocol header at ${HEADER}")
endif()
file(STRINGS "${HEADER}" defs REGEX "constexpr char k[A-Za-z0-9_]+\\[\\] = \"[^\"]+\"")
set(plain_words channel data error event grammar key language message mode path result
    silence utt volume)
set(names)
foreach(def IN LISTS defs)
  string(REGEX REPLACE ".*= \"([^\"]+)\".*" "\\1" value "${def}")
  string(LENGTH "${value}" length)
  if(length GREATER 2 AND NOT value IN_LIST plain_words)
    list(APPEND names "${value}")
  endif()
endforeach()
list(REMOVE_DUPLICATES names)
if(NOT names)
  message(FATAL_ERROR "read no names from ${HEADER}")
endif()

get_filename_component(header_path "${HEADER}" REALPATH)
set(strays)
foreach(root IN LISTS ROOTS)
  file(GLOB_RECURSE sources "${root}/*.cc" "${root}/*.h")
  foreach(source IN LISTS sources)
    get_filename_component(source_path "${source}" REALPATH)
    if(source_path STREQUAL header_path)
      continue()
    endif()
    file(READ "${source}" text)
    string(REGEX REPLACE "//[^\n]*" "" text "${text}")
    foreach(name IN LISTS names)
      string(FIND "${text}" "\"${name}\"" at)
      if(NOT at EQUAL -1)
        list(APPEND strays "${source}: \"${name}\"")
      endif()
    endforeach()
  endforeach()
endforeach()
if(strays)
  string(REPLACE ";" "\n  " report "${strays}")
  message(FATAL_ERROR "protocol names spelled out instead of taken from ${HEADER}:\n  ${report}")
endif()
message(STATUS "no protocol name is spelled out under ${ROOTS}")
