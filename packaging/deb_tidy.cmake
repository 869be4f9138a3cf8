# Run by CPack on the staged files before it makes the Debian package: the
# manual page gzipped as Debian ships them, the zsh completion moved to the
# folder Debian's zsh reads packages' completions from (its fpath has no
# /usr/share/zsh/site-functions), and the changelog and copyright file every
# package carries in its documentation folder.
set(_root "${CPACK_TEMPORARY_DIRECTORY}")
file(GLOB_RECURSE _pages "${_root}/*/share/man/man1/*.1")
set(_docs "")
foreach(_page IN LISTS _pages)
  execute_process(COMMAND gzip -9nf "${_page}" COMMAND_ERROR_IS_FATAL ANY)
  get_filename_component(_docs "${_page}/../../../doc/quorvell" ABSOLUTE)
endforeach()
if(NOT _docs)
  message(FATAL_ERROR "no manual page among the staged files under ${_root}")
endif()
get_filename_component(_zsh "${_docs}/../../zsh" ABSOLUTE)
file(MAKE_DIRECTORY "${_zsh}/vendor-completions")
file(RENAME "${_zsh}/site-functions/_quorvell" "${_zsh}/vendor-completions/_quorvell")
file(REMOVE_RECURSE "${_zsh}/site-functions")
file(WRITE "${_docs}/changelog" "${CPACK_QUORVELL_CHANGELOG}")
execute_process(COMMAND gzip -9nf "${_docs}/changelog" COMMAND_ERROR_IS_FATAL ANY)
configure_file("${CPACK_QUORVELL_SOURCE_DIR}/packaging/copyright" "${_docs}/copyright" COPYONLY)
