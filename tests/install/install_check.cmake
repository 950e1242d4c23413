# The installed kestrel, as a packager and an outside programmer use it.
#
# This build is installed and checked for what its configuration promises:
#
#   a system library folder   (SYSTEM_LIBDIR, as for CMAKE_INSTALL_PREFIX=/usr)
#                             installed with DESTDIR; no run paths; the .pc
#                             files name the folders plainly, and pkg-config
#                             finds the staging folder through
#                             PKG_CONFIG_SYSROOT_DIR
#   a private prefix          (/usr/local, /opt/..., any other) installed with
#                             --prefix into a fresh folder, then moved (the
#                             install is relocatable); run paths relative to
#                             $ORIGIN, to the libdir, only on what needs a
#                             library of the project
#   a packager's run paths    (CMAKE_INSTALL_RPATH, CMAKE_SKIP_INSTALL_RPATH)
#                             in either layout: every linked file has exactly
#                             the run path given, or none; the programs find
#                             the libraries through LD_LIBRARY_PATH
#
# A build of the test's own (OTHER_BUILD_DIR, kept from run to run so that a
# later run only builds what changed) then covers what this one does not: the
# private prefix with the project's run paths, /usr with Debian's multiarch
# libdir (lib/<triplet>) into a DESTDIR, and the run paths of a packager's
# CMAKE_INSTALL_RPATH and of CMAKE_SKIP_INSTALL_RPATH in a private prefix.
#
# In each full layout: the files (the manual pages among them), the shared
# libraries' SONAMEs and the run paths; then, through pkg-config and gcc, the
# C program outside.c with libkestrel (kestrel.pc) and with kvclient.o
# (kvclient.pc), outside.cpp the same way with g++, and heron_outside.c with
# libheron (heron.pc); then the CMake project project/ through
# find_package(kestrel CONFIG). Every program built is run, with the
# sanitizer of this build.
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
# Where each install goes is the test's to say.
unset(ENV{DESTDIR})

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${out}\n${err}")
  endif()
  set(last_output "${out}" PARENT_SCOPE)
endfunction()

# expect_files(<root> <libdir> <includedir> <mandir>): what an install holds
# below <root>, the folders relative to it.
function(expect_files root libdir includedir mandir)
  set(programs bin/tvsim ${mandir}/man1/tvsim.1)
  if(PANEL)
    list(APPEND programs bin/Corvid ${mandir}/man1/Corvid.1)
  endif()
  foreach(f ${libdir}/libkestrel.so ${libdir}/libkestrel.so.0 ${libdir}/libtvlink.so ${libdir}/libtvlink.so.0
            ${libdir}/libheron.so ${libdir}/libheron.so.0 ${libdir}/kvclient.o
            ${libdir}/pkgconfig/kestrel.pc ${libdir}/pkgconfig/kvclient.pc ${libdir}/pkgconfig/heron.pc
            ${libdir}/cmake/kestrel/kestrelConfig.cmake ${libdir}/cmake/kestrel/kestrelConfigVersion.cmake
            ${includedir}/kestrel/kestrel.h ${includedir}/kestrel/divine.h ${includedir}/kestrel/fusiondale.h
            ${includedir}/kestrel/kvApi_client.h ${includedir}/kestrel/plfapiinfra_client.h
            ${includedir}/heron/heron.h ${programs})
    if(NOT EXISTS ${root}/${f})
      message(FATAL_ERROR "not installed: ${root}/${f}")
    endif()
  endforeach()
  # libheron has a package of its own, and so a header folder of its own.
  if(EXISTS ${root}/${includedir}/kestrel/heron.h)
    message(FATAL_ERROR "heron.h is installed among kestrel's headers: ${root}/${includedir}/kestrel/heron.h")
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

# The outside programs are built with the sanitizer of this build, whose
# runtime the installed libraries need.
set(sanitize_flags "")
if(SANITIZE)
  set(sanitize_flags -fsanitize=address,undefined)
