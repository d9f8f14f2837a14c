# cpack's package step: the staged files zipped by scripts/zip.py, as the release does.
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(epoch "$ENV{SOURCE_DATE_EPOCH}")
else()
  set(epoch 315532800)
endif()
set(zip "${CPACK_TOPLEVEL_DIRECTORY}/${CPACK_PACKAGE_FILE_NAME}.zip")
execute_process(COMMAND python3 "${CPACK_NLW_ZIP_WRITER}" write "${CPACK_TEMPORARY_DIRECTORY}"
                        "${zip}" "${epoch}" RESULT_VARIABLE zipped)
if(NOT zipped EQUAL 0)
  message(FATAL_ERROR "the zip could not be written")
endif()
set(CPACK_EXTERNAL_BUILT_PACKAGES "${zip}")
