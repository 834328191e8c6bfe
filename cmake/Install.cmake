# What `cmake --install` puts into a prefix:
#
#   lib/libVCore.so.1.3.0, libVMedia.so.1.3.0, libVDevices.so.1.3.0
#       (with their SONAME links libV*.so.1 and the development links libV*.so)
#   include/halden/VCore.h, VMedia.h, VDevices.h, VHost.h
#   lib/cmake/HaldenHost/      find_package(HaldenHost) with the targets
#                              Halden::VCore, Halden::VMedia, Halden::VDevices
#   lib/pkgconfig/haldenhost.pc
#   lib/halden/plugins/libVdmHalden.so   the host's default plug-in directory
#   bin/mxpeg
#
# Everything installed finds its libraries relative to itself ($ORIGIN), and
# the host looks for plug-ins next to libVCore, so a prefix works wherever it
# is put (`cmake --install build --prefix /anywhere`).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(HALDEN_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/halden)
set(HALDEN_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/HaldenHost)
set(HALDEN_INSTALL_PKGCONFIGDIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
# Must stay "halden/plugins" below the directory of libVCore: that is where
# VHostPluginLoadByName looks by default.
set(HALDEN_INSTALL_PLUGINDIR ${CMAKE_INSTALL_LIBDIR}/halden/plugins)

get_target_property(HALDEN_HOST_VERSION VCore VERSION)

# $ORIGIN-relative run paths from one install directory to the library dir.
function(halden_origin_rpath out fromDir)
  file(RELATIVE_PATH rel /prefix/${fromDir} /prefix/${CMAKE_INSTALL_LIBDIR})
  string(REGEX REPLACE "/$" "" rel "${rel}")
  if(rel STREQUAL "")
    set(${out} "$ORIGIN" PARENT_SCOPE)
  else()
    set(${out} "$ORIGIN/${rel}" PARENT_SCOPE)
  endif()
endfunction()

# ------------------------------------------------------------- host SDK

halden_origin_rpath(sdk_rpath ${CMAKE_INSTALL_LIBDIR})
set_target_properties(VMedia VDevices PROPERTIES INSTALL_RPATH "${sdk_rpath}")

install(TARGETS VCore VMedia VDevices
  EXPORT HaldenHostTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${HALDEN_INSTALL_INCLUDEDIR})
install(FILES
    ${PROJECT_SOURCE_DIR}/host/include/VCore.h
    ${PROJECT_SOURCE_DIR}/host/include/VMedia.h
    ${PROJECT_SOURCE_DIR}/host/include/VDevices.h
    ${PROJECT_SOURCE_DIR}/host/include/VHost.h
  DESTINATION ${HALDEN_INSTALL_INCLUDEDIR})

install(EXPORT HaldenHostTargets
  NAMESPACE Halden::
  DESTINATION ${HALDEN_INSTALL_CMAKEDIR})
configure_package_config_file(
  ${PROJECT_SOURCE_DIR}/cmake/HaldenHostConfig.cmake.in
  ${PROJECT_BINARY_DIR}/cmake/HaldenHostConfig.cmake
  INSTALL_DESTINATION ${HALDEN_INSTALL_CMAKEDIR}
  PATH_VARS HALDEN_INSTALL_INCLUDEDIR HALDEN_INSTALL_PLUGINDIR)
# One SONAME major number per ABI: a newer minor version serves older callers.
write_basic_package_version_file(
  ${PROJECT_BINARY_DIR}/cmake/HaldenHostConfigVersion.cmake
  VERSION ${HALDEN_HOST_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES
    ${PROJECT_BINARY_DIR}/cmake/HaldenHostConfig.cmake
    ${PROJECT_BINARY_DIR}/cmake/HaldenHostConfigVersion.cmake
  DESTINATION ${HALDEN_INSTALL_CMAKEDIR})

# The .pc file names its prefix relative to its own directory, so it stays
# right when the prefix moves.
file(RELATIVE_PATH HALDEN_PC_PREFIX_FROM_PCFILEDIR
  /prefix/${HALDEN_INSTALL_PKGCONFIGDIR} /prefix)
string(REGEX REPLACE "/$" "" HALDEN_PC_PREFIX_FROM_PCFILEDIR "${HALDEN_PC_PREFIX_FROM_PCFILEDIR}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/haldenhost.pc.in
  ${PROJECT_BINARY_DIR}/cmake/haldenhost.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/cmake/haldenhost.pc
  DESTINATION ${HALDEN_INSTALL_PKGCONFIGDIR})

# ------------------------------------------------------------- plug-in

if(TARGET VdmHalden)
  halden_origin_rpath(plugin_rpath ${HALDEN_INSTALL_PLUGINDIR})
  set_target_properties(VdmHalden PROPERTIES INSTALL_RPATH "${plugin_rpath}")
  install(TARGETS VdmHalden
    LIBRARY DESTINATION ${HALDEN_INSTALL_PLUGINDIR})
endif()

# ------------------------------------------------------------- programs

if(TARGET mxpeg)
  halden_origin_rpath(bin_rpath ${CMAKE_INSTALL_BINDIR})
  set_target_properties(mxpeg PROPERTIES INSTALL_RPATH "${bin_rpath}")
  install(TARGETS mxpeg RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
