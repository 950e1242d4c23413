# The installed kestrel, as a packager and an outside programmer use it, in
# two layouts:
#
#   prefix  this build installed into a fresh private prefix, then moved
#           elsewhere (the install is relocatable)
#   usr     the project configured for CMAKE_INSTALL_PREFIX=/usr in a build of
#           its own (Debian's multiarch libdir, lib/<triplet>) and installed
#           with DESTDIR
#
# In each: the files, the shared libraries' SONAMEs and the run paths (in
# the private prefix only $ORIGIN-relative ones to its own libdir, and only
# on what needs a library of the project; none in /usr); then, through
# pkg-config and gcc, the C program outside.c with libkestrel (kestrel.pc)
# and with kvclient.o (kvclient.pc), outside.cpp the same way with g++, and
# heron_outside.c with libheron (heron.pc); then the CMake project project/
# through find_package(kestrel CONFIG). Every program built is run. The usr
# layout's .pc files name /usr plainly, and pkg-config finds the staging
# folder through PKG_CONFIG_SYSROOT_DIR. Before the usr layout, its build
# folder is configured the ways a packager may: with a CMAKE_INSTALL_RPATH
# of its own, and with CMAKE_SKIP_INSTALL_RPATH, each in a private prefix.
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${out}\n${err}")
  endif()
  set(last_output "${out}" PARENT_SCOPE)
endfunction()

function(expect_files root libdir)
  set(programs bin/tvsim)
  if(PANEL)
    list(APPEND programs bin/Corvid)
  endif()
  foreach(f ${libdir}/libkestrel.so ${libdir}/libkestrel.so.0 ${libdir}/libtvlink.so ${libdir}/libtvlink.so.0
            ${libdir}/libheron.so ${libdir}/libheron.so.0 ${libdir}/kvclient.o
            ${libdir}/pkgconfig/kestrel.pc ${libdir}/pkgconfig/kvclient.pc ${libdir}/pkgconfig/heron.pc
            ${libdir}/cmake/kestrel/kestrelConfig.cmake ${libdir}/cmake/kestrel/kestrelConfigVersion.cmake
            include/kestrel/kestrel.h include/kestrel/divine.h include/kestrel/fusiondale.h
            include/kestrel/kvApi_client.h include/kestrel/plfapiinfra_client.h include/heron/heron.h ${programs})
    if(NOT EXISTS ${root}/${f})
      message(FATAL_ERROR "not installed: ${root}/${f}")
    endif()
  endforeach()
  # libheron has a package of its own, and so a header folder of its own.
  if(EXISTS ${root}/include/kestrel/heron.h)
    message(FATAL_ERROR "heron.h is installed among kestrel's headers: ${root}/include/kestrel/heron.h")
  endif()
  # The development link names the versioned library; the SONAME is lib<name>.so.0.
  foreach(name kestrel tvlink heron)
    if(NOT IS_SYMLINK ${root}/${libdir}/lib${name}.so)
      message(FATAL_ERROR "${root}/${libdir}/lib${name}.so is no link")
    endif()
    file(REAL_PATH ${root}/${libdir}/lib${name}.so dev)
    file(REAL_PATH ${root}/${libdir}/lib${name}.so.0 runtime)
    if(NOT dev STREQUAL runtime)
      message(FATAL_ERROR "lib${name}.so and lib${name}.so.0 are different files")
    endif()
    run(${READELF} -d ${root}/${libdir}/lib${name}.so.0)
    if(NOT last_output MATCHES "\\(SONAME\\)[^\n]*\\[lib${name}\\.so\\.0\\]")
      message(FATAL_ERROR "lib${name}.so.0 has no SONAME lib${name}.so.0:\n${last_output}")
    endif()
    if(name STREQUAL "kestrel" AND NOT last_output MATCHES "\\(NEEDED\\)[^\n]*\\[libtvlink\\.so\\.0\\]")
      message(FATAL_ERROR "libkestrel.so.0 does not need libtvlink.so.0:\n${last_output}")
    endif()
  endforeach()
endfunction()

