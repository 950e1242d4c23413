# How an installed program or library finds the project's libraries, and
# how the .pc files name the install's folders; both follow from where the
# libraries go (CMAKE_INSTALL_FULL_LIBDIR, at configure time):
#
#   a system library folder   one the linker searches by itself, as CMake
#   (/usr/lib/<triplet>,      found for the compilers (their implicit link
#   /usr/lib, /lib/...)       directories): an install into /usr or /. No
#                             file gets a run path, and the .pc files name
#                             the folders plainly (prefix=/usr)
#   any other folder          a private prefix, /usr/local included (it is
#                             often given a --prefix at install time): what
#                             links a library of the project gets a run path
#                             relative to itself, and the .pc files find the
#                             prefix from where they lie, so the install can
#                             be moved
#
# A CMAKE_INSTALL_RPATH given on the command line (even an empty one) takes
# the place of the project's run paths, on every target as CMake sets it;
# CMAKE_SKIP_INSTALL_RPATH leaves every run path out.
#
#   KESTREL_SYSTEM_LIBDIR           ON for a system library folder
#   kestrel_install_rpath(<target>) the run path of <target>, which links a
#                                   library of the project, to the libdir

set(KESTREL_SYSTEM_LIBDIR OFF)
cmake_path(SET _libdir NORMALIZE "${CMAKE_INSTALL_FULL_LIBDIR}/")
foreach(_dir IN LISTS CMAKE_PLATFORM_IMPLICIT_LINK_DIRECTORIES
                      CMAKE_C_IMPLICIT_LINK_DIRECTORIES CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES)
  cmake_path(SET _dir NORMALIZE "${_dir}/")
  if(_dir STREQUAL _libdir)
    set(KESTREL_SYSTEM_LIBDIR ON)
  endif()
endforeach()

function(kestrel_install_rpath target)
  if(KESTREL_SYSTEM_LIBDIR OR DEFINED CMAKE_INSTALL_RPATH)
    return()
  endif()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    set(from ${CMAKE_INSTALL_FULL_BINDIR})
  else()
    set(from ${CMAKE_INSTALL_FULL_LIBDIR})
  endif()
  file(RELATIVE_PATH to_libdir ${from} ${CMAKE_INSTALL_FULL_LIBDIR})
  if(to_libdir STREQUAL "")
    set(rpath "$ORIGIN")
  else()
    set(rpath "$ORIGIN/${to_libdir}")
  endif()
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "${rpath}")
endfunction()
