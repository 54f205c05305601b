# The release archive as a host developer gets it: makes it with CPack,
# unpacks it, checks its layout and SHA256SUMS, builds a MinGW host through
# find_package with CMAKE_PREFIX_PATH only and an MSVC-ABI host (clang,
# lld-link, REZidodoraAdapter.lib, no C runtime), runs both under Wine against
# the packaged service, stops the service, and resolves a crash in the
# library to its function and source line with the packaged PDB.
#   -DBUILD_DIR -DWORK_DIR -DSOURCE_DIR -DVERSION -DCPACK -DWINE -DWINESERVER
#   -DCLANG -DLLD_LINK -DLLVM_DLLTOOL -DREADOBJ -DSYMBOLIZER

set(prefix ${WORK_DIR}/wineprefix)
set(ENV{WINEPREFIX} ${prefix})
set(ENV{WINEDEBUG} -all)
set(ENV{WINEDLLOVERRIDES} "mscoree,mshtml=;winedbg.exe=d;winemenubuilder.exe=d")
set(wine_started OFF)

function(stop_wine)
  if(wine_started)
    execute_process(COMMAND ${WINESERVER} -k INPUT_FILE /dev/null OUTPUT_QUIET ERROR_QUIET)
    execute_process(COMMAND ${WINESERVER} -w INPUT_FILE /dev/null OUTPUT_QUIET ERROR_QUIET)
  endif()
endfunction()

function(fail msg)
  stop_wine()
  message(FATAL_ERROR "package_archive_test: ${msg}")
endfunction()

function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    fail("${what} failed (${rc}): ${out}")
  endif()
endfunction()