elseif(TSAN)
  set(sanitize_flags -fsanitize=thread)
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
# from a private prefix with a run path to it (with the project's run paths,
# libkestrel finds libtvlink beside itself), from a staging folder
# (<sysroot>) without; what the run paths do not lead to, LD_LIBRARY_PATH
# does (set by the caller).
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

# The .pc files of the install into the system library folder, below
# <destdir>, name its folders plainly (prefix=<prefix>): pkg-config then
# leaves out the folders that the compiler and the linker search anyway, and
# prints only the project's own flags; with PKG_CONFIG_SYSROOT_DIR=<destdir>
# every path lies in <destdir>.
function(check_plain_pkgconfig destdir prefix libdir includedir)
  set(pcdir ${destdir}${prefix}/${libdir}/pkgconfig)
  set(include ${prefix}/${includedir})
  set(expected_kestrel "-I${include}/kestrel -lkestrel -ltvlink")
  set(expected_kvclient "-I${include}/kestrel ${prefix}/${libdir}/kvclient.o -ltvlink ${KVCLIENT_RUNTIME_FLAGS}")
  set(expected_heron "-I${include}/heron -lheron")
  set(wrong "")
  foreach(package kestrel kvclient heron)
    file(STRINGS ${pcdir}/${package}.pc prefix_line REGEX "^prefix=")
    if(NOT prefix_line STREQUAL "prefix=${prefix}")
      string(APPEND wrong "\n  ${package}.pc: ${prefix_line}, not prefix=${prefix}")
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
    message(FATAL_ERROR "pkg-config of the install into ${prefix}:${wrong}")
  endif()
endfunction()

function(check_cmake_package tag root)
  set(out ${WORK_DIR}/${tag}-cmake)
  set(flags "")
  if(sanitize_flags)
    set(flags "-DCMAKE_C_FLAGS=${sanitize_flags}" "-DCMAKE_CXX_FLAGS=${sanitize_flags}")
  endif()
  run(${CMAKE_COMMAND} -S ${TEST_DIR}/project -B ${out} -G ${GENERATOR}
      -DCMAKE_C_COMPILER=${CC} -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_BUILD_TYPE=${BUILD_TYPE} ${flags}
      -DCMAKE_PREFIX_PATH=${root} -DEXPECTED_ROOT=${root})
  run(${CMAKE_COMMAND} --build ${out} --parallel ${jobs})
  foreach(program with_library_c with_object_c with_library_cxx with_object_cxx)
    run(${out}/${program})
  endforeach()
endfunction()

# The jobs of the test's builds: CMAKE_BUILD_PARALLEL_LEVEL when the
# environment gives it, as to cmake --build; else the processors that CTest
# gives this test, its SLOTS, or fewer when CTest runs fewer tests at once
# (its -j or --parallel, else CTEST_PARALLEL_LEVEL, else one at a time). Run
# outside CTest, the test takes its SLOTS.
function(build_jobs out)
  if("$ENV{CMAKE_BUILD_PARALLEL_LEVEL}" MATCHES "^[1-9][0-9]*$")
    set(${out} $ENV{CMAKE_BUILD_PARALLEL_LEVEL} PARENT_SCOPE)
    return()
  endif()
  set(${out} ${SLOTS} PARENT_SCOPE)
  file(READ /proc/self/stat stat)
  if(NOT stat MATCHES "\\) [A-Za-z] ([0-9]+) ")
    return()
  endif()
  set(parent /proc/${CMAKE_MATCH_1})
  file(STRINGS ${parent}/comm comm)
  if(NOT comm STREQUAL "ctest")
    return()
  endif()
  file(STRINGS ${parent}/cmdline args)
  set(level 1)
  if("$ENV{CTEST_PARALLEL_LEVEL}" MATCHES "^[0-9]+$")
    set(level $ENV{CTEST_PARALLEL_LEVEL})
  endif()
  set(take_next OFF)
  foreach(arg IN LISTS args)
    if(take_next)
      set(take_next OFF)
      if(arg MATCHES "^[0-9]+$")
        set(level ${arg})
        continue()
      endif()
      set(level 0)  # -j alone: as many as there are
    endif()
    if(arg STREQUAL "-j" OR arg STREQUAL "--parallel")
      set(take_next ON)
    elseif(arg MATCHES "^(-j|--parallel=)([0-9]+)$")
      set(level ${CMAKE_MATCH_2})
    endif()
  endforeach()
  if(take_next)
    set(level 0)
  endif()
  if(level GREATER 0 AND level LESS SLOTS)
    set(${out} ${level} PARENT_SCOPE)
  endif()
