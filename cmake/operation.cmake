# Operation of the built service: the metrics endpoint's HTTP library,
# install rules, systemd units and the Debian package.
#
#   cmake --install build/release --prefix /usr/local
#   scripts/package.sh            (cpack -G DEB, installs under /usr)

include(GNUInstallDirs)

# The metrics endpoint of kl_vuza_main serves HTTP with cpp-httplib.
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
target_link_libraries(kl_service PUBLIC PkgConfig::HTTPLIB)

set(KL_STATE_DIR_DEFAULT "/var/lib/kl-stp" CACHE PATH "state directory of the installed service")

# Programs: the service and its password service are system programs; the
# operator's commands go to bin/.
install(TARGETS kl_vuza_main kl_vuza kl_passd kl_setup RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
install(TARGETS kl_vuza_abort kbc_com_interface kl_crypt_password RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# Stand-ins of the data stores: the dedup store server and the directory object store's admin command.
install(TARGETS kl_dedup_server kl_osclt_admin RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The virtual tape library is the default media-server library of the worker.
install(TARGETS kl_kbc_com kms_simctl kl_kms_operator RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS kms_sim LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/kl-stp)

# Defaults and examples the operator copies into the state directory.
install(FILES ${CMAKE_SOURCE_DIR}/packaging/kbc_com_interface.rules.example
        DESTINATION ${CMAKE_INSTALL_DATADIR}/kl-stp)
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/docs/architecture.md
              ${CMAKE_SOURCE_DIR}/docs/operator-guide.md
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/kl-stp)

# The units name the programs by their installed path, which is known only
# when installing (cmake --install --prefix, or the package's /usr), so they
# are written then.
install(CODE "
  set(KL_SBINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_SBINDIR}\")
  set(KL_DOCDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/doc/kl-stp\")
  foreach(unit kl-stp.service kl-stp-passd.service)
    set(dest \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/systemd/system/\${unit}\")
    message(STATUS \"Installing: \${dest}\")
    configure_file(\"${CMAKE_SOURCE_DIR}/packaging/systemd/\${unit}.in\" \"\${dest}\" @ONLY)
  endforeach()
")

# Debian package: kl-stp_<version>_<arch>.deb. Its postinst creates the
# system user kl-stp and /var/lib/kl-stp; kl_setup fills the state directory
# on the first start of the service.
set(CPACK_PACKAGE_NAME "kl-stp")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "STP Service developers")
set(CPACK_PACKAGE_CONTACT "STP Service developers <stp-service@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "STP Service: data-transfer service of a backup system")
set(CPACK_PACKAGE_DESCRIPTION
    "Backup clients log in over an FTP-like control protocol and store or restore\n whole savesets; kl_vuza_main serves each connection with a kl_vuza worker.")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "admin")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_SOURCE_DIR}/packaging/debian/postinst
    ${CMAKE_SOURCE_DIR}/packaging/debian/prerm
    ${CMAKE_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_GENERATOR "DEB")
include(CPack)
