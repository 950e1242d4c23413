# The two deliverables that carry the key remote and the platform modules.
#
#   libkestrel  shared library: kestrel + kvlibrc_client + the platform engine and units
#   kvclient.o  relocatable object (ld -r): kvlibrc_client + the platform engine and units;
#               the tvlink symbols stay undefined, for the linking program to resolve.
#
# and how an installed program finds them:
#
#   kestrel.pc, kvclient.pc      pkg-config files (in <libdir>/pkgconfig)
#   kestrelConfig.cmake          the CMake package (in <libdir>/cmake/kestrel): the
#                                imported targets kestrel::kestrel, kestrel::tvlink
#                                and kestrel::kvclient (the object's link line)
#
# keyremote/ defines the object libraries kestrel_keys and kvlibrc_client,
# platformapi/ defines platformapi_engine and platformapi_units.

set(_platform_objects $<TARGET_OBJECTS:platformapi_engine> $<TARGET_OBJECTS:platformapi_units>)

add_library(kestrel SHARED
  $<TARGET_OBJECTS:kestrel_keys> $<TARGET_OBJECTS:kvlibrc_client> ${_platform_objects})
target_link_libraries(kestrel PUBLIC tvlink)
kestrel_install_rpath(kestrel)
# libkestrel.so.0 (SONAME) -> libkestrel.so.<version>; libkestrel.so is the link name.
set_target_properties(kestrel PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${KESTREL_SOVERSION})
foreach(_unit kestrel_keys kvlibrc_client platformapi_units)
  target_include_directories(kestrel PUBLIC $<BUILD_INTERFACE:$<TARGET_PROPERTY:${_unit},INTERFACE_INCLUDE_DIRECTORIES>>)
  add_dependencies(kestrel ${_unit})
endforeach()
target_include_directories(kestrel PUBLIC $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/kestrel>)
install(TARGETS kestrel tvlink EXPORT kestrelTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})

set(_kvclient_objects $<TARGET_OBJECTS:kvlibrc_client> ${_platform_objects})
set(KVCLIENT_OBJECT ${CMAKE_BINARY_DIR}/kvclient.o)
add_custom_command(OUTPUT ${KVCLIENT_OBJECT}
  COMMAND ${CMAKE_LINKER} -r -o ${KVCLIENT_OBJECT} ${_kvclient_objects}
  # The units' internal (hidden) helpers become local, so they cannot clash
  # with the linking program's own names. The section groups go too, so each
  # inline function the units left out of line (std::atomic's members in a
  # build without optimisation, say) stays the object's own local copy: kept
  # in a group, the linker would drop it for the program's copy of the same
  # name and leave the object's calls to a definition that is gone
  # ("defined in discarded section").
  COMMAND ${CMAKE_OBJCOPY} --localize-hidden --remove-section=.group ${KVCLIENT_OBJECT}
  DEPENDS ${_kvclient_objects}
  COMMAND_EXPAND_LISTS
  COMMENT "Linking relocatable object kvclient.o")
add_custom_target(kvclient ALL DEPENDS ${KVCLIENT_OBJECT})
add_dependencies(kvclient kvlibrc_client platformapi_engine platformapi_units)
install(FILES ${KVCLIENT_OBJECT} DESTINATION ${CMAKE_INSTALL_LIBDIR})

# What a C program that links kvclient.o needs beyond the C runtime: the C++
# compiler's own libraries that the C compiler does not link (for g++:
# -lstdc++ -lm).
set(KVCLIENT_RUNTIME_LIBS ${CMAKE_CXX_IMPLICIT_LINK_LIBRARIES})
if(CMAKE_C_IMPLICIT_LINK_LIBRARIES)
  list(REMOVE_ITEM KVCLIENT_RUNTIME_LIBS ${CMAKE_C_IMPLICIT_LINK_LIBRARIES})
endif()
list(REMOVE_DUPLICATES KVCLIENT_RUNTIME_LIBS)
list(TRANSFORM KVCLIENT_RUNTIME_LIBS PREPEND -l OUTPUT_VARIABLE _runtime_flags)
list(JOIN _runtime_flags " " KVCLIENT_RUNTIME_FLAGS)

# kestrel_pkgconfig(<template>): <libdir>/pkgconfig/<name>.pc from <template>, <name>.pc.in.
# In an install into a system library folder (KESTREL_SYSTEM_LIBDIR, as in
# /usr), or with an absolute libdir or includedir, the file names the
# install's folders plainly (prefix=/usr): pkg-config then drops the ones the
# compiler and the linker search anyway, and puts PKG_CONFIG_SYSROOT_DIR
# before the others, for a build against a staging folder. Elsewhere (a
# private prefix) the file finds the prefix from where it lies, one "/.."
# for each folder of <libdir>/pkgconfig, so that the install can be moved.
function(kestrel_pkgconfig template)
  get_filename_component(name ${template} NAME)
  string(REGEX REPLACE "\\.pc\\.in$" "" name ${name})
  if(KESTREL_SYSTEM_LIBDIR OR IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
    set(PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
    set(PC_LIBDIR "${CMAKE_INSTALL_FULL_LIBDIR}")
    set(PC_INCLUDEDIR "${CMAKE_INSTALL_FULL_INCLUDEDIR}")
    # Below the prefix, a folder is named through ${prefix}, as is usual.
    foreach(_var PC_LIBDIR PC_INCLUDEDIR)
      cmake_path(IS_PREFIX PC_PREFIX "${${_var}}" NORMALIZE _below)
      if(_below AND NOT PC_PREFIX STREQUAL "/")
        cmake_path(RELATIVE_PATH ${_var} BASE_DIRECTORY "${PC_PREFIX}")
        set(${_var} "\${prefix}/${${_var}}")
      endif()
    endforeach()
  else()
    cmake_path(SET _pcdir NORMALIZE "/${CMAKE_INSTALL_LIBDIR}/pkgconfig")
    file(RELATIVE_PATH _up "${_pcdir}" "/")
    string(REGEX REPLACE "/$" "" _up "${_up}")
    set(PC_PREFIX "\${pcfiledir}/${_up}")
    set(PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
    set(PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
  endif()
  configure_file(${template} ${PROJECT_BINARY_DIR}/pkgconfig/${name}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/pkgconfig/${name}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endfunction()

kestrel_pkgconfig(${CMAKE_CURRENT_LIST_DIR}/kestrel.pc.in)
kestrel_pkgconfig(${CMAKE_CURRENT_LIST_DIR}/kvclient.pc.in)

include(CMakePackageConfigHelpers)
set(_package_dir ${CMAKE_INSTALL_LIBDIR}/cmake/kestrel)
install(EXPORT kestrelTargets NAMESPACE kestrel:: DESTINATION ${_package_dir})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/kestrelConfig.cmake.in
  ${PROJECT_BINARY_DIR}/cmake/kestrelConfig.cmake
  INSTALL_DESTINATION ${_package_dir}
  PATH_VARS CMAKE_INSTALL_LIBDIR CMAKE_INSTALL_INCLUDEDIR)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/cmake/kestrelConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/cmake/kestrelConfig.cmake ${PROJECT_BINARY_DIR}/cmake/kestrelConfigVersion.cmake
  DESTINATION ${_package_dir})
