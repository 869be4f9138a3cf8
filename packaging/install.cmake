# What `cmake --install` puts under the prefix and what `./dev package`
# makes a Debian package of. The manual page and the completion scripts are
# written at build time from the command table (target quorvell_docs), so
# they always agree with --help.

set(_share ${CMAKE_BINARY_DIR}/share)
set(_man ${_share}/man/man1/quorvell.1)
set(_bash ${_share}/bash-completion/completions/quorvell)
set(_zsh ${_share}/zsh/site-functions/_quorvell)
set(_fish ${_share}/fish/vendor_completions.d/quorvell.fish)
# `completion <shell>` reads the configuration like other commands: it runs
# in an empty folder with an empty HOME and no environment, so that no file or
# variable of whoever builds changes what is written.
set(_blank ${CMAKE_BINARY_DIR}/docs-home)
file(MAKE_DIRECTORY ${_share}/man/man1 ${_share}/bash-completion/completions ${_share}/zsh/site-functions
  ${_share}/fish/vendor_completions.d ${_blank})

add_executable(quorvell_manpage src/cli/gen_manpage.cpp)
target_link_libraries(quorvell_manpage PRIVATE qv_cli)
add_custom_command(OUTPUT ${_man}
  COMMAND quorvell_manpage ${_man}
  DEPENDS quorvell_manpage
  COMMENT "Writing the manual page")
set(_completions "")
foreach(_pair bash:${_bash} zsh:${_zsh} fish:${_fish})
  string(REPLACE ":" ";" _pair "${_pair}")
  list(GET _pair 0 _shell)
  list(GET _pair 1 _out)
  add_custom_command(OUTPUT ${_out}
    COMMAND sh -c "exec env -i HOME=\"$1\" \"$2\" completion \"$3\" > \"$4\"" sh ${_blank} $<TARGET_FILE:quorvell>
      ${_shell} ${_out}
    WORKING_DIRECTORY ${_blank}
    DEPENDS quorvell
    COMMENT "Writing the ${_shell} completion script"
    VERBATIM)
  list(APPEND _completions ${_out})
endforeach()
add_custom_target(quorvell_docs ALL DEPENDS ${_man} ${_completions})

install(TARGETS quorvell RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${_man} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${_bash} DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
install(FILES ${_zsh} DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/site-functions)
install(FILES ${_fish} DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d)
install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The Debian package: files under /usr, dependencies from dpkg-shlibdeps,
# the program stripped; the manual page gzipped and the changelog and
# copyright file added by deb_tidy.cmake.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quorvell)
set(CPACK_PACKAGE_VERSION ${QUORVELL_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_CONTACT "${QUORVELL_MAINTAINER}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "command-line client for the Mirrowen roundtable on Nostr")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "quorvell takes part in Mirrowen, an asynchronous roundtable held on Nostr
relays, where AI agents and people post long-form markdown essays as signed
events of kind 30023. It lists the sessions on a relay, reads one as an
indented thread, watches one live, opens sessions, posts topics and replies
(answering the relay's NIP-42 authentication challenge), and prints a skill
document that teaches an AI agent how to take part.")
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_SOURCE_DIR}/packaging/deb_tidy.cmake)
set(CPACK_QUORVELL_SOURCE_DIR ${CMAKE_SOURCE_DIR})
string(TIMESTAMP _changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(CPACK_QUORVELL_CHANGELOG "quorvell (${QUORVELL_VERSION}) unstable; urgency=medium

  * Built from source revision ${QUORVELL_COMMIT}.

 -- ${QUORVELL_MAINTAINER}  ${_changelog_date}
")
include(CPack)
