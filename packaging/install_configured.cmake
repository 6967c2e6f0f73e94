# Install step for the files that name installed paths: the systemd units and
# the service's configuration. Runs at install time, when the prefix (and
# DESTDIR) of this install are known.

if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(TALVORO_SYSCONFDIR "/etc")
else()
  set(TALVORO_SYSCONFDIR "${CMAKE_INSTALL_PREFIX}/etc")
endif()
set(TALVORO_SBINDIR "${CMAKE_INSTALL_PREFIX}/sbin")

# One directory per prefix, so that installs for different prefixes never
# share a generated file.
string(MD5 prefix_key "$ENV{DESTDIR}|${CMAKE_INSTALL_PREFIX}")
set(generated "${TALVORO_PACKAGING_BINARY_DIR}/installed/${prefix_key}")
configure_file("${TALVORO_PACKAGING_SOURCE_DIR}/systemd/talvorod.service.in" "${generated}/talvorod.service" @ONLY)
configure_file("${TALVORO_PACKAGING_SOURCE_DIR}/systemd/talvorod-early-boot.service.in"
               "${generated}/talvorod-early-boot.service" @ONLY)

# file(INSTALL) is what install() itself uses: it honours DESTDIR and
# records the files in the install manifest.
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/system" TYPE FILE
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ FILES "${generated}/talvorod.service"
     "${generated}/talvorod-early-boot.service")
file(INSTALL DESTINATION "${TALVORO_SYSCONFDIR}/talvoro" TYPE FILE
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ FILES "${TALVORO_PACKAGING_BINARY_DIR}/talvorod.json")
