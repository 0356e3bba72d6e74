# The Debian package: `cpack -G DEB` in a build directory makes
# quorvia-drive_<version>_amd64.deb with what `cmake --install` installs (the
# programs, the plug-in, the systemd user units and the Node addon) under /usr.
# herramientas/empaquetar builds it and checks it.
set(QUORVIA_MANTENEDOR "Quorvia Drive <drive@quorvia.com>" CACHE STRING
  "Maintainer named in the Debian package")

set(CPACK_PACKAGE_NAME "quorvia-drive")
set(CPACK_PACKAGE_VENDOR "Quorvia")
set(CPACK_PACKAGE_CONTACT "${QUORVIA_MANTENEDOR}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Unidad de documentos de Quorvia para el escritorio Linux")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "Los expedientes, documentos y carpetas del despacho en QUORVIA como una\n\
carpeta más del escritorio: quorvia-anfitrion la monta con FUSE, trae cada\n\
documento al abrirlo, sube lo que se guarda y avisa en el escritorio de\n\
conflictos y rechazos. Incluye la orden de control «Quorvia Drive», la\n\
extensión OrvelDriveExtension, las unidades de usuario de systemd y el\n\
módulo de Node.js orvel-teclas.")
set(CPACK_PACKAGE_INSTALL_DIRECTORY "quorvia-drive")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
# The units are written at install time from the install prefix: it must be
# /usr while the package's files are staged (under DESTDIR), not the staging
# folder nor the prefix this build was configured with.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME "DEB-DEFAULT")
set(CPACK_DEBIAN_PACKAGE_SECTION "utils")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
# What the programs, the plug-in and the addon load (objdump -p, dpkg -S on
# Debian 12; herramientas/empaquetar checks the list against the binaries),
# fusermount3 for mounting as a user, the CA store for TLS and the MIME
# database behind content types.
set(CPACK_DEBIAN_PACKAGE_DEPENDS
  "libc6 (>= 2.34), libstdc++6 (>= 12), libgcc-s1, libcurl4 (>= 7.88), libssl3, \
libfuse3-3 (>= 3.14), fuse3, libsecret-1-0, libsqlite3-0, libglib2.0-0 (>= 2.74), \
libsystemd0, libboost-json1.81.0, ca-certificates, shared-mime-info")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "gnome-keyring, nodejs")
set(CPACK_GENERATOR "DEB")
include(CPack)