endfunction()
build_jobs(jobs)
message(STATUS "build jobs: ${jobs}")

# What a build configured with <system> (a system library folder), <given>
# and <rpath> (a CMAKE_INSTALL_RPATH, ':'-joined) and <skip>
# (CMAKE_SKIP_INSTALL_RPATH) promises of the run paths, into <out>: none, own
# or the run path given (see check_run_paths).
function(promised_run_paths out system given rpath skip)
  if(skip OR (given AND rpath STREQUAL ""))
    set(${out} none PARENT_SCOPE)
  elseif(given)
    set(${out} ${rpath} PARENT_SCOPE)
  elseif(system)
    set(${out} none PARENT_SCOPE)
  else()
    set(${out} own PARENT_SCOPE)
  endif()
endfunction()

# The build folder <build dir> installed below <destdir>, as a package is staged.
function(install_into destdir build_dir)
  set(ENV{DESTDIR} ${destdir})
  run(${CMAKE_COMMAND} --install ${build_dir})
  unset(ENV{DESTDIR})
endfunction()

# check_install(<tag> <build dir> <prefix> <libdir> <includedir> <mandir>
#               <system> <run paths>): the build folder installed the way its
# configuration calls for and checked in full. In a system library folder it
# goes into a DESTDIR and stays at <prefix> below it; into a private prefix
# it goes with --prefix and is moved after the install.
function(check_install tag build_dir prefix libdir includedir mandir system run_paths)
  if(system)
    set(destdir ${WORK_DIR}/${tag}-destdir)
    install_into(${destdir} ${build_dir})
    set(root ${destdir}${prefix})
    set(sysroot ${destdir})
  else()
    run(${CMAKE_COMMAND} --install ${build_dir} --prefix ${WORK_DIR}/${tag}-installed)
    file(RENAME ${WORK_DIR}/${tag}-installed ${WORK_DIR}/${tag}-prefix)
    set(root ${WORK_DIR}/${tag}-prefix)
    set(sysroot "")
  endif()
  expect_files(${root} ${libdir} ${includedir} ${mandir})
  check_run_paths(${root} ${libdir} ${run_paths})
  if(system)
    check_plain_pkgconfig(${destdir} ${prefix} ${libdir} ${includedir})
  endif()
  if(NOT run_paths STREQUAL "own")
    set(ENV{LD_LIBRARY_PATH} ${root}/${libdir})
  endif()
  check_pkgconfig(${tag} ${root} ${libdir} "${sysroot}")
  check_cmake_package(${tag} ${root})
  unset(ENV{LD_LIBRARY_PATH})
endfunction()

# This build.
promised_run_paths(run_paths "${SYSTEM_LIBDIR}" "${GIVEN_RPATH}" "${RPATH}" "${SKIP_RPATH}")
check_install(this ${BUILD_DIR} ${PREFIX} ${LIBDIR} ${INCLUDEDIR} ${MANDIR} "${SYSTEM_LIBDIR}" ${run_paths})
set(private_covered OFF)
set(usr_covered OFF)
if(run_paths STREQUAL "own")
  set(private_covered ON)
