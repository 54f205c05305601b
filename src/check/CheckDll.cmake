# Checks the built DLL with objdump (PE32 i386, or PE32+ x86-64 with X64 on;
# module name, the seventeen exports by undecorated name at ordinals 1..17 in
# alphabetical order, system imports only) and links a host object against
# the MSVC import library (with SAFESEH on i386).
function(fail msg)
  message(FATAL_ERROR "adapter_dll_check: ${msg}")
endfunction()

# Fails with msg unless text matches regex.
function(require_match text regex msg)
  if(NOT text MATCHES "${regex}")
    fail("${msg}")
  endif()
endfunction()

# Runs the command after COMMAND; fails with what and the command's output
# when it does not succeed.
function(run what)
  execute_process(${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    fail("${what}: ${out}")
  endif()
endfunction()

execute_process(COMMAND ${OBJDUMP} -p ${DLL} OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  fail("objdump failed on ${DLL}")
endif()
if(X64)
  require_match("${dump}" "file format pei-x86-64" "not a PE32+ x86-64 image")
  require_match("${dump}" "Magic[ \t]+020b" "optional header is not PE32+")
  set(msvc_target x86_64-pc-windows-msvc)
  set(safeseh "")
else()
  require_match("${dump}" "file format pei-i386" "not a PE32 i386 image")
  require_match("${dump}" "Magic[ \t]+010b" "optional header is not PE32")
  set(msvc_target i686-pc-windows-msvc)
  set(safeseh /safeseh)
endif()
require_match("${dump}" "Name[^\n]*REZidodoraAdapter\\.dll" "export directory does not name REZidodoraAdapter.dll")

execute_process(COMMAND ${OBJDUMP} -h ${DLL} OUTPUT_VARIABLE sections)
require_match("${sections}" "\\.rsrc" "no resource section: the VERSIONINFO is missing")

# The expected names, in .def order (alphabetical, checked below).
file(STRINGS ${DEF} def_lines REGEX "^[ \t]+QVAP_")
set(expected "")
foreach(line IN LISTS def_lines)
  string(REGEX MATCH "QVAP_[A-Za-z]+" name "${line}")
  list(APPEND expected ${name})
endforeach()
list(LENGTH expected n)
if(NOT n EQUAL 17)
  fail("the .def lists ${n} names, not 17")
endif()
set(sorted ${expected})
list(SORT sorted)
if(NOT sorted STREQUAL expected)
  fail("the .def names are not in alphabetical order")
endif()

# The export directory: ordinal base 1, seventeen entries, and the
# ordinal/name table ("[  i] NAME", i = ordinal - base) in alphabetical order.
require_match("${dump}" "Ordinal Base[ \t]+1\n" "ordinal base is not 1")
require_match("${dump}" "Export Address Table[ \t]+00000011" "the export address table does not hold 17 entries")
string(FIND "${dump}" "[Ordinal/Name Pointer] Table" at)
if(at EQUAL -1)
  fail("no ordinal/name table")
endif()
string(SUBSTRING "${dump}" ${at} -1 table)
string(REGEX REPLACE "\n[ \t]*\n.*" "" table "${table}")  # up to the first blank line
string(REGEX MATCHALL "\[ *[0-9]+\] [A-Za-z_0-9@]+" rows "${table}")
set(actual "")
set(ordinals "")
foreach(row IN LISTS rows)
  string(REGEX REPLACE "\\[ *([0-9]+)\\] ([A-Za-z_0-9@]+)" "\\1;\\2" parts "${row}")
  list(GET parts 0 index)
  list(GET parts 1 name)
  math(EXPR ord "${index} + 1")
  list(APPEND ordinals ${ord})
  list(APPEND actual ${name})
endforeach()
if(NOT actual STREQUAL expected)
  fail("exports are [${actual}], expected [${expected}]")
endif()
set(want_ordinals "")
foreach(i RANGE 1 17)
  list(APPEND want_ordinals ${i})
endforeach()
if(NOT ordinals STREQUAL want_ordinals)
  fail("ordinals are [${ordinals}], expected 1..17")
endif()

# Imports: system DLLs only.
string(REGEX MATCHALL "DLL Name: [^\n]+" imports "${dump}")
foreach(imp IN LISTS imports)
  string(REGEX REPLACE "DLL Name: *" "" dll "${imp}")
  string(STRIP "${dll}" dll)
  string(TOLOWER "${dll}" dll_lower)
  if(dll_lower MATCHES "libstdc|libgcc|winpthread|mingw")
    fail("imports the runtime DLL ${dll}")
  endif()
  if(NOT dll_lower MATCHES "^(kernel32|user32|advapi32|msvcrt|ntdll|shell32|ole32|ws2_32|psapi|userenv|api-ms-win-[a-z0-9-]+|ucrtbase)\\.dll$")
    fail("imports ${dll}, which is not a system DLL")
  endif()
endforeach()

# The MSVC import library links with an MSVC-style linker (enforcing SAFESEH
# on i386).
file(MAKE_DIRECTORY ${WORK_DIR})
run("clang could not compile the host object"
    COMMAND ${CLANG} --target=${msvc_target} -c -I${INCLUDE_DIR}
      ${LINK_SOURCE} -o ${WORK_DIR}/link_check.obj)
run("lld-link refused the MSVC import library"
    COMMAND ${LLD_LINK} /nologo /nodefaultlib /entry:rez_link_entry /subsystem:console
      ${safeseh} /out:${WORK_DIR}/link_check.exe ${WORK_DIR}/link_check.obj ${MSVC_IMPLIB})

# The install layout a host's find_package relies on.
set(prefix ${WORK_DIR}/install)
file(REMOVE_RECURSE ${prefix})
run("cmake --install failed"
    COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
foreach(f bin/REZidodoraAdapter.dll lib/libREZidodoraAdapter.dll.a lib/REZidodoraAdapter.lib
          include/REZidodoraAdapter.h lib/cmake/REZidodoraAdapter/REZidodoraAdapterConfig.cmake
          lib/cmake/REZidodoraAdapter/REZidodoraAdapterConfigVersion.cmake)
  if(NOT EXISTS ${prefix}/${f})
    fail("install lacks ${f}")
  endif()
endforeach()
# A host project finds the package and links the IMPORTED target.
set(host ${WORK_DIR}/host)
file(REMOVE_RECURSE ${host})
file(MAKE_DIRECTORY ${host}/src)
file(WRITE ${host}/src/CMakeLists.txt [=[
cmake_minimum_required(VERSION 3.25)
project(rez_host_check C)
find_package(REZidodoraAdapter 1.0 REQUIRED)
add_executable(host main.c)
target_link_libraries(host PRIVATE REZidodoraAdapter::REZidodoraAdapter)
]=])
file(WRITE ${host}/src/main.c [=[
#include "REZidodoraAdapter.h"
int main(void) { return QVAP_RetryConnect() ? 0 : 1; }
]=])
run("a host project could not find the package"
    COMMAND ${CMAKE_COMMAND} -S ${host}/src -B ${host}/build
      -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN}
      -DREZidodoraAdapter_DIR=${prefix}/lib/cmake/REZidodoraAdapter)
run("a host project could not link REZidodoraAdapter::REZidodoraAdapter"
    COMMAND ${CMAKE_COMMAND} --build ${host}/build)
execute_process(COMMAND ${OBJDUMP} -p ${host}/build/host.exe OUTPUT_VARIABLE host_dump)
require_match("${host_dump}" "DLL Name: REZidodoraAdapter\\.dll" "the host does not import REZidodoraAdapter.dll")

message(STATUS "adapter_dll_check: all checks passed")
