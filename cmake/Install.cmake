# Installing the client: the stripped binary, the docker credential-helper
# link, shell completions in the standard folders, a manual page for tovak,
# each of its commands and the credential helper, the JSON Schemas of the
# --json output, the copyright file and the changelog (component `client`);
# and the binary's debug information (component `debug`). `cmake --install`
# and the Debian packages carry the same files: the package `tovak` is the
# client, `tovak-dbgsym` the debug information.
include(GNUInstallDirs)

set(TOVAK_GENERATED_DIR ${PROJECT_BINARY_DIR}/install-files)
set(TOVAK_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)
set(TOVAK_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/tovak)

# The release date is the one of the changelog's newest entry, which has to
# be for this version. It is read here, at configure time, so an edited
# changelog configures again before the next build.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${TOVAK_PACKAGING_DIR}/changelog)
file(STRINGS ${TOVAK_PACKAGING_DIR}/changelog changelog_head LIMIT_COUNT 1)
if(NOT changelog_head MATCHES "^tovak \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/changelog starts with '${changelog_head}': add an entry for ${PROJECT_VERSION}")
endif()
file(STRINGS ${TOVAK_PACKAGING_DIR}/changelog changelog_trailer REGEX "^ -- " LIMIT_COUNT 1)
if(NOT changelog_trailer MATCHES ", ([0-9]+) ([A-Z][a-z][a-z]) ([0-9][0-9][0-9][0-9]) ")
  message(FATAL_ERROR "packaging/changelog: no date in '${changelog_trailer}'")
endif()
set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
list(FIND months ${CMAKE_MATCH_2} month)
math(EXPR month "${month} + 1" OUTPUT_FORMAT DECIMAL)
string(LENGTH "${CMAKE_MATCH_1}" day_digits)
set(day ${CMAKE_MATCH_1})
if(day_digits EQUAL 1)
  set(day 0${day})
endif()
if(month LESS 10)
  set(month 0${month})
endif()
set(TOVAK_RELEASE_DATE ${CMAKE_MATCH_3}-${month}-${day})

set(TOVAK_COMPLETION_FILES
  ${TOVAK_GENERATED_DIR}/tovak.bash
  ${TOVAK_GENERATED_DIR}/_tovak
  ${TOVAK_GENERATED_DIR}/tovak.fish)
add_custom_command(
  OUTPUT ${TOVAK_COMPLETION_FILES}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${TOVAK_GENERATED_DIR}
  COMMAND sh -c "$<TARGET_FILE:tovak> completions bash > ${TOVAK_GENERATED_DIR}/tovak.bash"
  COMMAND sh -c "$<TARGET_FILE:tovak> completions zsh > ${TOVAK_GENERATED_DIR}/_tovak"
  COMMAND sh -c "$<TARGET_FILE:tovak> completions fish > ${TOVAK_GENERATED_DIR}/tovak.fish"
  DEPENDS tovak
  COMMENT "Generating shell completions"
  VERBATIM)

# One page per command, written afresh so a removed command loses its page,
# and compressed as Debian ships manuals (gzip -n: no name, no time stamp).
set(TOVAK_MAN_DIR ${TOVAK_GENERATED_DIR}/man1)
set(TOVAK_MAN_STAMP ${TOVAK_GENERATED_DIR}/man1.stamp)
add_custom_command(
  OUTPUT ${TOVAK_MAN_STAMP}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${TOVAK_MAN_DIR}
  COMMAND $<TARGET_FILE:generate_manuals> ${TOVAK_MAN_DIR} ${PROJECT_VERSION} ${TOVAK_RELEASE_DATE}
  COMMAND sh -c "gzip -9n ${TOVAK_MAN_DIR}/*.1"
  COMMAND ${CMAKE_COMMAND} -E touch ${TOVAK_MAN_STAMP}
  DEPENDS generate_manuals
  COMMENT "Generating the manual pages"
  VERBATIM)

set(TOVAK_CHANGELOG ${TOVAK_GENERATED_DIR}/changelog.gz)
add_custom_command(
  OUTPUT ${TOVAK_CHANGELOG}
  COMMAND sh -c "gzip -9n -c ${TOVAK_PACKAGING_DIR}/changelog > ${TOVAK_CHANGELOG}"
  DEPENDS ${TOVAK_PACKAGING_DIR}/changelog
  VERBATIM)

# The binary that is installed is stripped; its debug information goes to
# the `debug` component (build/tovak itself keeps it, for development).
set(TOVAK_RELEASE_DIR ${TOVAK_GENERATED_DIR}/release)
add_custom_command(
  OUTPUT ${TOVAK_RELEASE_DIR}/tovak
  COMMAND ${CMAKE_COMMAND} -DBINARY=$<TARGET_FILE:tovak> -DOUTPUT_DIR=${TOVAK_RELEASE_DIR}
          -DOBJCOPY=${CMAKE_OBJCOPY} -DREADELF=${CMAKE_READELF} -P ${PROJECT_SOURCE_DIR}/cmake/SplitDebugInfo.cmake
  DEPENDS tovak ${PROJECT_SOURCE_DIR}/cmake/SplitDebugInfo.cmake
  COMMENT "Splitting the debug information off the installed binary"
  VERBATIM)

