# Builds the DLL, its import libraries and the service a second time, from a
# copy of the source tree at another path into a clean build directory, and
# requires them bit-identical to the first build's.
#   -DSOURCE_DIR -DBUILD_DIR (the first build) -DWORK_DIR -DTOOLCHAIN_NAME
#   -DBUILD_TYPE -DIMAGE_TIMESTAMP (the first build's release time stamp; the
#   copy has no git history to take it from) -DFILES=<path relative to a build dir>;...
function(fail msg)
  message(FATAL_ERROR "release_reproducible_check: ${msg}")
endfunction()

# Another path, of another length, than the first build's.
set(tree ${WORK_DIR}/second-tree-at-another-path)
set(build ${WORK_DIR}/second-build)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${tree})
file(GLOB entries LIST_DIRECTORIES true RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/*)
foreach(entry IN LISTS entries)
  if(NOT entry MATCHES "^(build|dist|\\.git)$")
    file(COPY ${SOURCE_DIR}/${entry} DESTINATION ${tree})
  endif()
endforeach()

execute_process(COMMAND ${CMAKE_COMMAND} -S ${tree} -B ${build} -Wno-dev
                  -DCMAKE_TOOLCHAIN_FILE=${tree}/cmake/${TOOLCHAIN_NAME}
                  -DCMAKE_BUILD_TYPE=${BUILD_TYPE} -DREZ_IMAGE_TIMESTAMP=${IMAGE_TIMESTAMP}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  fail("configure of the second build failed: ${out}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${build} -j 8
                  --target REZidodoraAdapter REZidodoraAdapter_msvc_implib rez_service
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  fail("the second build failed: ${out}")
endif()

set(differ "")
foreach(f IN LISTS FILES)
  if(NOT EXISTS ${BUILD_DIR}/${f} OR NOT EXISTS ${build}/${f})
    fail("${f} is missing from one of the builds")
  endif()
  file(SHA256 ${BUILD_DIR}/${f} a)
  file(SHA256 ${build}/${f} b)
  if(NOT a STREQUAL b)
    list(APPEND differ ${f})
  endif()
  message(STATUS "${f}: ${a}")
endforeach()
if(differ)
  fail("not bit-identical between the two builds: ${differ}")
endif()
file(REMOVE_RECURSE ${WORK_DIR})
message(STATUS "release_reproducible_check: identical")
