# Installation layout, manual page, Debian package and the tests that check
# them.
#
#   cmake --install BUILD [--prefix P]   P/bin/orvek-agent, P/bin/orvekctl
#                                        P/etc/orvek-agent/agent.yml (0600, kept when present)
#                                        P/lib/systemd/system/orvek-agent.service
#                                        P/share/man/man1/orvek-agent.1.gz
#                                        P/share/man/man1/orvekctl.1.gz (.so of the first)
#   cpack -G DEB (in BUILD)              the same under /usr, with the
#                                        configuration in /etc/orvek-agent and
#                                        the unit in /lib/systemd/system
#   cpack -G RPM (in BUILD)              the same, with the unit in
#                                        /usr/lib/systemd/system
include(GNUInstallDirs)

set(ORVEK_SYSTEMD_UNIT_DIR "" CACHE STRING
  "Folder for the systemd unit; empty: /lib/systemd/system for the /usr prefix, else PREFIX/lib/systemd/system")
set(ORVEK_PACKAGE_MAINTAINER "orvek-agent maintainers <orvek-agent@localhost>" CACHE STRING
  "Maintainer field of the Debian package")

install(TARGETS orvek-agent orvekctl RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The manual page is written by hand, with the build's version put into its
# title line; it is installed compressed, as man(1) and Debian expect. -n
# keeps the package reproducible (no name or time stamp in the gzip
# header). orvekctl's page is a .so request for the same page, which
# documents both.
find_program(ORVEK_GZIP gzip REQUIRED)
set(ORVEK_MANPAGE ${CMAKE_BINARY_DIR}/packaging/orvek-agent.1)
configure_file(${CMAKE_CURRENT_LIST_DIR}/orvek-agent.1 ${ORVEK_MANPAGE} @ONLY)
set(ORVEK_CTL_MANPAGE ${CMAKE_BINARY_DIR}/packaging/orvekctl.1)
file(WRITE ${ORVEK_CTL_MANPAGE} ".so man1/orvek-agent.1\n")
set(ORVEK_MANPAGES_GZ)
foreach(page ${ORVEK_MANPAGE} ${ORVEK_CTL_MANPAGE})
  add_custom_command(OUTPUT ${page}.gz
    COMMAND ${ORVEK_GZIP} -9 -n -c ${page} > ${page}.gz
    DEPENDS ${page}
    COMMENT "Compressing the manual page ${page}"
    VERBATIM)
  list(APPEND ORVEK_MANPAGES_GZ ${page}.gz)
endforeach()
add_custom_target(orvek-manpage ALL DEPENDS ${ORVEK_MANPAGES_GZ})
install(FILES ${ORVEK_MANPAGES_GZ} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# Configuration and unit: their folders and the paths written into the unit
# follow the prefix given at install time.
install(CODE "
  set(ORVEK_EXAMPLE_CONFIG \"${CMAKE_SOURCE_DIR}/agent.example.yml\")
  set(ORVEK_UNIT_TEMPLATE \"${CMAKE_CURRENT_LIST_DIR}/orvek-agent.service\")
  set(ORVEK_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
  set(ORVEK_SYSCONFDIR \"${CMAKE_INSTALL_SYSCONFDIR}\")
  set(ORVEK_UNITDIR \"${ORVEK_SYSTEMD_UNIT_DIR}\")
")
install(SCRIPT ${CMAKE_CURRENT_LIST_DIR}/install_files.cmake)

# The release's licences and SBOM (scripts/release.sh writes the folder):
# PREFIX/share/doc/orvek-agent/{copyright,sbom.spdx.json,licenses/...}.
set(ORVEK_RELEASE_DOCS "" CACHE PATH
  "Folder of licences and SBOM to install under share/doc/orvek-agent (scripts/release.sh)")
if(ORVEK_RELEASE_DOCS)
  install(DIRECTORY ${ORVEK_RELEASE_DOCS}/ DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/orvek-agent
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endif()

# Debian package: cpack -G DEB in the build folder.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME orvek-agent)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${ORVEK_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "host agent that reports machine metrics as HTTP heartbeats")
# CPack puts the summary first and formats the paragraphs for the control file.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "orvek-agent samples the machine at a fixed interval (memory, swap, CPU,
load, file systems, network interfaces, TCP connections and the processes
with the most memory) and posts each sample to a central API server.
Under sustained CPU pressure it can lower the priority of the busiest
process with renice.

The package installs a systemd unit but neither enables nor starts it.")
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# CPack names the build machine's architecture (dpkg --print-architecture);
# a cross build's package is for the target's.
if(CMAKE_CROSSCOMPILING)
  if(CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64")
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
  else()
    message(FATAL_ERROR "no Debian architecture known for the target processor ${CMAKE_SYSTEM_PROCESSOR}")
  endif()
endif()
# Depends comes from the shared libraries the binary links (dpkg-shlibdeps);
# the static binary links none and the package depends on nothing.
if(ORVEK_STATIC)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
else()
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
# The default server URL is https: without the trusted roots every
# heartbeat fails certificate verification.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS ca-certificates)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${CMAKE_CURRENT_LIST_DIR}/debian/conffiles
  ${CMAKE_CURRENT_LIST_DIR}/debian/postinst
  ${CMAKE_CURRENT_LIST_DIR}/debian/prerm
  ${CMAKE_CURRENT_LIST_DIR}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Install into DESTDIR with the real prefix, so that the configuration and
# unit paths computed at install time are the ones of the installed system.
set(CPACK_SET_DESTDIR ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_SOURCE_GENERATOR "")

# RPM package: cpack -G RPM, from the same install rules. The unit goes
# where RPM distributions keep packaged units (cpack_project.cmake); the
# scriptlets are those of the systemd macros written out, so that the
# package builds where the macros are not installed. One static program:
# no automatic requirements.
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/cpack_project.cmake)
set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
set(CPACK_RPM_PACKAGE_RELEASE 1)
set(CPACK_RPM_PACKAGE_LICENSE NOASSERTION)
set(CPACK_RPM_PACKAGE_GROUP "System Environment/Daemons")
set(CPACK_RPM_PACKAGE_DESCRIPTION "orvek-agent samples the machine at a fixed interval (memory, swap, CPU,
load, file systems, network interfaces, TCP connections and the processes
with the most memory) and posts each sample to a central API server.
Under sustained CPU pressure it can lower the priority of the busiest
process with renice.

The package installs a systemd unit but does not start it; whether it is
enabled follows the distribution's presets.")
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|aarch64)$")
  set(CPACK_RPM_PACKAGE_ARCHITECTURE ${CMAKE_SYSTEM_PROCESSOR})
else()
  message(FATAL_ERROR "no RPM architecture known for the target processor ${CMAKE_SYSTEM_PROCESSOR}")
endif()
set(CPACK_RPM_PACKAGE_AUTOREQPROV OFF)
set(CPACK_RPM_POST_INSTALL_SCRIPT_FILE ${CMAKE_CURRENT_LIST_DIR}/rpm/post)
set(CPACK_RPM_PRE_UNINSTALL_SCRIPT_FILE ${CMAKE_CURRENT_LIST_DIR}/rpm/preun)
set(CPACK_RPM_POST_UNINSTALL_SCRIPT_FILE ${CMAKE_CURRENT_LIST_DIR}/rpm/postun)
set(CPACK_RPM_DEFAULT_DIR_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_PACKAGE_RELOCATABLE OFF)
set(CPACK_RPM_PACKAGE_RELOCATABLE OFF)
set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION /usr/lib/systemd /usr/lib/systemd/system /usr/share/man
  /usr/share/man/man1)
set(CPACK_RPM_USER_FILELIST "%config(noreplace) /etc/orvek-agent/agent.yml")
if(ORVEK_RELEASE_DOCS)
  list(APPEND CPACK_RPM_USER_FILELIST "%license /usr/share/doc/orvek-agent/copyright")
endif()
# Reproducible: the build time is the commit's (SOURCE_DATE_EPOCH, which
# the release sets), no file is later than it, the build host is no
# machine's name; the programs are stripped by CPack with the build's own
# strip, so none of rpmbuild's steps after the install runs (its strip is
# the machine's, wrong for a cross build). rpm only lowers later times:
# every file of the build root is set to the release's time.
set(CPACK_RPM_SPEC_MORE_DEFINE "%define _buildhost localhost
%define use_source_date_epoch_as_buildtime 1
%define clamp_mtime_to_source_date_epoch 1
%define _binary_payload w9.gzdio
%define debug_package %{nil}
%define _build_id_links none")
set(CPACK_RPM_SPEC_INSTALL_POST
  "test -z $SOURCE_DATE_EPOCH || find $RPM_BUILD_ROOT -exec touch -h -d @$SOURCE_DATE_EPOCH {} +")
include(CPack)

# Tests that install what the rules above produce: into a temporary prefix,
# and as a package (onto this machine when run as root, else into a
# temporary root).
if(ORVEK_BUILD_TESTS)
  add_test(NAME install
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/tests/install_test.sh ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR})
  add_test(NAME package
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/tests/package_test.sh ${CMAKE_BINARY_DIR})
  # Both install the same build tree (and write its install manifest): one
  # at a time.
  set_tests_properties(install package PROPERTIES LABELS package TIMEOUT 600
    RESOURCE_LOCK orvek-install-tree)
  # The set-up's wait for the package manager's lock, against a lock held
  # on a private dpkg database.
  add_test(NAME apt_wait
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/tests/apt_wait_test.sh ${CMAKE_SOURCE_DIR})
  set_tests_properties(apt_wait PROPERTIES LABELS package TIMEOUT 300 SKIP_RETURN_CODE 77)

  # The SBOM writer on a fixture of linked components and image packages.
  add_test(NAME sbom
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/tests/sbom_test.sh ${CMAKE_SOURCE_DIR})
  set_tests_properties(sbom PROPERTIES LABELS package TIMEOUT 120)

  # The package under a real systemd, and the container image as a pod
  # runs it, each on a Debian 12 root booted with systemd-nspawn (label
  # system; as root only, skipped otherwise). The roots and the image are
  # kept in BUILD/system-test. Not in sanitizer builds: their package would
  # need the sanitizer runtimes inside the root.
  if(NOT ORVEK_SANITIZE)
    set(ORVEK_TEST_DEB ${CMAKE_BINARY_DIR}/system-test/deb/orvek-agent.deb)
    add_test(NAME system_deb
      COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/tests/make_deb.sh ${CMAKE_BINARY_DIR} ${CMAKE_BINARY_DIR}/system-test/deb)
    set_tests_properties(system_deb PROPERTIES LABELS system TIMEOUT 300
      RESOURCE_LOCK orvek-install-tree FIXTURES_SETUP orvek-deb)
    add_test(NAME system_unit
      COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/tests/system_test.sh ${CMAKE_BINARY_DIR} ${ORVEK_TEST_DEB}
        $<TARGET_FILE:orvek-receiver>)
    add_test(NAME system_pod
      COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/tests/pod_test.sh ${CMAKE_BINARY_DIR} ${ORVEK_TEST_DEB}
        $<TARGET_FILE:orvek-receiver>)
    # The same unit on Debian 11, whose systemd (247) is the oldest the unit
    # supports.
    add_test(NAME system_unit_bullseye
      COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/tests/system_test.sh ${CMAKE_BINARY_DIR} ${ORVEK_TEST_DEB}
        $<TARGET_FILE:orvek-receiver> bullseye)
    set_tests_properties(system_unit system_unit_bullseye system_pod PROPERTIES LABELS system TIMEOUT 900
      FIXTURES_REQUIRED orvek-deb SKIP_RETURN_CODE 77)
  endif()

  # The agent in roots of other layouts (an empty one, Debian 11, 12 and
  # 13, RHEL's and Alpine's places for the trusted roots), each run as a
  # container runtime runs it, its names from /etc/hosts and from a name
  # server on loopback, and on the system calls of older kernels (label
  # system; as root only, skipped otherwise). The Debian roots are kept in
  # BUILD/system-test. The helpers below are its own. Static builds only: a
  # dynamic agent needs the libraries of this machine in every root.
  if(ORVEK_STATIC)
    find_package(OpenSSL REQUIRED)
    add_executable(orvek-test-name-server ${CMAKE_SOURCE_DIR}/tests/support/anywhere/name_server.cpp)
    add_executable(orvek-test-front ${CMAKE_SOURCE_DIR}/tests/support/anywhere/front.cpp)
    target_link_libraries(orvek-test-front PRIVATE OpenSSL::SSL Threads::Threads)
    add_executable(orvek-test-contain ${CMAKE_SOURCE_DIR}/tests/support/anywhere/contain.cpp)
    if(NOT ORVEK_SANITIZE)
      add_test(NAME system_anywhere
        COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/tests/anywhere_test.sh ${CMAKE_BINARY_DIR}
          $<TARGET_FILE:orvek-agent> $<TARGET_FILE:orvek-receiver> $<TARGET_FILE:orvek-test-name-server>
          $<TARGET_FILE:orvek-test-front> $<TARGET_FILE:orvek-test-contain>)
      set_tests_properties(system_anywhere PROPERTIES LABELS system TIMEOUT 1200 SKIP_RETURN_CODE 77)
    endif()
  endif()

  # The Kubernetes manifest against the API's schema (label deploy).
  add_test(NAME kubernetes_manifest
    COMMAND bash ${CMAKE_SOURCE_DIR}/deploy/kubernetes/check/manifest_check.sh ${CMAKE_BINARY_DIR})
  set_tests_properties(kubernetes_manifest PROPERTIES LABELS deploy TIMEOUT 300 SKIP_RETURN_CODE 77)

  # The unit's capabilities tried out against the kernel.
  add_test(NAME unit_capabilities
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/tests/unit_capabilities_test.sh ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR})
  set_tests_properties(unit_capabilities PROPERTIES LABELS package TIMEOUT 120)
endif()
