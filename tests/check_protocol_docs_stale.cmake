# Shows that the check of docs/agents.md's protocol tables finds a table that
# is not the protocol table's: a copy with one request's effect changed must
# fail, naming the table and the command that rewrites it.
#
#   cmake -DTOOL=<velmora-protocol-docs> -DDOCS=<docs/agents.md> -DWORK=<dir> -P this
file(READ "${DOCS}" text)
string(REPLACE "| kept for the client |" "| kept for the client, or not |" stale "${text}")
if(stale STREQUAL text)
  message(FATAL_ERROR "the row to change is not in ${DOCS}")
endif()
file(MAKE_DIRECTORY "${WORK}")
file(WRITE "${WORK}/agents.md" "${stale}")
execute_process(COMMAND "${TOOL}" --check "${WORK}/agents.md" RESULT_VARIABLE rc ERROR_VARIABLE err)
if(rc EQUAL 0)
  message(FATAL_ERROR "a changed table passed the check")
endif()
if(NOT err MATCHES "the table \"asr requests\" is not the protocol table's" OR NOT err MATCHES "regenerate with: .*--write")
  message(FATAL_ERROR "the check did not say which table or how to regenerate it:\n${err}")
endif()
execute_process(COMMAND "${TOOL}" --write "${WORK}/agents.md" RESULT_VARIABLE rc)
file(READ "${WORK}/agents.md" rewritten)
if(NOT rc EQUAL 0 OR NOT rewritten STREQUAL text)
  message(FATAL_ERROR "--write did not give back the table's docs")
endif()
message(STATUS "the stale table was found and rewritten")
