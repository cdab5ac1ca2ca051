# Installation, the CMake package, pkg-config file and the Debian package.
include(CMakePackageConfigHelpers)

set(PLAKOR_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/plakor)

install(TARGETS plakor EXPORT plakorTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

if(TARGET plakor-console)
  # Find the library beside the installed tree wherever the tree is put.
  file(RELATIVE_PATH _plakor_bin_to_lib
       /${CMAKE_INSTALL_BINDIR} /${CMAKE_INSTALL_LIBDIR})
  get_target_property(_plakor_console_rpath plakor-console INSTALL_RPATH)
  if(NOT _plakor_console_rpath)
    set_target_properties(plakor-console PROPERTIES
        INSTALL_RPATH "$ORIGIN/${_plakor_bin_to_lib}")
  endif()
  install(TARGETS plakor-console EXPORT plakorTargets
          RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

# Made from docs/plakor-console.1.in by tools/CMakeLists.txt.
if(TARGET plakor-console)
  install(FILES ${PROJECT_BINARY_DIR}/docs/plakor-console.1
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()

install(EXPORT plakorTargets NAMESPACE plakor::
        FILE plakorTargets.cmake DESTINATION ${PLAKOR_CMAKE_DIR})
configure_package_config_file(cmake/plakorConfig.cmake.in
    ${PROJECT_BINARY_DIR}/plakorConfig.cmake
    INSTALL_DESTINATION ${PLAKOR_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/plakorConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/plakorConfig.cmake
              ${PROJECT_BINARY_DIR}/plakorConfigVersion.cmake
        DESTINATION ${PLAKOR_CMAKE_DIR})

# The prefix is known only when installing (cpack installs under its own
# prefix), so the .pc file is written then, from a configured template.
foreach(_dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${_dir}}")
    set(PLAKOR_PC_${_dir} "${CMAKE_INSTALL_${_dir}}")
  else()
    set(PLAKOR_PC_${_dir} "\${prefix}/${CMAKE_INSTALL_${_dir}}")
  endif()
endforeach()
set(PLAKOR_PC_PREFIX "@PLAKOR_PC_PREFIX@")
configure_file(cmake/plakor.pc.in ${PROJECT_BINARY_DIR}/plakor.pc.in @ONLY)
install(CODE "
  set(PLAKOR_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  configure_file(\"${PROJECT_BINARY_DIR}/plakor.pc.in\"
                 \"${PROJECT_BINARY_DIR}/plakor.pc\" @ONLY)")
install(FILES ${PROJECT_BINARY_DIR}/plakor.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

foreach(_doc LICENSE CHANGELOG.md docs/file-format.md)
  if(EXISTS ${PROJECT_SOURCE_DIR}/${_doc})
    install(FILES ${_doc} DESTINATION ${CMAKE_INSTALL_DOCDIR})
  endif()
endforeach()

set(PLAKOR_PACKAGE_MAINTAINER "The plakor authors <maintainers@plakor.invalid>"
    CACHE STRING "Maintainer field of the Debian package")

set(CPACK_PACKAGE_NAME plakor)
set(CPACK_PACKAGE_VENDOR "the plakor authors")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION
    "libplakor keeps the list of a host application's vision, motor and robot \
plug-in libraries in an enciphered file and answers an operator's text \
commands. This package holds the shared library, its C header, the CMake and \
pkg-config files, and the plakor-console program.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_GENERATOR DEB TGZ)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${PLAKOR_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
find_program(PLAKOR_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(PLAKOR_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  # What dpkg-shlibdeps reports for a build on Debian 12.
  set(CPACK_DEBIAN_PACKAGE_DEPENDS
      "libc6 (>= 2.34), libgcc-s1 (>= 3.0), libstdc++6 (>= 5.2)")
  if(TARGET plakor-console)
    get_target_property(_plakor_editing plakor-console PLAKOR_LINE_EDITING)
    if(_plakor_editing)
      string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS ", libedit2")
    endif()
  endif()
endif()
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
