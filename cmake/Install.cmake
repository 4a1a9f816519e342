# Where `cmake --install` puts things, and the two Debian packages CPack
# builds from them: "mervanto" (the client, its man page and completions) and
# "mervanto-relay" (the server, its man page, the systemd unit, an example
# environment file and an nginx site for running it behind nginx).
include(GNUInstallDirs)

# The man pages carry the version from project().
set(MERVANTO_MAN ${CMAKE_BINARY_DIR}/man)
configure_file(dist/man/mervanto.1.in ${MERVANTO_MAN}/mervanto.1 @ONLY)
configure_file(dist/man/mervanto-relay.8.in ${MERVANTO_MAN}/mervanto-relay.8 @ONLY)

install(TARGETS mervanto RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT client)
install(FILES ${MERVANTO_MAN}/mervanto.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT client)
install(FILES ${MERVANTO_COMPLETIONS}/mervanto.bash
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME mervanto COMPONENT client)
install(FILES ${MERVANTO_COMPLETIONS}/_mervanto
        DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions COMPONENT client)
install(FILES ${MERVANTO_COMPLETIONS}/mervanto.fish
        DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d COMPONENT client)

install(TARGETS mervanto-relay RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR} COMPONENT relay)
install(FILES ${MERVANTO_MAN}/mervanto-relay.8 DESTINATION ${CMAKE_INSTALL_MANDIR}/man8 COMPONENT relay)
install(FILES dist/systemd/mervanto-relay.service
        DESTINATION lib/systemd/system COMPONENT relay)
install(FILES dist/systemd/relay.env
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/mervanto-relay/examples COMPONENT relay)
install(FILES dist/nginx/mervanto-relay.conf
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/mervanto-relay/examples/nginx COMPONENT relay)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME mervanto)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Mervanto maintainers <maintainers@mervanto.app>")
set(CPACK_PACKAGE_VENDOR "Mervanto")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL client relay)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION net)

set(CPACK_DEBIAN_CLIENT_PACKAGE_NAME mervanto)
set(CPACK_DEBIAN_CLIENT_PACKAGE_DEPENDS "gnupg")
set(CPACK_COMPONENT_CLIENT_DESCRIPTION
    "send one file to one person, encrypted with OpenPGP\n Mervanto signs a file with your own GnuPG key, encrypts it for the\n recipient and you, and uploads it to a relay; the recipient's copy of\n mervanto downloads, decrypts and checks the signature.")

set(CPACK_DEBIAN_RELAY_PACKAGE_NAME mervanto-relay)
set(CPACK_DEBIAN_RELAY_PACKAGE_SECTION net)
set(CPACK_COMPONENT_RELAY_DESCRIPTION
    "relay server for Mervanto\n Accounts, OpenPGP keys with their signed history and encrypted files\n for Mervanto clients, over HTTPS with SQLite storage. Ships a hardened\n systemd unit.")

include(CPack)