# check_run_paths(<root> <libdir> <expected>): the run path (RUNPATH or RPATH)
# of every linked ELF file below <root>, against <expected>:
#   none   no run path (an install into a system library folder, or
#          CMAKE_SKIP_INSTALL_RPATH)
#   own    a file that needs a library of the project has a run path whose
#          every entry is $ORIGIN-relative and leads to <root>/<libdir>; any
#          other file has none (a private prefix)
#   else   every file has exactly <expected> (a packager's CMAKE_INSTALL_RPATH)
# All that is wrong is named at once.
function(check_run_paths root libdir expected)
  file(REAL_PATH ${root}/${libdir} own_libdir)
  file(GLOB_RECURSE files LIST_DIRECTORIES false ${root}/*)
  set(wrong "")
  set(checked 0)
  foreach(file ${files})
    if(IS_SYMLINK ${file})
      continue()
    endif()
    file(READ ${file} magic LIMIT 4 HEX)
    if(NOT magic STREQUAL "7f454c46")
      continue()
    endif()
    run(${READELF} -d ${file})
    if(NOT last_output MATCHES "\\(NEEDED\\)")
      continue()  # kvclient.o: relocatable, linked by nothing yet
    endif()
    math(EXPR checked "${checked} + 1")
    file(RELATIVE_PATH name ${root} ${file})
    string(REGEX MATCHALL "\\((RUNPATH|RPATH)\\)[^\n]*\\[[^\n]*\\]" tags "${last_output}")
    set(runpath "")
    foreach(tag ${tags})
      string(REGEX REPLACE "^[^[]*\\[(.*)\\]$" "\\1" entry "${tag}")
      list(APPEND runpath "${entry}")
    endforeach()
    list(JOIN runpath " + " runpath)
    string(REGEX MATCH "\\(NEEDED\\)[^\n]*\\[lib(kestrel|tvlink|heron)\\.so\\.0\\]" needs_own "${last_output}")
    if(expected STREQUAL "none" OR (expected STREQUAL "own" AND NOT needs_own))
      if(NOT runpath STREQUAL "")
        string(APPEND wrong "\n  ${name}: run path [${runpath}], none expected")
      endif()
    elseif(expected STREQUAL "own")
      if(runpath STREQUAL "")
        string(APPEND wrong "\n  ${name}: no run path to the libraries it needs")
      endif()
      get_filename_component(origin ${file} DIRECTORY)
      string(REPLACE ":" ";" entries "${runpath}")
      foreach(entry ${entries})
        set(leads_to "")
        if(entry MATCHES "^\\$ORIGIN(/|$)")
          string(REPLACE "$ORIGIN" "${origin}" leads_to "${entry}")
          file(REAL_PATH ${leads_to} leads_to)
        endif()
        if(NOT leads_to STREQUAL own_libdir)
          string(APPEND wrong "\n  ${name}: run path entry ${entry} does not lead from it to ${root}/${libdir}")
        endif()
      endforeach()
    elseif(NOT runpath STREQUAL expected)
      string(APPEND wrong "\n  ${name}: run path [${runpath}], not [${expected}]")
    endif()
  endforeach()
  if(checked EQUAL 0)
    message(FATAL_ERROR "no linked ELF file below ${root}")
  endif()
  if(wrong)
    message(FATAL_ERROR "run paths below ${root}:${wrong}")
  endif()
endfunction()

set(sanitize_flags "")
if(SANITIZE)
  set(sanitize_flags -fsanitize=address,undefined)
endif()

# pkg-config --cflags --libs <package> into the variables <package>_line
# (as printed) and <package>_flags (as a list), with pkg-config looking only
# in <pcdir> (and <sysroot> set when given).
function(pc_flags package pcdir sysroot)
  set(ENV{PKG_CONFIG_LIBDIR} ${pcdir})
  unset(ENV{PKG_CONFIG_PATH})
  if(sysroot)
    set(ENV{PKG_CONFIG_SYSROOT_DIR} ${sysroot})
  else()
    unset(ENV{PKG_CONFIG_SYSROOT_DIR})
  endif()
  run(${PKG_CONFIG} --cflags --libs ${package})
  unset(ENV{PKG_CONFIG_SYSROOT_DIR})
  unset(ENV{PKG_CONFIG_LIBDIR})
  string(STRIP "${last_output}" flags)
  set(${package}_line "${flags}" PARENT_SCOPE)
  separate_arguments(flags)
  set(${package}_flags ${flags} PARENT_SCOPE)
endfunction()

# The programs, built the way the README tells a C (and a C++) programmer:
# from a private prefix with a run path to it (libkestrel finds libtvlink
# beside itself), from a staging folder (<sysroot>) with LD_LIBRARY_PATH.
function(check_pkgconfig tag root libdir sysroot)
  set(pcdir ${root}/${libdir}/pkgconfig)
  set(out ${WORK_DIR}/${tag})
  file(MAKE_DIRECTORY ${out})
  set(rpath "")
  if(NOT sysroot)
    set(rpath -Wl,-rpath,${root}/${libdir})
  endif()
  foreach(package kestrel kvclient heron)
    pc_flags(${package} ${pcdir} "${sysroot}")
  endforeach()
  run(${CC} -std=c11 ${sanitize_flags} ${TEST_DIR}/outside.c -o ${out}/with_library_c ${kestrel_flags} ${rpath})
  run(${out}/with_library_c)
  run(${CC} -std=c11 ${sanitize_flags} ${TEST_DIR}/outside.c -o ${out}/with_object_c ${kvclient_flags} ${rpath})
  run(${out}/with_object_c)
  run(${CXX} -std=c++20 ${sanitize_flags} ${TEST_DIR}/outside.cpp -o ${out}/with_library_cxx ${kestrel_flags} ${rpath})
  run(${out}/with_library_cxx)
  run(${CXX} -std=c++20 ${sanitize_flags} ${TEST_DIR}/outside.cpp -o ${out}/with_object_cxx ${kvclient_flags} ${rpath})
  run(${out}/with_object_cxx)
  run(${CC} -std=c11 ${sanitize_flags} ${TEST_DIR}/heron_outside.c -o ${out}/heron_c ${heron_flags} ${rpath})
  run(${out}/heron_c)
  if(NOT last_output MATCHES "from outside")
    message(FATAL_ERROR "libheron's msg wrote no line: ${last_output}")
  endif()
endfunction()

# The .pc files of the /usr install in <destdir> name its folders plainly
# (prefix=/usr): pkg-config then leaves out the folders that the compiler and
# the linker search anyway, and prints only the project's own flags; with
# PKG_CONFIG_SYSROOT_DIR=<destdir> every path lies in <destdir>.
function(check_plain_pkgconfig destdir libdir)
  set(pcdir ${destdir}/usr/${libdir}/pkgconfig)
  set(expected_kestrel "-I/usr/include/kestrel -lkestrel -ltvlink")
  set(expected_kvclient "-I/usr/include/kestrel /usr/${libdir}/kvclient.o -ltvlink ${KVCLIENT_RUNTIME_FLAGS}")
  set(expected_heron "-I/usr/include/heron -lheron")
  set(wrong "")
  foreach(package kestrel kvclient heron)
    file(STRINGS ${pcdir}/${package}.pc prefix REGEX "^prefix=")
    if(NOT prefix STREQUAL "prefix=/usr")
      string(APPEND wrong "\n  ${package}.pc: ${prefix}, not prefix=/usr")
    endif()
    pc_flags(${package} ${pcdir} "")
    string(STRIP "${expected_${package}}" expected)
    if(NOT ${package}_line STREQUAL expected)
      string(APPEND wrong "\n  ${package}: '${${package}_line}', not '${expected}'")
    endif()
    pc_flags(${package} ${pcdir} ${destdir})
    foreach(flag ${${package}_flags})
      string(REGEX REPLACE "^-[IL]" "" path "${flag}")
      string(FIND "${path}" "${destdir}/" at)
      if(path MATCHES "^/" AND NOT at EQUAL 0)
        string(APPEND wrong "\n  ${package} with PKG_CONFIG_SYSROOT_DIR: ${flag} lies outside ${destdir}")
      endif()
    endforeach()
  endforeach()
  if(wrong)
    message(FATAL_ERROR "pkg-config of the /usr install:${wrong}")
  endif()
endfunction()

function(check_cmake_package tag root)
  set(out ${WORK_DIR}/${tag}-cmake)
  set(flags "")
  if(SANITIZE)
    set(flags "-DCMAKE_C_FLAGS=-fsanitize=address,undefined" "-DCMAKE_CXX_FLAGS=-fsanitize=address,undefined")
  endif()
  run(${CMAKE_COMMAND} -S ${TEST_DIR}/project -B ${out} -G ${GENERATOR}
      -DCMAKE_C_COMPILER=${CC} -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_BUILD_TYPE=${BUILD_TYPE} ${flags}
      -DCMAKE_PREFIX_PATH=${root} -DEXPECTED_ROOT=${root})
  run(${CMAKE_COMMAND} --build ${out})
  foreach(program with_library_c with_object_c with_library_cxx with_object_cxx)
    run(${out}/${program})
  endforeach()
endfunction()

# The private prefix, moved after the install.
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${WORK_DIR}/installed)
file(RENAME ${WORK_DIR}/installed ${WORK_DIR}/prefix)
set(prefix ${WORK_DIR}/prefix)
expect_files(${prefix} ${LIBDIR})
check_run_paths(${prefix} ${LIBDIR} own)
check_pkgconfig(prefix ${prefix} ${LIBDIR} "")
check_cmake_package(prefix ${prefix})

# The build folder of the /usr layout, configured for <prefix> with the
# further cache settings <args>, built and installed into <destdir>; the
# variable <libdir_var> gets its CMAKE_INSTALL_LIBDIR. The folder is kept
# from run to run, so that a later run only builds what changed.
function(install_configured destdir prefix libdir_var)
  run(${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${USR_BUILD_DIR} -G ${GENERATOR}
      -DCMAKE_C_COMPILER=${CC} -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_BUILD_TYPE=${BUILD_TYPE}
      -DCMAKE_INSTALL_PREFIX=${prefix} -UCMAKE_INSTALL_LIBDIR -UCMAKE_INSTALL_RPATH -DCMAKE_SKIP_INSTALL_RPATH=OFF
      -DKESTREL_TESTS=OFF -DKESTREL_BENCH=OFF -DKESTREL_PANEL=${PANEL} -DKESTREL_FUZZ=OFF -DKESTREL_TSAN=OFF
      -DKESTREL_SANITIZE=${SANITIZE} ${ARGN})
  run(${CMAKE_COMMAND} --build ${USR_BUILD_DIR} --parallel 4)
  set(ENV{DESTDIR} ${destdir})
  run(${CMAKE_COMMAND} --install ${USR_BUILD_DIR})
  unset(ENV{DESTDIR})
  run(${CMAKE_COMMAND} -LA -N ${USR_BUILD_DIR})
  if(NOT last_output MATCHES "CMAKE_INSTALL_LIBDIR:PATH=([^\n]*)")
    message(FATAL_ERROR "no CMAKE_INSTALL_LIBDIR in ${USR_BUILD_DIR}")
  endif()
  set(${libdir_var} ${CMAKE_MATCH_1} PARENT_SCOPE)
endfunction()

# A packager's run path replaces the project's, on every program and library;
# CMAKE_SKIP_INSTALL_RPATH leaves none, also in a private prefix.
install_configured(${WORK_DIR}/packager-rpath /opt/kestrel opt_libdir -DCMAKE_INSTALL_RPATH=/opt/kestrel/lib)
check_run_paths(${WORK_DIR}/packager-rpath/opt/kestrel ${opt_libdir} /opt/kestrel/lib)
install_configured(${WORK_DIR}/packager-skip /opt/kestrel opt_libdir -DCMAKE_SKIP_INSTALL_RPATH=ON)
check_run_paths(${WORK_DIR}/packager-skip/opt/kestrel ${opt_libdir} none)

# /usr with Debian's multiarch libdir, into a DESTDIR: no run path, plain
# .pc files.
set(destdir ${WORK_DIR}/destdir)
install_configured(${destdir} /usr usr_libdir)
if(ARCH AND NOT usr_libdir STREQUAL "lib/${ARCH}")
  message(FATAL_ERROR "the /usr build's libdir is ${usr_libdir}, not lib/${ARCH}")
endif()
expect_files(${destdir}/usr ${usr_libdir})
check_run_paths(${destdir}/usr ${usr_libdir} none)
check_plain_pkgconfig(${destdir} ${usr_libdir})
# Without run paths, the programs find the staged libraries as the README
# tells: through LD_LIBRARY_PATH.
set(ENV{LD_LIBRARY_PATH} ${destdir}/usr/${usr_libdir})
check_pkgconfig(usr-sysroot ${destdir}/usr ${usr_libdir} ${destdir})
check_cmake_package(usr ${destdir}/usr)
unset(ENV{LD_LIBRARY_PATH})
