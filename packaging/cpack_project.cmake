# Read by cpack for each package it makes (CPACK_PROJECT_CONFIG_FILE). The
# install rules run inside cpack, after this file: an RPM package keeps its
# unit in /usr/lib/systemd/system, where RPM distributions keep packaged
# units, a Debian one in /lib/systemd/system (install_files.cmake).
if(CPACK_GENERATOR STREQUAL "RPM")
  set(ENV{ORVEK_PACKAGE_UNIT_DIR} /usr/lib/systemd/system)
else()
  unset(ENV{ORVEK_PACKAGE_UNIT_DIR})
endif()
