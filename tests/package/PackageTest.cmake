# The release archive as a host developer gets it: makes it with CPack,
# unpacks it, checks its checksum file and its entries' times, that it names
# one version everywhere, its layout, SHA256SUMS, the licence and that the
# notices cover every runtime linked into its binaries; compiles the
# archive's example host in every C and C++ dialect with warnings as errors,
# builds it four ways (MinGW through find_package with the packaged toolchain
# file and CMAKE_PREFIX_PATH only; MinGW through pkg-config, as C89; the
# MSVC ABI with the archive's examples/msvc-abi recipe; g++ through
# pkg-config as C++98 with the static runtime), runs each under Wine against the packaged service,
# stops the service, and resolves a crash in the library to its function and
# source line with the packaged PDB.
#   -DBUILD_DIR -DWORK_DIR -DSOURCE_DIR -DVERSION -DARCH_NAME -DCPACK -DWINE
#   -DWINESERVER -DCLANG -DLLD_LINK -DREADOBJ -DSYMBOLIZER
#   -DIMAGE_TIMESTAMP (the release's time)
#   -DWINEARCH (win32, or win64 with WINE the wine64 loader) -DPYTHON -DSYSROOT -DMINGW_CC -DMINGW_CXX
#   -DHOST_TOOLCHAIN -DPKG_CONFIG -DPROCESSOR -DOTHER_PROCESSOR (empty: no compiler of the other bitness)
#   -DLINK_RECORDS=<IMAGE.link-inputs of each release binary>;...

set(prefix ${WORK_DIR}/wineprefix)
set(ENV{WINEPREFIX} ${prefix})
set(ENV{WINEARCH} ${WINEARCH})
if(WINEARCH STREQUAL "win64")
  set(ENV{WINELOADER} ${WINE})
endif()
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
set(name REZidodoraAdapter-${VERSION}-${ARCH_NAME})
set(zip ${WORK_DIR}/dist/${name}.zip)
if(NOT EXISTS ${zip})
  fail("cpack made no ${name}.zip")
endif()
run("unpacking" ${CMAKE_COMMAND} -E tar xf ${zip} WORKING_DIRECTORY ${WORK_DIR}/unpacked)
set(pkg ${WORK_DIR}/unpacked/${name})

# Beside the archive its checksum file, in sha256sum's format; its entries
# carry the release's time (the images' time stamp), nothing of the build's.
if(NOT EXISTS ${zip}.sha256)
  fail("cpack wrote no ${name}.zip.sha256 beside the archive")
endif()
file(READ ${zip}.sha256 zip_sum_line)
file(SHA256 ${zip} zip_sum)
if(NOT zip_sum_line STREQUAL "${zip_sum}  ${name}.zip\n")
  fail("${name}.zip.sha256 is not the archive's sum in sha256sum's format: ${zip_sum_line}")
endif()
run("the times of the archive's entries" ${PYTHON} ${SOURCE_DIR}/../../cmake/zip-release.py --check ${zip}
    ${IMAGE_TIMESTAMP})

