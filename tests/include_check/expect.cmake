# cmake -DCHECKER=<check_includes.cmake> -DROOT=<fixture tree> -P expect.cmake
# Runs the include check on the fixture tree: a tree whose expected.txt is empty must
# pass; otherwise the check must fail and report each line of expected.txt, and no
# other breach.
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND ${CMAKE_COMMAND} -DROOT=${ROOT} -P ${CHECKER} RESULT_VARIABLE status
                ERROR_VARIABLE report)
file(STRINGS "${ROOT}/expected.txt" expected)
if(NOT expected)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "The check refused a tree that keeps to the graph:\n${report}")
  endif()
  return()
endif()
if(status EQUAL 0)
  message(FATAL_ERROR "The check passed a tree that breaks the graph")
endif()
string(REGEX MATCHALL "\n    [^\n]+" reported "${report}")
list(TRANSFORM reported STRIP)
if(NOT reported STREQUAL expected)
  list(JOIN expected "\n" want)
  message(FATAL_ERROR "The check reported\n${report}\ninstead of\n${want}")
endif()
