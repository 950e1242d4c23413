# Installs the build into a fresh prefix, then compiles and runs outside.cpp
# twice: linked with libkestrel, and linked with kvclient.o + libtvlink.
file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${out}\n${err}")
  endif()
  set(last_output "${out}" PARENT_SCOPE)
endfunction()

run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

foreach(f lib/libkestrel.so lib/libtvlink.so lib/kvclient.o lib/pkgconfig/kestrel.pc
          include/kestrel/kestrel.h include/kestrel/divine.h include/kestrel/fusiondale.h
          include/kestrel/kvApi_client.h include/kestrel/plfapiinfra_client.h bin/tvsim)
  if(NOT EXISTS ${prefix}/${f})
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()

set(ENV{PKG_CONFIG_PATH} ${prefix}/lib/pkgconfig)
run(${PKG_CONFIG} --cflags kestrel)
string(STRIP "${last_output}" cflags)
separate_arguments(cflags)
run(${PKG_CONFIG} --libs kestrel)
string(STRIP "${last_output}" libs)
separate_arguments(libs)

set(extra "")
if(SANITIZE)
  set(extra -fsanitize=address,undefined)
endif()

run(${CXX} -std=c++20 ${extra} ${cflags} ${SOURCE} -o ${WORK_DIR}/with_library ${libs}
    -Wl,-rpath,${prefix}/lib)
run(${WORK_DIR}/with_library)
run(${CXX} -std=c++20 ${extra} ${cflags} ${SOURCE} ${prefix}/lib/kvclient.o -o ${WORK_DIR}/with_object
    -L${prefix}/lib -ltvlink -Wl,-rpath,${prefix}/lib)
run(${WORK_DIR}/with_object)
