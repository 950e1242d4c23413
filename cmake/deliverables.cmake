# The two deliverables that carry the key remote and the platform modules.
#
#   libkestrel  shared library: kestrel + kvlibrc_client + the platform engine and units
#   kvclient.o  relocatable object (ld -r): kvlibrc_client + the platform engine and units;
#               the tvlink symbols stay undefined, for the linking program to resolve.
#
# keyremote/ defines the object libraries kestrel_keys and kvlibrc_client,
# platformapi/ defines platformapi_engine and platformapi_units.

set(_platform_objects $<TARGET_OBJECTS:platformapi_engine> $<TARGET_OBJECTS:platformapi_units>)

add_library(kestrel SHARED
  $<TARGET_OBJECTS:kestrel_keys> $<TARGET_OBJECTS:kvlibrc_client> ${_platform_objects})
target_link_libraries(kestrel PUBLIC tvlink)
# libkestrel.so.0 (SONAME) -> libkestrel.so.<version>; libkestrel.so is the link name.
set_target_properties(kestrel PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${KESTREL_SOVERSION})
foreach(_unit kestrel_keys kvlibrc_client platformapi_units)
  target_include_directories(kestrel PUBLIC $<TARGET_PROPERTY:${_unit},INTERFACE_INCLUDE_DIRECTORIES>)
  add_dependencies(kestrel ${_unit})
endforeach()
install(TARGETS kestrel LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
configure_file(${CMAKE_CURRENT_LIST_DIR}/kestrel.pc.in ${CMAKE_BINARY_DIR}/kestrel.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/kestrel.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

set(_kvclient_objects $<TARGET_OBJECTS:kvlibrc_client> ${_platform_objects})
set(KVCLIENT_OBJECT ${CMAKE_BINARY_DIR}/kvclient.o)
add_custom_command(OUTPUT ${KVCLIENT_OBJECT}
  COMMAND ${CMAKE_LINKER} -r -o ${KVCLIENT_OBJECT} ${_kvclient_objects}
  # The units' internal (hidden) helpers become local, so they cannot clash
  # with the linking program's own names.
  COMMAND ${CMAKE_OBJCOPY} --localize-hidden ${KVCLIENT_OBJECT}
  DEPENDS ${_kvclient_objects}
  COMMAND_EXPAND_LISTS
  COMMENT "Linking relocatable object kvclient.o")
add_custom_target(kvclient ALL DEPENDS ${KVCLIENT_OBJECT})
add_dependencies(kvclient kvlibrc_client platformapi_engine platformapi_units)
install(FILES ${KVCLIENT_OBJECT} DESTINATION ${CMAKE_INSTALL_LIBDIR})