elseif(SYSTEM_LIBDIR AND NOT GIVEN_RPATH AND NOT SKIP_RPATH)
  set(usr_covered ON)
endif()

# The other build folder configured for <prefix> with the further cache
# settings <args>, and built; <var>_libdir, <var>_includedir and <var>_mandir
# get its folders.
function(configure_other var prefix)
  run(${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${OTHER_BUILD_DIR} -G ${GENERATOR}
      -DCMAKE_C_COMPILER=${CC} -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_BUILD_TYPE=${BUILD_TYPE}
      -DCMAKE_INSTALL_PREFIX=${prefix} -UCMAKE_INSTALL_LIBDIR -UCMAKE_INSTALL_RPATH -DCMAKE_SKIP_INSTALL_RPATH=OFF
      -DKESTREL_TESTS=OFF -DKESTREL_BENCH=OFF -DKESTREL_PANEL=${PANEL} -DKESTREL_FUZZ=OFF
      -DKESTREL_SANITIZE=${SANITIZE} -DKESTREL_TSAN=${TSAN} ${ARGN})
  run(${CMAKE_COMMAND} --build ${OTHER_BUILD_DIR} --parallel ${jobs})
  run(${CMAKE_COMMAND} -LA -N ${OTHER_BUILD_DIR})
  foreach(dir LIBDIR INCLUDEDIR DATAROOTDIR MANDIR)
    if(NOT last_output MATCHES "CMAKE_INSTALL_${dir}:PATH=([^\n]*)")
      message(FATAL_ERROR "no CMAKE_INSTALL_${dir} in ${OTHER_BUILD_DIR}")
    endif()
    set(${dir} ${CMAKE_MATCH_1})
  endforeach()
  # GNUInstallDirs keeps its default MANDIR, DATAROOTDIR/man, out of the cache.
  if(MANDIR STREQUAL "")
    set(MANDIR ${DATAROOTDIR}/man)
  endif()
  foreach(dir LIBDIR INCLUDEDIR MANDIR)
    string(TOLOWER ${dir} name)
    set(${var}_${name} ${${dir}} PARENT_SCOPE)
  endforeach()
endfunction()

# A private prefix with the project's run paths.
if(NOT private_covered)
  configure_other(opt /opt/kestrel)
  check_install(private ${OTHER_BUILD_DIR} /opt/kestrel ${opt_libdir} ${opt_includedir} ${opt_mandir} OFF own)
endif()

# A packager's run path replaces the project's, on every program and library;
# CMAKE_SKIP_INSTALL_RPATH leaves none, also in a private prefix.
# check_packager_run_paths(<tag> <expected> <setting>...): the other build
# configured for /opt/kestrel with the packager's <setting>s, installed into
# a DESTDIR, has the run paths <expected> (see check_run_paths).
function(check_packager_run_paths tag expected)
  configure_other(opt /opt/kestrel ${ARGN})
  install_into(${WORK_DIR}/${tag} ${OTHER_BUILD_DIR})
  check_run_paths(${WORK_DIR}/${tag}/opt/kestrel ${opt_libdir} ${expected})
endfunction()
check_packager_run_paths(packager-rpath /opt/kestrel/lib -DCMAKE_INSTALL_RPATH=/opt/kestrel/lib)
check_packager_run_paths(packager-skip none -DCMAKE_SKIP_INSTALL_RPATH=ON)

# /usr with Debian's multiarch libdir, into a DESTDIR: a system library
# folder, so no run path and plain .pc files.
if(NOT usr_covered)
  configure_other(usr /usr)
  if(ARCH AND NOT usr_libdir STREQUAL "lib/${ARCH}")
    message(FATAL_ERROR "the /usr build's libdir is ${usr_libdir}, not lib/${ARCH}")
  endif()
  check_install(usr ${OTHER_BUILD_DIR} /usr ${usr_libdir} ${usr_includedir} ${usr_mandir} ON none)
endif()
