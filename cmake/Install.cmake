# Installing the client: the binary, the docker credential-helper link, shell
# completions in the standard folders, and a man page made from --help.
include(GNUInstallDirs)

set(TOVAK_GENERATED_DIR ${PROJECT_BINARY_DIR}/install-files)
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

find_program(HELP2MAN help2man)
if(HELP2MAN)
  set(TOVAK_MAN_PAGE ${TOVAK_GENERATED_DIR}/tovak.1)
  add_custom_command(
    OUTPUT ${TOVAK_MAN_PAGE}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${TOVAK_GENERATED_DIR}
    COMMAND ${HELP2MAN} --no-info --no-discard-stderr --name "deploy apps and operate them on the tovak platform"
            --output ${TOVAK_MAN_PAGE} $<TARGET_FILE:tovak>
    DEPENDS tovak
    COMMENT "Generating the man page"
    VERBATIM)
endif()
add_custom_target(tovak_install_files ALL DEPENDS ${TOVAK_COMPLETION_FILES} ${TOVAK_MAN_PAGE})

install(TARGETS tovak RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT client)
# Relative, so the link keeps working wherever the prefix is moved to.
install(CODE "execute_process(COMMAND ${CMAKE_COMMAND} -E create_symlink tovak
  \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/docker-credential-tovak\")" COMPONENT client)
install(FILES ${TOVAK_GENERATED_DIR}/tovak.bash DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME tovak COMPONENT client)
install(FILES ${TOVAK_GENERATED_DIR}/_tovak DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/site-functions COMPONENT client)
install(FILES ${TOVAK_GENERATED_DIR}/tovak.fish DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d
        COMPONENT client)
if(HELP2MAN)
  install(FILES ${TOVAK_MAN_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT client)
endif()

set(CPACK_PACKAGE_NAME tovak)
set(CPACK_PACKAGE_VENDOR "tovak")
set(CPACK_PACKAGE_CONTACT "tovak engineering <engineering@tovak.dev>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Command-line client of the tovak platform")
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL OFF)
set(CPACK_COMPONENTS_ALL client)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
include(CPack)
