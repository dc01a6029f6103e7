# Where the system looks for what the services install: the D-Bus system
# bus policies and activation files, the systemd units, sysusers.d and
# tmpfiles.d, bash completions. These are the system's own directories
# (asked of pkg-config), not directories below the install prefix: a bus
# started from /usr never reads /usr/local/share/dbus-1/system.d. Each is a
# cache variable, so a packager or a scratch install can point it elsewhere.
#
# The programs themselves and the library keep following the install prefix
# (GNUInstallDirs); the units name the programs by the prefix in force when
# they are installed.
include(GNUInstallDirs)
find_package(PkgConfig QUIET)

# recindexer_system_dir(VAR DOC PKG PKGVAR SUFFIX FALLBACK): VAR from
# pkg-config's PKGVAR of module PKG (with SUFFIX appended), else FALLBACK.
function(recindexer_system_dir var doc pkg pkgvar suffix fallback)
  set(_value "")
  if(PKG_CONFIG_FOUND)
    execute_process(COMMAND ${PKG_CONFIG_EXECUTABLE} --variable=${pkgvar} ${pkg}
      OUTPUT_VARIABLE _value OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE _rc)
    if(NOT _rc EQUAL 0)
      set(_value "")
    endif()
  endif()
  if(_value STREQUAL "")
    set(_value "${fallback}")
  else()
    set(_value "${_value}${suffix}")
  endif()
  set(${var} "${_value}" CACHE PATH "${doc}")
endfunction()

recindexer_system_dir(RECINDEXER_DBUS_SYSTEM_POLICY_DIR
  "D-Bus system bus policies (busconfig files)" dbus-1 datadir /dbus-1/system.d /usr/share/dbus-1/system.d)
recindexer_system_dir(RECINDEXER_DBUS_SYSTEM_SERVICES_DIR
  "D-Bus system bus activation files" dbus-1 datadir /dbus-1/system-services /usr/share/dbus-1/system-services)
recindexer_system_dir(RECINDEXER_DBUS_INTERFACES_DIR
  "D-Bus introspection files" dbus-1 datadir /dbus-1/interfaces /usr/share/dbus-1/interfaces)
recindexer_system_dir(RECINDEXER_SYSTEMD_UNIT_DIR
  "systemd system units" systemd systemdsystemunitdir "" /lib/systemd/system)
recindexer_system_dir(RECINDEXER_SYSUSERS_DIR
  "sysusers.d files (system users and groups)" systemd sysusersdir "" /usr/lib/sysusers.d)
recindexer_system_dir(RECINDEXER_TMPFILES_DIR
  "tmpfiles.d files" systemd tmpfilesdir "" /usr/lib/tmpfiles.d)
recindexer_system_dir(RECINDEXER_BASH_COMPLETION_DIR
  "bash completions" bash-completion completionsdir "" ${CMAKE_INSTALL_FULL_DATADIR}/bash-completion/completions)

# Install components: Runtime (the programs and shared libraries),
# Development (headers, pkg-config and CMake files, examples, the interface
# description) and Services (units, bus policies and activation files,
# sysusers.d and tmpfiles.d files). What names none is for development.
set(CMAKE_INSTALL_DEFAULT_COMPONENT_NAME Development)

# Man pages made with help2man from the programs' --help and --version, when
# help2man is there and the programs run where they are built.
find_program(RECINDEXER_HELP2MAN help2man)
if(RECINDEXER_HELP2MAN AND NOT CMAKE_CROSSCOMPILING)
  set(_man_default ON)
else()
  set(_man_default OFF)
endif()
option(RECINDEXER_MAN_PAGES "Make and install man pages with help2man" ${_man_default})

# recindexer_man_page(TARGET SECTION DESCRIPTION)
function(recindexer_man_page target section description)
  if(NOT RECINDEXER_MAN_PAGES)
    return()
  endif()
  get_target_property(_name ${target} OUTPUT_NAME)
  if(NOT _name)
    set(_name ${target})
  endif()
  set(_page ${CMAKE_CURRENT_BINARY_DIR}/${_name}.${section})
  # Leak checks of a sanitizer build have no say in a help text.
  add_custom_command(OUTPUT ${_page}
    COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0
      ${RECINDEXER_HELP2MAN} --no-info --no-discard-stderr --section=${section} --name=${description}
      --output=${_page} $<TARGET_FILE:${target}>
    DEPENDS ${target} VERBATIM)
  add_custom_target(${target}-man ALL DEPENDS ${_page})
  install(FILES ${_page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT Runtime)
endfunction()
