# The Debian package, built by scripts/package with `cpack -G DEB`: everything
# `cmake --install` puts down, under /usr. Runtime dependencies are worked out from the
# binaries by dpkg-shlibdeps rather than listed by hand.

set(CPACK_PACKAGE_NAME kestrand)
set(CPACK_PACKAGE_VENDOR "the kestrand developers")
# Who answers for the package; set it when building packages for others to install.
set(KESTRAND_PACKAGE_MAINTAINER "kestrand developers <kestrand-dev@example.org>"
    CACHE STRING "Maintainer field of the Debian package")
set(CPACK_PACKAGE_CONTACT "${KESTRAND_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "bake game asset data into static files served over HTTP")
set(CPACK_PACKAGE_DESCRIPTION
    "kestrand turns a game's three DAT files, or an RPK archive, into a tree of
static files a client fetches piece by piece over HTTP: content-addressed
shards, manifest.json, binary catalogs with a symbolic link per resource,
and a boot pack holding the spawn area.
.
The package also holds kestrand-tree, which checks, compares, cleans,
lists, mirrors and publishes (to S3) the trees kestrand writes;
kestrand-worldgen, which writes a sample world to try the tool on; and
the tarnwick libraries (static, with headers and a CMake package) for
reading DAT files and RPK archives in other programs.")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES TRUE)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # kestrand_<version>_<arch>.deb
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Only for building against the libraries: what their CMake package finds in turn.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "cmake, pkg-config, libfmt-dev, libspdlog-dev, libssl-dev, libzstd-dev, zlib1g-dev")

include(CPack)
