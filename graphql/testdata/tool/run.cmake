# Runs graphql_run on one document of this directory and compares its output with NAME.expected.
set(args --schema ${DIR}/../schema.graphql --root ${DIR}/root.json)
if(EXISTS ${DIR}/variables.json AND NAME STREQUAL "query")
  list(APPEND args --variables ${DIR}/variables.json)
endif()
execute_process(COMMAND ${RUN} ${args} INPUT_FILE ${DIR}/${NAME}.graphql
  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "graphql_run exited with ${rc}: ${err}")
endif()
file(READ ${DIR}/${NAME}.expected expected)
if(NOT out STREQUAL expected)
  message(FATAL_ERROR "graphql_run answered\n${out}\nexpected\n${expected}")
endif()
