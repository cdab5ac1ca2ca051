# Installation: the CMake package and the pkg-config file.  The Debian
# packages are built from debian/ (tools/package.sh).
include(CMakePackageConfigHelpers)

set(PLAKOR_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/plakor)

install(TARGETS plakor EXPORT plakorTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

# The console's manual page, made by the build.
set(PLAKOR_CONSOLE_MANPAGE ${PROJECT_BINARY_DIR}/docs/plakor-console.1)

# The build tree keeps the library under the same LIBDIR as an installation,
# so that the console (one folder deep, in tools/) finds it there by the
# RUNPATH it has when installed.
if(NOT IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set_target_properties(plakor PROPERTIES
      LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/${CMAKE_INSTALL_LIBDIR})
endif()

if(TARGET plakor-console)
  # The console finds the library beside it wherever the tree is put, by a
  # RUNPATH relative to its own place.  One RUNPATH serves the build tree and
  # an installation, so it is linked in as it is: rewriting it at install
  # time would make CMake pad the build tree's RUNPATH with an empty entry,
  # which the loader takes for the current directory.
  file(RELATIVE_PATH _plakor_bin_to_lib
       /${CMAKE_INSTALL_BINDIR} /${CMAKE_INSTALL_LIBDIR})
  get_target_property(_plakor_console_rpath plakor-console INSTALL_RPATH)
  if(NOT _plakor_console_rpath)
    set_target_properties(plakor-console PROPERTIES
        INSTALL_RPATH "$ORIGIN/${_plakor_bin_to_lib}")
    if(NOT IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}"
       AND CMAKE_INSTALL_BINDIR MATCHES "^[^/]+$")
      set_target_properties(plakor-console PROPERTIES
          BUILD_WITH_INSTALL_RPATH ON)
    endif()
  endif()
  # A program, not in the export set: the CMake package (in libplakor-dev)
  # must not name a file of another package (plakor-console).
  install(TARGETS plakor-console
          RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  # Made from docs/plakor-console.1.in by tools/CMakeLists.txt.
  install(FILES ${PLAKOR_CONSOLE_MANPAGE}
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  # Where bash-completion looks for a command's completion by its name.
  install(FILES ${PROJECT_SOURCE_DIR}/tools/console/plakor-console.bash
          DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
          RENAME plakor-console)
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

# The prefix is known only when installing (cmake --install --prefix may
# name another), so the .pc file is written then, from a configured template.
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
