# Fails when a name of the agent port protocol is spelled out as a string
# literal: every one is taken from the constants velmora_ai_protocol.h derives
# from the protocol table, so that both ends of the port agree by
# construction.
#
#   cmake -DTABLE=<velmora_ai_protocol.def> -DROOTS="<dir>;<dir>..." -P this
#
# Names are the texts of the table's name, key, request and event rows. Not
# searched: values of two
# characters or fewer (the numeric event codes) and the keys that are plain
# words, which the code also uses for other things (a JSON member "error", a
# grammar search named "grammar", a private-data key "key" in a test).
# Comments are not searched.
cmake_policy(SET CMP0057 NEW)
if(NOT EXISTS "${TABLE}")
  message(FATAL_ERROR "no protocol table at ${TABLE}")
endif()
set(row "^PROTOCOL_(NAME|KEY|REQUEST|EVENT)\\([a-z]+, [A-Za-z0-9]+, \"([^\"]+)\"")
file(STRINGS "${TABLE}" defs REGEX "${row}")
set(plain_words channel data error event grammar key language message mode path result
    silence utt volume)
set(names)
foreach(def IN LISTS defs)
  string(REGEX REPLACE "${row}.*" "\\2" value "${def}")
  string(LENGTH "${value}" length)
  if(length GREATER 2 AND NOT value IN_LIST plain_words)
    list(APPEND names "${value}")
  endif()
endforeach()
list(REMOVE_DUPLICATES names)
if(NOT names)
  message(FATAL_ERROR "read no names from ${TABLE}")
endif()

set(strays)
foreach(root IN LISTS ROOTS)
  file(GLOB_RECURSE sources "${root}/*.cc" "${root}/*.h")
  foreach(source IN LISTS sources)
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
  message(FATAL_ERROR "protocol names spelled out instead of taken from velmora_ai_protocol.h:\n  ${report}")
endif()
message(STATUS "no protocol name is spelled out under ${ROOTS}")
