# Install-time part of the layout: the configuration file and the systemd
# unit, whose folders and contents depend on the prefix the tree is installed
# into (known only now: cmake --install --prefix, or the package's /usr).
#
# Set by packaging.cmake before this script runs: ORVEK_EXAMPLE_CONFIG,
# ORVEK_UNIT_TEMPLATE, ORVEK_BINDIR, ORVEK_SYSCONFDIR, ORVEK_UNITDIR.

set(prefix "${CMAKE_INSTALL_PREFIX}")
string(REGEX REPLACE "(.)/+$" "\\1" prefix "${prefix}")

# Configuration folder: /etc for the system prefixes, PREFIX/etc otherwise.
if(IS_ABSOLUTE "${ORVEK_SYSCONFDIR}")
  set(etcDir "${ORVEK_SYSCONFDIR}")
elseif(prefix STREQUAL "/usr" OR prefix STREQUAL "/")
  set(etcDir "/${ORVEK_SYSCONFDIR}")
else()
  set(etcDir "${prefix}/${ORVEK_SYSCONFDIR}")
endif()

# Unit folder: a given absolute folder, else the package's (an RPM
# package's, ORVEK_PACKAGE_UNIT_DIR from cpack_project.cmake), else
# /lib/systemd/system for the /usr prefix (where Debian 12 keeps packaged
# units), else PREFIX/lib/systemd/system (/usr/local/lib/systemd/system is
# on systemd's search path).
if(IS_ABSOLUTE "${ORVEK_UNITDIR}")
  set(unitDir "${ORVEK_UNITDIR}")
elseif(NOT "$ENV{ORVEK_PACKAGE_UNIT_DIR}" STREQUAL "")
  set(unitDir "$ENV{ORVEK_PACKAGE_UNIT_DIR}")
elseif(NOT ORVEK_UNITDIR STREQUAL "")
  set(unitDir "${prefix}/${ORVEK_UNITDIR}")
elseif(prefix STREQUAL "/usr" OR prefix STREQUAL "/")
  set(unitDir "/lib/systemd/system")
else()
  set(unitDir "${prefix}/lib/systemd/system")
endif()

if(IS_ABSOLUTE "${ORVEK_BINDIR}")
  set(ORVEK_AGENT_BIN "${ORVEK_BINDIR}/orvek-agent")
else()
  set(ORVEK_AGENT_BIN "${prefix}/${ORVEK_BINDIR}/orvek-agent")
endif()
string(REPLACE "//" "/" ORVEK_AGENT_BIN "${ORVEK_AGENT_BIN}")
set(ORVEK_CONFIG_FILE "${etcDir}/orvek-agent/agent.yml")

# The configuration holds the token: owner read and write only. An existing
# file is the user's own (with the real token in it) and is never replaced;
# the package's conffile handling does the same on upgrades.
set(configOnDisk "$ENV{DESTDIR}${ORVEK_CONFIG_FILE}")
if(EXISTS "${configOnDisk}" OR IS_SYMLINK "${configOnDisk}")
  message(STATUS "Keeping: ${configOnDisk} (already present)")
else()
  file(INSTALL "${ORVEK_EXAMPLE_CONFIG}" DESTINATION "${etcDir}/orvek-agent"
    PERMISSIONS OWNER_READ OWNER_WRITE
    RENAME agent.yml)
endif()

# The unit runs the installed binary on the installed configuration.
set(unitOnDisk "$ENV{DESTDIR}${unitDir}/orvek-agent.service")
message(STATUS "Installing: ${unitOnDisk}")
configure_file("${ORVEK_UNIT_TEMPLATE}" "${unitOnDisk}" @ONLY)
file(CHMOD "${unitOnDisk}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${unitOnDisk}")
