# What the test folders use to declare their programs and checks.
#
# kestrel_add_gtest(<target> <source>...
#     [LINK <library>...]         what the program links: GTest::gtest_main when it has
#                                 no main of its own, GTest::gtest when it has
#     [WITH_KVCLIENT]             also links kvclient.o (with the headers of libkestrel);
#                                 the program then links libtvlink for what it leaves undefined
#     [PREFIX <prefix>]           put before every case's name in CTest
#     [AS <name>]                 one CTest test of that name runs the whole program,
#                                 instead of one test for each case
#     [LABELS <label>]            of every test (threads: those that run threads at once,
#                                 `ctest -L threads`)
#     [TIMEOUT <seconds>]         of every test
#     [ENVIRONMENT <VAR=value>]   of every test
#     [ENVIRONMENT_MODIFICATION <VAR=op:value>]  of every test (CTest's form, e.g.
#                                 TSAN_OPTIONS=string_append::<option> adds to the options)
#     [DISCOVERY_TIMEOUT <seconds>]  for listing the cases (default 30); CTest lists them
#                                 when it runs the tests, not the build right after the
#                                 link, when a process that another job of a parallel
#                                 build started may still hold the new program open for
#                                 writing ("Text file busy")
#     [NO_PRETTY_VALUES])         table cases keep their own names in CTest
#
# kestrel_add_export_check(<test name> --file <file> <rule>...)
#     the export checker tests/support/check_exports.py on the files given,
#     with the rules it describes.
#
# kestrel_add_man_check(<test name> <page> [ALSO <option>...] COMMAND <command>...)
#     tests/support/check_man_page.py: the manual page <page> names the
#     options that the usage printed by <command> names (and each ALSO
#     option, which answers the same), and has the sections a page needs.

include(GoogleTest)

function(kestrel_add_gtest target)
  cmake_parse_arguments(PARSE_ARGV 1 T "WITH_KVCLIENT;NO_PRETTY_VALUES" "PREFIX;AS;LABELS;TIMEOUT;ENVIRONMENT;ENVIRONMENT_MODIFICATION;DISCOVERY_TIMEOUT"
                        "LINK")
  set(_sources ${T_UNPARSED_ARGUMENTS})
  if(T_WITH_KVCLIENT)
    set_source_files_properties(${KVCLIENT_OBJECT} PROPERTIES EXTERNAL_OBJECT TRUE GENERATED TRUE)
    list(APPEND _sources ${KVCLIENT_OBJECT})
  endif()
  add_executable(${target} ${_sources})
  target_link_libraries(${target} PRIVATE ${T_LINK})
  if(T_WITH_KVCLIENT)
    add_dependencies(${target} kvclient)
    target_include_directories(${target} PRIVATE $<TARGET_PROPERTY:kestrel,INTERFACE_INCLUDE_DIRECTORIES>)
  endif()

  set(_properties "")
  if(T_LABELS)
    list(APPEND _properties LABELS ${T_LABELS})
  endif()
  if(T_TIMEOUT)
    list(APPEND _properties TIMEOUT ${T_TIMEOUT})
  endif()
  if(T_ENVIRONMENT)
    list(APPEND _properties ENVIRONMENT ${T_ENVIRONMENT})
  endif()
  if(T_ENVIRONMENT_MODIFICATION)
    list(APPEND _properties ENVIRONMENT_MODIFICATION ${T_ENVIRONMENT_MODIFICATION})
  endif()

  if(T_AS)
    add_test(NAME ${T_AS} COMMAND ${target})
    if(_properties)
      set_tests_properties(${T_AS} PROPERTIES ${_properties})
    endif()
    return()
  endif()
  if(NOT T_DISCOVERY_TIMEOUT)
    set(T_DISCOVERY_TIMEOUT 30)
  endif()
  set(_discover ${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT ${T_DISCOVERY_TIMEOUT})
  if(T_PREFIX)
    list(APPEND _discover TEST_PREFIX ${T_PREFIX})
  endif()
  if(T_NO_PRETTY_VALUES)
    list(APPEND _discover NO_PRETTY_VALUES)
  endif()
  if(_properties)
    list(APPEND _discover PROPERTIES ${_properties})
  endif()
  gtest_discover_tests(${_discover})
endfunction()

function(kestrel_add_export_check name)
  add_test(NAME ${name}
    COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tests/support/check_exports.py ${CMAKE_NM} ${ARGN})
endfunction()

function(kestrel_add_man_check name page)
  cmake_parse_arguments(PARSE_ARGV 2 M "" "" "ALSO;COMMAND")
  set(_also "")
  foreach(_option IN LISTS M_ALSO)
    list(APPEND _also --also ${_option})
  endforeach()
  add_test(NAME ${name}
    COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tests/support/check_man_page.py ${page} ${_also} -- ${M_COMMAND})
endfunction()
