# Install rules of the programs and the files that go with them.
#
# Two kinds of places:
# - under the prefix (GNUInstallDirs): the command, its shipped tool,
#   manual pages, completion;
# - under the system root: what the code finds by a fixed, compiled-in path
#   (the trampoline, the PAM service, the policy file) or by its search
#   (the machine-wide copy of the tool). These ignore the prefix.
# DESTDIR goes before both.
#
# The set-user-ID modes are set here, but an install by hand gives no one a
# way to update them: on a real machine a package manager owns these files
# and replaces them with security updates.
include(GNUInstallDirs)

string(REGEX REPLACE "/+$" "" tolvan_root "${TOLVAN_SYSTEM_ROOT}")

# The command finds its tool beside its executable's resolved path, so both
# live in one folder and the command in bin is a link to it.
set(TOLVAN_INSTALL_PROGRAMDIR "libexec/tolvan-prefs" CACHE STRING
    "Folder, relative to the prefix, of tolvan-prefs and its shipped helper tool")
# Where the search of the system domain looks: application support
# (<root>/usr/libexec), subfolder and name of app/helper_tool_place.hpp.
set(tolvan_system_copy_dir "${tolvan_root}/usr/libexec/Tolvan")
set(tolvan_trampoline_dir "${tolvan_root}/usr/libexec/tolvan")

set(tolvan_program_mode
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(tolvan_data_mode OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

install(TARGETS tolvan-prefs tolvan-helper
  RUNTIME DESTINATION ${TOLVAN_INSTALL_PROGRAMDIR}
  PERMISSIONS ${tolvan_program_mode})
# The prefix may be given only at install time (cmake --install --prefix),
# so the link is worked out there.
install(CODE "
  set(bin \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  file(RELATIVE_PATH target \"\${bin}\"
    \"\${CMAKE_INSTALL_PREFIX}/${TOLVAN_INSTALL_PROGRAMDIR}/tolvan-prefs\")
  message(STATUS \"Installing: \$ENV{DESTDIR}\${bin}/tolvan-prefs -> \${target}\")
  file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${bin}\")
  file(CREATE_LINK \"\${target}\" \"\$ENV{DESTDIR}\${bin}/tolvan-prefs\" SYMBOLIC)
")

# The machine-wide copy: the template itself (install keeps its
# modification time), root's and 04555, so no user needs a copy of their own.
install(PROGRAMS $<TARGET_FILE:tolvan-helper>
  DESTINATION ${tolvan_system_copy_dir}
  PERMISSIONS OWNER_READ OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE SETUID)

install(TARGETS tolvan-authexec
  RUNTIME DESTINATION ${tolvan_trampoline_dir}
  PERMISSIONS ${tolvan_program_mode} SETUID)

install(FILES ${CMAKE_SOURCE_DIR}/data/pam.d/tolvan
  DESTINATION ${tolvan_root}/etc/pam.d PERMISSIONS ${tolvan_data_mode})
install(FILES ${CMAKE_SOURCE_DIR}/data/authorization
  DESTINATION ${tolvan_root}/etc/tolvan PERMISSIONS ${tolvan_data_mode})
# The admin right as a polkit action, where polkitd reads actions: on a
# desktop the session's agent asks for it.
install(FILES ${CMAKE_SOURCE_DIR}/data/org.tolvan.policy
  DESTINATION ${CMAKE_INSTALL_DATADIR}/polkit-1/actions PERMISSIONS ${tolvan_data_mode})

foreach(page tolvan-prefs.1 tolvan-authorization.5 tolvan-helper.8 tolvan-authexec.8)
  string(REGEX REPLACE ".*\\." "" section ${page})
  install(FILES ${CMAKE_SOURCE_DIR}/docs/man/${page}
    DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} PERMISSIONS ${tolvan_data_mode})
endforeach()
install(FILES ${CMAKE_SOURCE_DIR}/data/bash-completion/tolvan-prefs
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
  PERMISSIONS ${tolvan_data_mode})

# The helper service's units, the same files the package ships, so that an
# install from source has the service too (docs/service.md). Their folder is
# systemd's own, under the system root like the other fixed places; enabling
# the socket is left to whoever installs (systemctl enable --now
# tolvan-helper.socket), as a package's scripts would do it.
find_package(PkgConfig QUIET)
set(tolvan_default_unit_dir "/lib/systemd/system")
if(PKG_CONFIG_FOUND)
  pkg_get_variable(tolvan_systemd_unit_dir systemd systemdsystemunitdir)
  if(tolvan_systemd_unit_dir)
    set(tolvan_default_unit_dir "${tolvan_systemd_unit_dir}")
  endif()
endif()
set(TOLVAN_SYSTEMD_UNIT_DIR "${tolvan_default_unit_dir}" CACHE PATH
    "Folder of systemd's system units, under the system root (default: systemd's systemdsystemunitdir)")
# The service runs the tool shipped beside tolvan-prefs, wherever the prefix
# put it (known only at install time); under /usr the unit is the package's
# byte for byte.
install(CODE "
  file(READ \"${CMAKE_SOURCE_DIR}/debian/tolvan@.tolvan-helper.service\" unit)
  string(REPLACE \"ExecStart=/usr/libexec/tolvan-prefs/tolvan-helper\"
    \"ExecStart=\${CMAKE_INSTALL_PREFIX}/${TOLVAN_INSTALL_PROGRAMDIR}/tolvan-helper\" unit \"\${unit}\")
  file(WRITE \"${CMAKE_BINARY_DIR}/units/tolvan-helper@.service\" \"\${unit}\")
")
install(FILES ${CMAKE_SOURCE_DIR}/debian/tolvan.tolvan-helper.socket
  DESTINATION ${tolvan_root}${TOLVAN_SYSTEMD_UNIT_DIR}
  RENAME tolvan-helper.socket PERMISSIONS ${tolvan_data_mode})
install(FILES ${CMAKE_BINARY_DIR}/units/tolvan-helper@.service
  DESTINATION ${tolvan_root}${TOLVAN_SYSTEMD_UNIT_DIR} PERMISSIONS ${tolvan_data_mode})
