# Fails unless the defined dynamic symbols of LIB are exactly the names of
# the public headers direct.h, divine.h and fusiondale.h.
set(expected ComaNotificationSize DiVineCreate DiVineInit DirectFBError DirectFBErrorString
  DirectResultString FusionDaleCreate FusionDaleInit direct_config direct_messages_derror
  direct_messages_error)
execute_process(COMMAND ${NM} -D --defined-only ${LIB}
  OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIB}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${out}")
set(names "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^[0-9a-fA-F]* *[A-Za-z] +" "" name "${line}")
  list(APPEND names "${name}")
endforeach()
list(SORT names)
list(SORT expected)
if(NOT names STREQUAL expected)
  message(FATAL_ERROR "libtvlink exports: ${names}")
endif()