# The archive says which release it is, everywhere: header, change log (its
# top section is this release's), pkg-config and package config files, the
# archive's name and every image's version resource.
file(GLOB images ${pkg}/bin/*.exe ${pkg}/bin/*.dll)
run("the version check of the archive" ${PYTHON} ${SOURCE_DIR}/../../src/check/CheckVersion.py ${VERSION}
    ${pkg}/include/REZidodoraAdapter.h ${pkg}/CHANGELOG.md ${pkg}/lib/pkgconfig/REZidodoraAdapter.pc
    ${pkg}/lib/cmake/REZidodoraAdapter/REZidodoraAdapterConfigVersion.cmake ${name} ${images})

set(layout
  bin/REZidodoraAdapter.dll bin/REZidodoraAdapter.pdb bin/REZidodora.exe bin/REZidodora.pdb
  bin/rez_forge.exe bin/rez_forge.pdb bin/rez_demo.exe bin/rez_demo.pdb
  lib/libREZidodoraAdapter.dll.a lib/REZidodoraAdapter.lib lib/REZidodoraAdapter.def
  include/REZidodoraAdapter.h
  lib/cmake/REZidodoraAdapter/REZidodoraAdapterConfig.cmake
  lib/cmake/REZidodoraAdapter/REZidodoraAdapterConfigVersion.cmake
  lib/cmake/REZidodoraAdapter/${HOST_TOOLCHAIN} lib/pkgconfig/REZidodoraAdapter.pc
  examples/CMakeLists.txt examples/example_host.c examples/gui_host.c examples/gui_host.png
  examples/msvc-abi/build.sh examples/msvc-abi/crt0.c examples/msvc-abi/README.md
  README.md README-service.md CHANGELOG.md LICENSE THIRD-PARTY-NOTICES SHA256SUMS)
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

# The licence, and the notices of every runtime linked into the binaries.
file(READ ${pkg}/LICENSE license)
if(NOT license MATCHES "^MIT License\n\nCopyright \\(c\\) [0-9]+ The REZidodoraAdapter authors")
  fail("LICENSE is not the project's MIT licence")
endif()
run("the notices check of the archive's THIRD-PARTY-NOTICES"
    ${PYTHON} ${SOURCE_DIR}/../../src/check/CheckNotices.py ${pkg}/THIRD-PARTY-NOTICES ${SYSROOT} ${BUILD_DIR}
    ${LINK_RECORDS})

# The README is the host developers' one: it explains every export and gives
# a meaning for every line the library logs (each line's fixed text).
file(READ ${pkg}/README.md readme)
if(NOT readme MATCHES "^# REZidodoraAdapter ${VERSION} \\(" OR NOT readme MATCHES "examples/example_host\\.c")
  fail("README.md is not the host developers' README of ${VERSION}")
endif()
file(STRINGS ${pkg}/lib/REZidodoraAdapter.def exports REGEX "^ *QVAP_")
file(GLOB library_sources ${SOURCE_DIR}/../../src/*.cpp)
set(log_texts "")
foreach(f IN LISTS library_sources)
  file(STRINGS ${f} lines REGEX "REZ_LOG_[A-Z]+\\([0-9], L\"")
  foreach(line IN LISTS lines)
    string(REGEX MATCH "L\"([^\"%]*)" _ "${line}")
    list(APPEND log_texts "${CMAKE_MATCH_1}")
  endforeach()
endforeach()
list(LENGTH log_texts n)
if(n LESS 10)
  fail("found only ${n} log lines in the library's sources")
endif()
foreach(export IN LISTS exports)
  string(REGEX MATCH "QVAP_[A-Za-z]+" name "${export}")
  list(APPEND log_texts "| `${name}` (")
endforeach()
foreach(text IN LISTS log_texts)
  string(FIND "${readme}" "${text}" at)
  if(at LESS 0)
    fail("README.md does not explain '${text}'")
  endif()
endforeach()

# A sample to copy through the service, and the paths the hosts use.
string(REPEAT "REZidodora package test 0123456789abcdef\n" 25000 sample)
file(WRITE ${WORK_DIR}/source.bin "${sample}")
win_path(service_win ${pkg}/bin/REZidodora.exe)
win_path(source_win ${WORK_DIR}/source.bin)

# 1. MinGW through find_package: the archive's example, unchanged, with the
# package's toolchain file and CMAKE_PREFIX_PATH only.
run("configuring the example with CMake" ${CMAKE_COMMAND} -S ${pkg}/examples -B ${WORK_DIR}/cmake
    -DCMAKE_TOOLCHAIN_FILE=${pkg}/lib/cmake/REZidodoraAdapter/${HOST_TOOLCHAIN} -DCMAKE_PREFIX_PATH=${pkg})
run("building the example with CMake" ${CMAKE_COMMAND} --build ${WORK_DIR}/cmake)

# A project of the other bitness is turned away by the package's version
# file, with the reason in find_package's message.
if(OTHER_PROCESSOR)
  file(READ ${pkg}/lib/cmake/REZidodoraAdapter/${HOST_TOOLCHAIN} toolchain)
  string(REPLACE "${PROCESSOR}" "${OTHER_PROCESSOR}" toolchain "${toolchain}")
  file(WRITE ${WORK_DIR}/other-bitness.cmake "${toolchain}")
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${pkg}/examples -B ${WORK_DIR}/other-bitness
                    -DCMAKE_TOOLCHAIN_FILE=${WORK_DIR}/other-bitness.cmake -DCMAKE_PREFIX_PATH=${pkg}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(rc EQUAL 0 OR NOT out MATCHES "not for a project of another bitness")
    fail("a ${OTHER_PROCESSOR} project was not turned away with the reason (${rc}): ${out}")
  endif()
endif()

# 2. MinGW through pkg-config, from the archive's .pc file alone.
set(ENV{PKG_CONFIG_LIBDIR} ${pkg}/lib/pkgconfig)
execute_process(COMMAND ${PKG_CONFIG} --cflags --libs REZidodoraAdapter RESULT_VARIABLE rc
                OUTPUT_VARIABLE pc_flags ERROR_VARIABLE pc_err OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT rc EQUAL 0 OR NOT pc_flags MATCHES "-lREZidodoraAdapter")
  fail("pkg-config --cflags --libs REZidodoraAdapter (${rc}): ${pc_flags}${pc_err}")
endif()
separate_arguments(pc_flags UNIX_COMMAND "${pc_flags}")
file(MAKE_DIRECTORY ${WORK_DIR}/pkgconfig)
# As C89: the host that runs below passes and gets QVAP_Bool as unsigned char.
run("building the example with pkg-config" ${MINGW_CC} -std=c89 -Wall -Wextra -pedantic -Werror -O2
    ${pkg}/examples/example_host.c ${pc_flags} -lversion
    -o ${WORK_DIR}/pkgconfig/example_host.exe)

# 3. The MSVC ABI with clang and lld-link, no Windows SDK: the archive's own
# recipe, examples/msvc-abi/build.sh, unchanged.
file(MAKE_DIRECTORY ${WORK_DIR}/msvc)
set(ENV{CLANG} ${CLANG})
set(ENV{LLD_LINK} ${LLD_LINK})
set(ENV{MINGW_SYSROOT} ${SYSROOT})
execute_process(COMMAND sh ${pkg}/examples/msvc-abi/build.sh ${WORK_DIR}/msvc
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  fail("the archive's examples/msvc-abi/build.sh failed (${rc}): ${out}")
endif()

# 4. g++ through pkg-config: the example as C++, with the static runtime
# flags the README gives; without them the program imports GCC's runtime DLL.
string(FIND "${readme}" "-static-libgcc -static-libstdc++" at)
if(at LESS 0)
  fail("README.md does not give a g++ host the flags -static-libgcc -static-libstdc++")
endif()
file(MAKE_DIRECTORY ${WORK_DIR}/gxx)
# As C++98, the oldest C++ a host may use.
run("building the example as C++ with g++ and pkg-config" ${MINGW_CXX} -std=c++98 -Wall -Wextra -pedantic -Werror
    -x c++ -O2 ${pkg}/examples/example_host.c -x none ${pc_flags} -lversion -static-libgcc -static-libstdc++
    -o ${WORK_DIR}/gxx/example_host.exe)

# Every build imports system DLLs and the library only.
foreach(dir cmake pkgconfig msvc gxx)
  execute_process(COMMAND ${READOBJ} --coff-imports ${WORK_DIR}/${dir}/example_host.exe
                  OUTPUT_VARIABLE imports RESULT_VARIABLE rc)
  string(REGEX MATCHALL "Name: [^\n]+" names "${imports}")
  foreach(n IN LISTS names)
    string(TOLOWER "${n}" n)
    if(NOT n MATCHES "^name: (kernel32|msvcrt|version|user32|rezidodoraadapter)\\.dll$")
      fail("the ${dir} example host imports a DLL that is neither a system DLL nor the library: ${n}")
    endif()
  endforeach()
endforeach()

# The header and the examples in every dialect a host may use, warnings as
# errors, with GCC and clang.
foreach(std c89 c99 c11 c++98 c++17)
  if(std MATCHES "\\+\\+")
    set(lang c++)
    set(compilers ${MINGW_CXX} "${CLANG}++")
  else()
    set(lang c)
    set(compilers ${MINGW_CC} ${CLANG})
  endif()
  foreach(cc IN LISTS compilers)
    set(target "")
    if(cc MATCHES "clang")
      set(target --target=${PROCESSOR}-w64-mingw32 --sysroot=${SYSROOT})
    endif()
    run("compiling the examples as ${std} with ${cc} -Wall -Wextra -pedantic -Werror"
        ${cc} ${target} -std=${std} -x ${lang} -Wall -Wextra -pedantic -Werror -I${pkg}/include -fsyntax-only
        ${pkg}/examples/example_host.c ${pkg}/examples/gui_host.c)
  endforeach()
endforeach()

# The crash host (MinGW, find_package as well).
run("configuring the crash host" ${CMAKE_COMMAND} -S ${SOURCE_DIR}/host -B ${WORK_DIR}/mingw
    -DCMAKE_TOOLCHAIN_FILE=${pkg}/lib/cmake/REZidodoraAdapter/${HOST_TOOLCHAIN} -DCMAKE_PREFIX_PATH=${pkg})
run("building the crash host" ${CMAKE_COMMAND} --build ${WORK_DIR}/mingw)

# Each host ships the DLL beside itself, the examples the reference service
# too (the CMake build copies both).
foreach(dir pkgconfig msvc gxx mingw)
  file(COPY ${pkg}/bin/REZidodoraAdapter.dll DESTINATION ${WORK_DIR}/${dir})
endforeach()
foreach(dir pkgconfig msvc gxx)
  file(COPY ${pkg}/bin/REZidodora.exe DESTINATION ${WORK_DIR}/${dir})
endforeach()
foreach(f example_host.exe gui_host.exe REZidodoraAdapter.dll REZidodora.exe)
  if(NOT EXISTS ${WORK_DIR}/cmake/${f})
    fail("the examples' CMake build left no ${f} in its build directory")
  endif()
endforeach()

# A Wine prefix of this test alone (the service's names are fixed; other
# tests use them in theirs). Wine's background processes inherit the
# standard streams of the first process: none of them is a pipe.
execute_process(COMMAND ${WINESERVER} -p 120 INPUT_FILE /dev/null OUTPUT_FILE /dev/null ERROR_FILE /dev/null)
set(wine_started ON)
execute_process(COMMAND ${WINE} wineboot -i INPUT_FILE /dev/null OUTPUT_FILE /dev/null ERROR_FILE /dev/null)
execute_process(COMMAND ${WINESERVER} -p 120 INPUT_FILE /dev/null OUTPUT_FILE /dev/null ERROR_FILE /dev/null)
# Wine's display-less graphics driver, so that the window host's window
# opens without an X server. The desktop takes it when it starts: the server
# starts anew.
run("choosing Wine's null graphics driver" ${WINE} reg add "HKCU\\Software\\Wine\\Drivers" /v Graphics /d null /f)
execute_process(COMMAND ${WINESERVER} -k INPUT_FILE /dev/null OUTPUT_QUIET ERROR_QUIET)
execute_process(COMMAND ${WINESERVER} -w INPUT_FILE /dev/null OUTPUT_QUIET ERROR_QUIET)
execute_process(COMMAND ${WINESERVER} -p 120 INPUT_FILE /dev/null OUTPUT_FILE /dev/null ERROR_FILE /dev/null)

# A service that gates its control messages behind --accept-control gets it;
# one that does not know the switch refuses it with 2.
execute_process(COMMAND ${WINE} ${pkg}/bin/REZidodora.exe --accept-control --exit-after 0 probe
                INPUT_FILE /dev/null OUTPUT_FILE ${WORK_DIR}/probe.log ERROR_FILE ${WORK_DIR}/probe.log
                RESULT_VARIABLE rc TIMEOUT 60)
# Copies in chunks of 64 KiB, 20 ms apart: the window host's downloads run
# long enough to be cut by the service's end.
set(service_args --chunk-size 65536 --chunk-delay 20)
if(rc EQUAL 0)
  list(PREPEND service_args --accept-control)
endif()
list(JOIN service_args " " service_args)
set(ENV{REZIDODORA_SERVICE_ARGS} "${service_args}")

# The four builds of the console example, each run without arguments as a
# newcomer would: the service beside it, its own file as the source,
# example_download.bin beside it as the target. The service they launch or
# adopt outlives them. Their output goes to files: a service they leave
# running holds their standard streams. Each copies the file (progress up to
# its whole size, the completed size, the user value of every callback),
# cancels a second download (whose partial file goes), and prints the loaded
# DLL's version and the states by name.
foreach(dir cmake pkgconfig msvc gxx)
  set(target ${WORK_DIR}/${dir}/example_download.bin)
  execute_process(COMMAND ${WINE} ${WORK_DIR}/${dir}/example_host.exe
                  WORKING_DIRECTORY ${WORK_DIR}/${dir}
                  INPUT_FILE /dev/null OUTPUT_FILE ${WORK_DIR}/${dir}/host.log ERROR_FILE ${WORK_DIR}/${dir}/host.err
                  RESULT_VARIABLE rc TIMEOUT 300)
  file(READ ${WORK_DIR}/${dir}/host.log log)
  message(STATUS "${dir} example host:\n${log}")
  if(NOT rc EQUAL 0 OR NOT log MATCHES "example: ok")
    fail("the ${dir} example host failed (${rc}): ${log}")
  endif()
  file(SIZE ${WORK_DIR}/${dir}/example_host.exe size)
  foreach(want_line "REZidodoraAdapter.dll ${VERSION}, header ${VERSION}"
                    "download completed (error 0), progress ${size} of ${size} bytes"
                    "completed size ${size}\n" "second download cancelled\n")
    string(FIND "${log}" "${want_line}" at)
    if(at LESS 0)
      fail("the ${dir} example host printed no '${want_line}': ${log}")
    endif()
  endforeach()
  file(SHA256 ${WORK_DIR}/${dir}/example_host.exe want)
  file(SHA256 ${target} got)
  if(NOT want STREQUAL got)
    fail("the ${dir} example host's copy differs from its source")
  endif()
  if(EXISTS ${target}.second)
    fail("the ${dir} example host's cancelled download left its partial file")
  endif()
endforeach()

# The window host, unattended: three downloads of the sample; once all three
# have started (64 KiB chunks 20 ms apart: each takes about 0.3 s) it
# terminates the service's process; the restart callback makes it
# start again what had not ended, and it exits 0 once all three completed
# after the relaunch (1 at its own bound of 60 s).
execute_process(COMMAND ${WINE} ${WORK_DIR}/cmake/gui_host.exe --test 3 ${service_win} ${source_win}
                WORKING_DIRECTORY ${WORK_DIR}/cmake
                INPUT_FILE /dev/null OUTPUT_FILE ${WORK_DIR}/cmake/gui.log ERROR_FILE ${WORK_DIR}/cmake/gui.err
                RESULT_VARIABLE rc TIMEOUT 300)
file(READ ${WORK_DIR}/cmake/gui.log log)
message(STATUS "window host:\n${log}")
if(NOT rc EQUAL 0 OR NOT log MATCHES "ended the service during the downloads\n.*relaunched \\(it had vanished\\); [1-3] download\\(s\\) started again\n.*ok: 3 of 3 completed, 1 relaunch")
  fail("the window host did not finish its downloads across the service's end (${rc}): ${log}")
endif()
file(SHA256 ${WORK_DIR}/source.bin want)
foreach(i 1 2 3)
  file(SHA256 ${WORK_DIR}/cmake/gui_download_${i}.bin got)
  if(NOT want STREQUAL got)
    fail("the window host's download ${i} differs from its source")
  endif()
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
# The PDB names the source under the release's stable prefix
# C:/REZidodoraAdapter-<version>/ (the symbolizer prints it with backslashes).
string(REPLACE "." "\\." version_re "${VERSION}")
if(NOT frames MATCHES "QVAP_SpeedLimitControl\n[^\n]*C:[/\\]REZidodoraAdapter-${version_re}[/\\]src[/\\]REZidodoraAdapterAPI\\.cpp:[1-9][0-9]*")
  fail("the packaged PDB does not resolve ${address} to QVAP_SpeedLimitControl and its line "
       "under C:/REZidodoraAdapter-${VERSION}/: ${frames}")
endif()
message(STATUS "package_archive_test: all checks passed")
