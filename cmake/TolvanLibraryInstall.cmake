# Installing the library for applications: the public C headers under
# <includedir>/tolvan/, laid out as in the source tree (an application adds
# <includedir>/tolvan to its include path and writes
# #include "sec/execute_request.h"), the static library, a pkg-config file
# and a CMake package giving Tolvan::tolvan. Everything goes to the
# "development" component; the programs are installed by rules of their own.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(TOLVAN_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/Tolvan)

get_property(layers GLOBAL PROPERTY TOLVAN_LIBRARY_LAYERS)
foreach(layer ${layers})
  get_target_property(headers layer-${layer}-headers TOLVAN_INSTALLED_HEADERS)
  foreach(header ${headers})
    get_filename_component(folder ${header} DIRECTORY)
    install(FILES ${CMAKE_SOURCE_DIR}/${header}
      DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tolvan/${folder}
      COMPONENT development)
  endforeach()
endforeach()

target_include_directories(tolvan INTERFACE
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/tolvan>)
# The library is C++ behind C headers: an application in C, linked by the C
# compiler, needs the C++ runtime named.
target_link_libraries(tolvan INTERFACE $<INSTALL_INTERFACE:stdc++>)
install(TARGETS tolvan EXPORT TolvanTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
install(EXPORT TolvanTargets NAMESPACE Tolvan::
  DESTINATION ${TOLVAN_INSTALL_CMAKEDIR} COMPONENT development)

configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/TolvanConfig.cmake.in
  ${CMAKE_BINARY_DIR}/package/TolvanConfig.cmake
  INSTALL_DESTINATION ${TOLVAN_INSTALL_CMAKEDIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/package/TolvanConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES
  ${CMAKE_BINARY_DIR}/package/TolvanConfig.cmake
  ${CMAKE_BINARY_DIR}/package/TolvanConfigVersion.cmake
  DESTINATION ${TOLVAN_INSTALL_CMAKEDIR} COMPONENT development)

# A static library: its users link what it needs, so the system libraries
# and the C++ runtime are in Libs, not Libs.private (a C program links with
# the C compiler, which adds no C++ runtime).
list(TRANSFORM TOLVAN_SYSTEM_LIBRARIES PREPEND "-l" OUTPUT_VARIABLE TOLVAN_PC_LIBRARIES)
list(JOIN TOLVAN_PC_LIBRARIES " " TOLVAN_PC_LIBRARIES)
# The prefix is written at install time, so that the file names the prefix
# the files went to, also when it is chosen then (cmake --install --prefix).
set(TOLVAN_PC_PREFIX "@CMAKE_INSTALL_PREFIX@")
foreach(kind LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${kind}}")
    set(TOLVAN_PC_${kind} "${CMAKE_INSTALL_${kind}}")
  else()
    set(TOLVAN_PC_${kind} "\${prefix}/${CMAKE_INSTALL_${kind}}")
  endif()
endforeach()
configure_file(${CMAKE_SOURCE_DIR}/cmake/tolvan.pc.in ${CMAKE_BINARY_DIR}/package/tolvan.pc.in @ONLY)
install(CODE "configure_file(\"${CMAKE_BINARY_DIR}/package/tolvan.pc.in\"
  \"${CMAKE_BINARY_DIR}/package/tolvan.pc\" @ONLY)" COMPONENT development)
install(FILES ${CMAKE_BINARY_DIR}/package/tolvan.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)