add_custom_target(tovak_install_files ALL
  DEPENDS ${TOVAK_COMPLETION_FILES} ${TOVAK_MAN_STAMP} ${TOVAK_CHANGELOG} ${TOVAK_RELEASE_DIR}/tovak)

install(PROGRAMS ${TOVAK_RELEASE_DIR}/tovak DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT client)
# Relative, so the link keeps working wherever the prefix is moved to.
install(CODE "execute_process(COMMAND ${CMAKE_COMMAND} -E create_symlink tovak
  \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/docker-credential-tovak\")" COMPONENT client)
install(FILES ${TOVAK_GENERATED_DIR}/tovak.bash DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME tovak COMPONENT client)
# zsh reads packaged completions from /usr/share/zsh/vendor-completions on
# Debian, and local ones (/usr/local, a home folder) from site-functions.
# file(INSTALL) adds DESTDIR itself.
install(CODE "
  if(CMAKE_INSTALL_PREFIX MATCHES \"/usr/?$\")
    set(zsh_completions vendor-completions)
  else()
    set(zsh_completions site-functions)
  endif()
  file(INSTALL ${TOVAK_GENERATED_DIR}/_tovak
       DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/zsh/\${zsh_completions}\")"
  COMPONENT client)
install(FILES ${TOVAK_GENERATED_DIR}/tovak.fish DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d
        COMPONENT client)
install(DIRECTORY ${TOVAK_MAN_DIR}/ DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT client
        FILES_MATCHING PATTERN "*.1.gz")
install(DIRECTORY ${TOVAK_SCHEMA_DIR}/ DESTINATION ${CMAKE_INSTALL_DATADIR}/tovak/schemas COMPONENT client)
install(FILES ${TOVAK_PACKAGING_DIR}/copyright ${TOVAK_CHANGELOG} DESTINATION ${TOVAK_DOC_DIR} COMPONENT client)
# Debuggers look under /usr/lib/debug whatever the prefix, as in Debian.
install(DIRECTORY ${TOVAK_RELEASE_DIR}/debug/ DESTINATION lib/debug COMPONENT debug)
# As Debian's debug symbol packages: the copyright and changelog are those of
# the package it depends on.
install(CODE "
  set(doc \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/doc\")
  file(MAKE_DIRECTORY \"\${doc}\")
  execute_process(COMMAND ${CMAKE_COMMAND} -E create_symlink tovak \"\${doc}/tovak-dbgsym\")" COMPONENT debug)

set(CPACK_PACKAGE_NAME tovak)
set(CPACK_PACKAGE_VENDOR "tovak")
set(CPACK_PACKAGE_CONTACT "tovak engineering <engineering@tovak.dev>")
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL client debug)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://tovak.dev")
# Each package's description: its summary line, then the long description.

set(CPACK_DEBIAN_CLIENT_PACKAGE_NAME tovak)
set(CPACK_DEBIAN_CLIENT_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_CLIENT_PACKAGE_SHLIBDEPS ON)
# The transport opens libcurl itself at its first request, so the library
# search of shlibdeps cannot see it.
set(CPACK_DEBIAN_CLIENT_PACKAGE_DEPENDS "libcurl4 (>= 7.88.0)")
set(CPACK_COMPONENT_CLIENT_DESCRIPTION
  "command-line client of the tovak platform
tovak ships a container image, or a folder of static files, to a live HTTPS
URL on the tovak platform-as-a-service and operates what runs there: deploy
and follow convergence, status, release history, rollback, scaling, one-off
jobs, logs with queries, statistics and SQL, secrets, custom domains and
managed databases.
.
Every command has a machine contract for agents and CI: with --json it
prints JSON envelopes and NDJSON events, and its exit code classifies every
failure. The package also holds a credential helper that lets docker and
podman push to the platform's registry with the tovak login, shell
completions for bash, zsh and fish, and a manual page for each command.")

set(CPACK_DEBIAN_DEBUG_PACKAGE_NAME tovak-dbgsym)
set(CPACK_DEBIAN_DEBUG_PACKAGE_SECTION debug)
set(CPACK_DEBIAN_DEBUG_PACKAGE_DEPENDS "tovak (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_DEBUG_PACKAGE_SHLIBDEPS OFF)
set(CPACK_COMPONENT_DEBUG_DESCRIPTION "debug symbols for tovak
The debug information of the tovak binary, filed by build id under
/usr/lib/debug, for debuggers and crash reports.")
include(CPack)
