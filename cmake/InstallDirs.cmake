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
