# Run by cpack after it wrote the archive (CPACK_POST_BUILD_SCRIPTS), before
# it copies it to CPACK_OUTPUT_FILE_PREFIX: gives a zip's entries the
# release's time (CPACK_REZ_EPOCH, the images' time stamp: the commit's)
# instead of the build's (zip-release.py), then writes <archive>.sha256 in
# the output folder, in sha256sum's format, so that
# `sha256sum -c REZidodoraAdapter-<version>-<arch>.zip.sha256` checks it.
foreach(_rez_zip IN LISTS CPACK_PACKAGE_FILES)
  if(_rez_zip MATCHES "\\.zip$")
    execute_process(COMMAND "${CPACK_REZ_PYTHON}" "${CPACK_REZ_SOURCE_DIR}/cmake/zip-release.py"
                            "${_rez_zip}" "${CPACK_REZ_EPOCH}" RESULT_VARIABLE _rez_rc)
    if(NOT _rez_rc EQUAL 0)
      message(FATAL_ERROR "could not give ${_rez_zip} the release's time (${_rez_rc})")
    endif()
  endif()
  file(SHA256 "${_rez_zip}" _rez_sum)
  get_filename_component(_rez_name "${_rez_zip}" NAME)
  file(WRITE "${CPACK_OUTPUT_FILE_PREFIX}/${_rez_name}.sha256" "${_rez_sum}  ${_rez_name}\n")
  message(STATUS "checksum file ${CPACK_OUTPUT_FILE_PREFIX}/${_rez_name}.sha256 generated.")
endforeach()