# Z:\ is the root of the Linux file system in Wine.
function(win_path out path)
  string(REPLACE "/" "\\\\" p "Z:${path}")
  set(${out} "${p}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR}/unpacked)

# The archive, into the work directory instead of dist/.
set(ENV{REZ_PACKAGE_DIR} ${WORK_DIR}/dist)
run("cpack" ${CPACK} -G ZIP WORKING_DIRECTORY ${BUILD_DIR})
set(name REZidodoraAdapter-${VERSION}-win32)
set(zip ${WORK_DIR}/dist/${name}.zip)
if(NOT EXISTS ${zip})
  fail("cpack made no ${name}.zip")
endif()
run("unpacking" ${CMAKE_COMMAND} -E tar xf ${zip} WORKING_DIRECTORY ${WORK_DIR}/unpacked)
set(pkg ${WORK_DIR}/unpacked/${name})

set(layout
  bin/REZidodoraAdapter.dll bin/REZidodoraAdapter.pdb bin/REZidodora.exe bin/REZidodora.pdb
  bin/rez_forge.exe bin/rez_forge.pdb bin/rez_demo.exe bin/rez_demo.pdb
  lib/libREZidodoraAdapter.dll.a lib/REZidodoraAdapter.lib lib/REZidodoraAdapter.def
  include/REZidodoraAdapter.h
  lib/cmake/REZidodoraAdapter/REZidodoraAdapterConfig.cmake
  lib/cmake/REZidodoraAdapter/REZidodoraAdapterConfigVersion.cmake
  lib/cmake/REZidodoraAdapter/mingw-i686.cmake
  README.md README-service.md CHANGELOG.md SHA256SUMS)
foreach(f IN LISTS layout)
  if(NOT EXISTS ${pkg}/${f})
    fail("the archive lacks ${f}")
  endif()
endforeach()

# SHA256SUMS names every other file once, with its true sum.
file(GLOB_RECURSE files RELATIVE ${pkg} ${pkg}/*)
list(REMOVE_ITEM files SHA256SUMS)
file(STRINGS ${pkg}/SHA256SUMS lines)
set(listed "")
foreach(line IN LISTS lines)
  if(NOT line MATCHES "^([0-9a-f]+)  (.+)$")
    fail("SHA256SUMS line not in sha256sum's format: ${line}")
  endif()
  set(sum ${CMAKE_MATCH_1})
  set(f ${CMAKE_MATCH_2})
  if(NOT EXISTS ${pkg}/${f})
    fail("SHA256SUMS names ${f}, which the archive lacks")
  endif()
  file(SHA256 ${pkg}/${f} actual)
  if(NOT actual STREQUAL sum)
    fail("SHA256SUMS gives another sum for ${f}")
  endif()
  list(APPEND listed ${f})
endforeach()
list(SORT files)
list(SORT listed)
if(NOT files STREQUAL listed)
  fail("SHA256SUMS lists [${listed}], the archive holds [${files}]")
endif()

# A sample to copy through the service, and the paths both hosts use.
string(REPEAT "REZidodora package test 0123456789abcdef\n" 25000 sample)
file(WRITE ${WORK_DIR}/source.bin "${sample}")
file(SIZE ${WORK_DIR}/source.bin size)
win_path(service_win ${pkg}/bin/REZidodora.exe)
win_path(source_win ${WORK_DIR}/source.bin)
win_path(target_win ${WORK_DIR}/target.bin)
file(WRITE ${WORK_DIR}/paths.h
  "#define SERVICE_PATH \"${service_win}\"\n"
  "#define SOURCE_PATH \"${source_win}\"\n"
  "#define TARGET_PATH \"${target_win}\"\n"
  "#define SOURCE_SIZE ${size}ull\n")

# The MinGW host: the package's toolchain file and CMAKE_PREFIX_PATH only.
run("configuring the MinGW host" ${CMAKE_COMMAND} -S ${SOURCE_DIR}/host -B ${WORK_DIR}/mingw
    -DCMAKE_TOOLCHAIN_FILE=${pkg}/lib/cmake/REZidodoraAdapter/mingw-i686.cmake
    -DCMAKE_PREFIX_PATH=${pkg} -DPATHS_HEADER=${WORK_DIR}/paths.h)
run("building the MinGW host" ${CMAKE_COMMAND} --build ${WORK_DIR}/mingw)

# The MSVC-ABI host: no C runtime, kernel32 through an import library made
# from the few functions it uses.
file(MAKE_DIRECTORY ${WORK_DIR}/msvc)
run("compiling the MSVC-ABI host" ${CLANG} --target=i686-pc-windows-msvc -ffreestanding -O1 -c
    -DHOST_NO_CRT "-DPACKAGE_PATHS_H=\"${WORK_DIR}/paths.h\"" -I${pkg}/include
    ${SOURCE_DIR}/host.c -o ${WORK_DIR}/msvc/host.obj)
run("making kernel32.lib" ${LLVM_DLLTOOL} -m i386 -k -d ${SOURCE_DIR}/kernel32.def -l ${WORK_DIR}/msvc/kernel32.lib)
run("linking the MSVC-ABI host" ${LLD_LINK} /nologo /nodefaultlib /entry:host_entry /subsystem:console /safeseh
    /out:${WORK_DIR}/msvc/host.exe ${WORK_DIR}/msvc/host.obj ${pkg}/lib/REZidodoraAdapter.lib
    ${WORK_DIR}/msvc/kernel32.lib)

# Each host ships the DLL beside itself.
foreach(dir mingw msvc)
  file(COPY ${pkg}/bin/REZidodoraAdapter.dll DESTINATION ${WORK_DIR}/${dir})
endforeach()

# A Wine prefix of this test alone (the service's names are fixed; other
# tests use them in theirs). Wine's background processes inherit the
# standard streams of the first process: none of them is a pipe.
execute_process(COMMAND ${WINESERVER} -p 120 INPUT_FILE /dev/null OUTPUT_FILE /dev/null ERROR_FILE /dev/null)
set(wine_started ON)
execute_process(COMMAND ${WINE} wineboot -i INPUT_FILE /dev/null OUTPUT_FILE /dev/null ERROR_FILE /dev/null)
execute_process(COMMAND ${WINESERVER} -p 120 INPUT_FILE /dev/null OUTPUT_FILE /dev/null ERROR_FILE /dev/null)

# A service that gates its control messages behind --accept-control gets it;
# one that does not know the switch refuses it with 2.
execute_process(COMMAND ${WINE} ${pkg}/bin/REZidodora.exe --accept-control --exit-after 0 probe
                INPUT_FILE /dev/null OUTPUT_FILE ${WORK_DIR}/probe.log ERROR_FILE ${WORK_DIR}/probe.log
                RESULT_VARIABLE rc TIMEOUT 60)
if(rc EQUAL 0)
  set(ENV{REZIDODORA_SERVICE_ARGS} --accept-control)
endif()

# Both hosts; the service they launch or adopt outlives them. Their output
# goes to files: a service they leave running holds their standard streams.
foreach(dir mingw msvc)
  file(REMOVE ${WORK_DIR}/target.bin)
  execute_process(COMMAND ${WINE} ${WORK_DIR}/${dir}/host.exe WORKING_DIRECTORY ${WORK_DIR}/${dir}
                  INPUT_FILE /dev/null OUTPUT_FILE ${WORK_DIR}/${dir}/host.log ERROR_FILE ${WORK_DIR}/${dir}/host.err
                  RESULT_VARIABLE rc TIMEOUT 300)
  file(READ ${WORK_DIR}/${dir}/host.log log)
  if(NOT rc EQUAL 0 OR NOT log MATCHES "host: ok")
    fail("the ${dir} host failed (${rc}): ${log}")
  endif()
  file(SHA256 ${WORK_DIR}/source.bin want)
  file(SHA256 ${WORK_DIR}/target.bin got)
  if(NOT want STREQUAL got)
    fail("the ${dir} host's copy differs from the source")
  endif()
  message(STATUS "${dir} host: ${log}")
endforeach()

# Stop the service as a host developer would: control 0x7E03 from rez_forge.
# Whatever is left of this prefix ends with its server below.
file(WRITE ${WORK_DIR}/stop.script "0 0x7E03\n")
execute_process(COMMAND ${WINE} ${pkg}/bin/rez_forge.exe --to su_rezidodora_name_ ${WORK_DIR}/stop.script
                INPUT_FILE /dev/null OUTPUT_FILE ${WORK_DIR}/forge.log ERROR_FILE ${WORK_DIR}/forge.log
                RESULT_VARIABLE rc TIMEOUT 60)
message(STATUS "rez_forge 0x7E03: exit code ${rc}")

# A crash in the library, resolved with the packaged PDB.
execute_process(COMMAND ${WINE} ${WORK_DIR}/mingw/crash_host.exe WORKING_DIRECTORY ${WORK_DIR}/mingw
                INPUT_FILE /dev/null OUTPUT_FILE ${WORK_DIR}/crash.log ERROR_FILE ${WORK_DIR}/crash.err
                RESULT_VARIABLE rc TIMEOUT 60)
stop_wine()
set(wine_started OFF)
file(READ ${WORK_DIR}/crash.log crash)
if(NOT crash MATCHES "REZidodoraAdapter\\.dll\\+0x([0-9a-f]+)")
  fail("the crash host reports no address in the library (${rc}): ${crash}")
endif()
set(offset ${CMAKE_MATCH_1})
execute_process(COMMAND ${READOBJ} --file-headers ${pkg}/bin/REZidodoraAdapter.dll OUTPUT_VARIABLE headers)
string(REGEX MATCH "ImageBase: 0x([0-9A-Fa-f]+)" _ "${headers}")
# A return address points after its call: look up the byte before it.
math(EXPR address "0x${CMAKE_MATCH_1} + 0x${offset} - 1" OUTPUT_FORMAT HEXADECIMAL)
execute_process(COMMAND ${SYMBOLIZER} --obj=${pkg}/bin/REZidodoraAdapter.dll --inlines ${address}
                OUTPUT_VARIABLE frames RESULT_VARIABLE rc)
message(STATUS "crash host:\n${crash}${SYMBOLIZER} --obj=REZidodoraAdapter.dll ${address}\n${frames}")
if(NOT frames MATCHES "QVAP_SpeedLimitControl\n[^\n]*/src/REZidodoraAdapterAPI\\.cpp:[1-9][0-9]*")
  fail("the packaged PDB does not resolve ${address} to QVAP_SpeedLimitControl and its line: ${frames}")
endif()
message(STATUS "package_archive_test: all checks passed")
