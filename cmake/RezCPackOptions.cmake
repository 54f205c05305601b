# Read by cpack when it runs: REZ_PACKAGE_DIR puts the archive elsewhere than
# dist/ (the archive test uses it).
if(DEFINED ENV{REZ_PACKAGE_DIR})
  set(CPACK_OUTPUT_FILE_PREFIX "$ENV{REZ_PACKAGE_DIR}")
endif()
