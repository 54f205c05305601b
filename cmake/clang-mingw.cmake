# The body of both cross toolchains (clang-mingw-i686.cmake and
# clang-mingw-x86_64.cmake, which set CMAKE_SYSTEM_PROCESSOR first): clang for
# <processor>-w64-mingw32 on the MinGW-w64 headers, libstdc++ (posix thread
# model) and runtime, linked statically by lld so that the binaries import
# system DLLs only. clang writes CodeView and lld a PDB, which Windows
# debuggers read.
set(CMAKE_SYSTEM_NAME Windows)
set(REZ_MINGW_TRIPLE ${CMAKE_SYSTEM_PROCESSOR}-w64-mingw32)

set(REZ_MINGW_SYSROOT /usr/${REZ_MINGW_TRIPLE})
# GCC's libstdc++ and crtbegin/crtend (which register the DWARF unwind tables);
# the clang driver does not find GCC's "12-posix" directory by itself.
file(GLOB REZ_MINGW_GCC_DIR LIST_DIRECTORIES true /usr/lib/gcc/${REZ_MINGW_TRIPLE}/*-posix)
list(GET REZ_MINGW_GCC_DIR -1 REZ_MINGW_GCC_DIR)
# lld before 16 writes an export directory with ordinal base 0.
find_program(REZ_LLD NAMES ld.lld-16 ld.lld-17 ld.lld-18 ld.lld-19 REQUIRED)

set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET ${REZ_MINGW_TRIPLE})
set(CMAKE_CXX_COMPILER_TARGET ${REZ_MINGW_TRIPLE})
set(CMAKE_ASM_COMPILER_TARGET ${REZ_MINGW_TRIPLE})
set(CMAKE_SYSROOT ${REZ_MINGW_SYSROOT})
set(CMAKE_RC_COMPILER ${REZ_MINGW_TRIPLE}-windres)

# libstdc++ keeps its thread_locals in emulated TLS, as GCC does.
set(_rez_common "-femulated-tls -Qunused-arguments")
set(CMAKE_C_FLAGS_INIT "${_rez_common}")
set(CMAKE_CXX_FLAGS_INIT "${_rez_common} -nostdinc++ -isystem ${REZ_MINGW_GCC_DIR}/include/c++ -isystem ${REZ_MINGW_GCC_DIR}/include/c++/${REZ_MINGW_TRIPLE} -isystem ${REZ_MINGW_GCC_DIR}/include/c++/backward")
# lld resolves archive members in any order, so winpthread (needed by
# libstdc++ and libgcc_eh) can come first.
set(_rez_link "--ld-path=${REZ_LLD} -B${REZ_MINGW_GCC_DIR} -L${REZ_MINGW_GCC_DIR} -static -static-libgcc -static-libstdc++ -lwinpthread")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${_rez_link}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${_rez_link}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${_rez_link}")
unset(_rez_common)
unset(_rez_link)

list(APPEND CMAKE_FIND_ROOT_PATH ${REZ_MINGW_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
