# The windows flavour's release: compiler and linker settings for every
# binary (hardening, reproducible output), and rez_release_setup(), called
# once every target exists: symbols, version resources, install layout,
# archive and their checks.

if(REZ_WINDOWS)
  # Hardening of all compiled code: stack protection, checked string and
  # memory functions where the size is known (MinGW-w64 with libssp).
  add_compile_options(-fstack-protector-strong "$<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=2>")
  add_link_options(-fstack-protector-strong)
  # Images: ASLR (dynamic base, relocations kept), DEP, and the NO_SEH flag:
  # the code unwinds with DWARF tables and installs no SEH frame handler, so
  # there is no handler for SafeSEH to list.
  # x86-64 images unwind through their .pdata tables instead, and get
  # high-entropy (64-bit) ASLR.
  if(REZ_X64)
    add_link_options(-Wl,--dynamicbase -Wl,--nxcompat -Wl,--high-entropy-va)
  else()
    add_link_options(-Wl,--dynamicbase -Wl,--nxcompat -Wl,--no-seh)
  endif()
  # Reproducible: the objects name sources under REZ_SOURCE_PREFIX instead of
  # the build's paths (the longer, binary-dir prefix is mapped first), so the
  # PDBs name every source file as C:/REZidodoraAdapter-<version>/<path in
  # the source tree>, whichever machine built them.
  # The runtime's headers (libstdc++ and GCC's from the MinGW GCC directory,
  # the MinGW-w64 headers of the sysroot, clang's own) are inlined into our
  # code too: they go under REZ_SOURCE_PREFIX/runtime/, so no path of the
  # build machine is left in a PDB.
  set(REZ_SOURCE_PREFIX "C:/REZidodoraAdapter-${PROJECT_VERSION}")
  add_compile_options("-ffile-prefix-map=${CMAKE_BINARY_DIR}=${REZ_SOURCE_PREFIX}/build"
                      "-ffile-prefix-map=${CMAKE_SOURCE_DIR}=${REZ_SOURCE_PREFIX}")
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-resource-dir
                  OUTPUT_VARIABLE _rez_clang_dir OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  foreach(_rez_map "${REZ_MINGW_GCC_DIR}=gcc" "${CMAKE_SYSROOT}=mingw-w64" "${_rez_clang_dir}=clang")
    if(_rez_map MATCHES "^(/[^=]+)=(.+)$")
      add_compile_options("-ffile-prefix-map=${CMAKE_MATCH_1}=${REZ_SOURCE_PREFIX}/runtime/${CMAKE_MATCH_2}")
    endif()
  endforeach()
  # No time stamp in the images that are not released; the release binaries
  # get REZ_IMAGE_TIMESTAMP (below).
  add_link_options(-Wl,--no-insert-timestamp)

  # The release binaries' image time stamp: SOURCE_DATE_EPOCH when set at
  # configure time, else the time of the commit being built, so that every
  # release has its own (symbol servers index images by time stamp and size)
  # and two builds of one commit agree. Outside a git checkout, without
  # SOURCE_DATE_EPOCH, there is none (0). REZ_IMAGE_TIMESTAMP set on the
  # command line wins (the reproducibility check passes the first build's).
  if(NOT DEFINED REZ_IMAGE_TIMESTAMP OR REZ_IMAGE_TIMESTAMP STREQUAL "")
    set(_rez_epoch "")
    if(DEFINED ENV{SOURCE_DATE_EPOCH})
      set(_rez_epoch "$ENV{SOURCE_DATE_EPOCH}")
    else()
      find_package(Git QUIET)
      if(GIT_FOUND)
        execute_process(COMMAND ${GIT_EXECUTABLE} log -1 --format=%ct
                        WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
                        OUTPUT_VARIABLE _rez_epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
        execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --absolute-git-dir
                        WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
                        OUTPUT_VARIABLE _rez_git_dir OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
        # A new commit or checkout configures again.
        if(_rez_git_dir AND EXISTS "${_rez_git_dir}/logs/HEAD")
          set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_rez_git_dir}/logs/HEAD")
        endif()
      endif()
    endif()
    if(NOT _rez_epoch MATCHES "^[0-9]+$")
      message(WARNING "No SOURCE_DATE_EPOCH and no git commit: the release images get no time stamp")
      set(_rez_epoch 0)
    endif()
    set(REZ_IMAGE_TIMESTAMP ${_rez_epoch})
  endif()
  message(STATUS "Release image time stamp: ${REZ_IMAGE_TIMESTAMP}")
endif()

# The architecture: the archive's name, the package config's and the
# pkg-config file's bitness, the toolchain file for hosts built on Linux.
math(EXPR REZ_ARCH_BITS "${CMAKE_SIZEOF_VOID_P} * 8")
set(REZ_POINTER_SIZE ${CMAKE_SIZEOF_VOID_P})
if(REZ_ARCH_BITS EQUAL 64)
  set(REZ_ARCH_NAME win64)
  set(REZ_HOST_TOOLCHAIN mingw-x86_64.cmake)
  set(REZ_VS_PLATFORM x64)
else()
  set(REZ_ARCH_NAME win32)
  set(REZ_HOST_TOOLCHAIN mingw-i686.cmake)
  set(REZ_VS_PLATFORM Win32)
endif()

# The version macros of the public header must name the project version.
file(STRINGS ${PROJECT_SOURCE_DIR}/include/REZidodoraAdapter.h _rez_version_lines
  REGEX "^#define REZIDODORA_ADAPTER_VERSION_(MAJOR|MINOR|PATCH|STRING) ")
set(_rez_header_version "")
foreach(part MAJOR MINOR PATCH STRING)
  string(REGEX MATCH "REZIDODORA_ADAPTER_VERSION_${part} \"?([0-9.]+)\"?" _m "${_rez_version_lines}")
  list(APPEND _rez_header_version "${CMAKE_MATCH_1}")
endforeach()
set(_rez_want "${PROJECT_VERSION_MAJOR};${PROJECT_VERSION_MINOR};${PROJECT_VERSION_PATCH};${PROJECT_VERSION}")
if(NOT _rez_header_version STREQUAL _rez_want)
  message(FATAL_ERROR "include/REZidodoraAdapter.h names version [${_rez_header_version}], "
                      "the project is ${PROJECT_VERSION}: update its REZIDODORA_ADAPTER_VERSION_* macros")
endif()
unset(_rez_version_lines)
unset(_rez_header_version)
unset(_rez_want)

# Adds -gcodeview to <target> and to every library it links, so that its PDB
# has types and lines for all of our code. (clang 14 cannot combine CodeView
# with emulated TLS for a thread_local defined in the translation unit; the
# release binaries' code has none.)
function(_rez_codeview target)
  get_property(done GLOBAL PROPERTY _rez_codeview_done)
  if(target IN_LIST done OR NOT TARGET ${target})
    return()
  endif()
  set_property(GLOBAL APPEND PROPERTY _rez_codeview_done ${target})
  get_target_property(type ${target} TYPE)
  if(NOT type STREQUAL "INTERFACE_LIBRARY")
    set_property(TARGET ${target} APPEND PROPERTY COMPILE_OPTIONS -gcodeview)
    get_target_property(libs ${target} LINK_LIBRARIES)
  else()
    set(libs "")
  endif()
  get_target_property(ilibs ${target} INTERFACE_LINK_LIBRARIES)
  foreach(lib IN LISTS libs ilibs)
    if(lib AND TARGET ${lib})
      _rez_codeview(${lib})
    endif()
  endforeach()
endfunction()

# <target>: a release binary. Linked with a PDB beside it (the image names
# only the PDB's file name), stripped of DWARF and symbol table; a version
# resource describing it.
function(_rez_release_binary target description)
  _rez_codeview(${target})
  get_target_property(type ${target} TYPE)
  get_target_property(name ${target} OUTPUT_NAME)
  if(NOT name)
    set(name ${target})
  endif()
  if(type STREQUAL "SHARED_LIBRARY")
    set(REZ_RC_FILETYPE 0x2L)
    set(REZ_RC_FILENAME "${name}.dll")
  else()
    set(REZ_RC_FILETYPE 0x1L)
    set(REZ_RC_FILENAME "${name}.exe")
  endif()
  set(REZ_RC_NAME "${name}")
  # Executables carry the application manifest (asInvoker, the supported
  # Windows versions), resource 1 of type 24.
  if(type STREQUAL "EXECUTABLE")
    set(REZ_RC_MANIFEST "1 24 \"${PROJECT_SOURCE_DIR}/cmake/app.manifest\"")
  else()
    set(REZ_RC_MANIFEST "")
  endif()
  set(REZ_RC_DESCRIPTION "${description}")
  configure_file(${PROJECT_SOURCE_DIR}/cmake/version.rc.in ${PROJECT_BINARY_DIR}/release/${name}.rc @ONLY)
  set_property(SOURCE ${PROJECT_BINARY_DIR}/release/${name}.rc APPEND PROPERTY OBJECT_DEPENDS
    ${PROJECT_SOURCE_DIR}/cmake/app.manifest)
  target_sources(${target} PRIVATE ${PROJECT_BINARY_DIR}/release/${name}.rc)
  get_target_property(out_dir ${target} RUNTIME_OUTPUT_DIRECTORY)
  if(NOT out_dir)
    get_target_property(out_dir ${target} BINARY_DIR)
  endif()
  set(pdb ${out_dir}/${name}.pdb)
  set_property(TARGET ${target} PROPERTY REZ_PDB ${pdb})
  target_link_options(${target} PRIVATE "-Wl,--pdb=${pdb}" "-Wl,-Xlink=-pdbaltpath:%_PDB%" -Wl,-s
    "-Wl,-Xlink=-timestamp:${REZ_IMAGE_TIMESTAMP}")
  set_property(TARGET ${target} PROPERTY CXX_LINKER_LAUNCHER
    ${PROJECT_SOURCE_DIR}/cmake/release-link.sh ${REZ_LLVM_STRIP} ${REZ_PYTHON3} ${pdb})

  set_property(GLOBAL APPEND PROPERTY REZ_RELEASE_BINARIES ${target})
endfunction()

function(rez_release_setup)
  if(NOT REZ_WINDOWS)
    return()
  endif()
  set(REZ_ARCHIVE_NAME REZidodoraAdapter-${PROJECT_VERSION}-${REZ_ARCH_NAME})
  find_program(REZ_LLVM_STRIP NAMES llvm-strip REQUIRED)
  find_program(REZ_PYTHON3 NAMES python3 REQUIRED)
  _rez_release_binary(REZidodoraAdapter "REZidodora download service adapter")
  _rez_release_binary(rez_service "REZidodora reference download service")
  _rez_release_binary(rez_forge "REZidodora forged-sender test tool")
  _rez_release_binary(rez_demo "REZidodoraAdapter demo host")
  get_property(binaries GLOBAL PROPERTY REZ_RELEASE_BINARIES)

  # Install layout (the archive's as well): bin/ the binaries and their PDBs;
  # lib/ both import libraries and the .def; lib/cmake/REZidodoraAdapter/ the
  # package config and the cross toolchain for hosts built on Linux;
  # lib/pkgconfig/ the pkg-config file; include/ the header; examples/ the
  # example host; the documents at the top.
  include(CMakePackageConfigHelpers)
  install(TARGETS ${binaries} RUNTIME DESTINATION bin ARCHIVE DESTINATION lib)
  foreach(t IN LISTS binaries)
    get_target_property(pdb ${t} REZ_PDB)
    install(FILES ${pdb} DESTINATION bin)
  endforeach()
  install(FILES ${REZ_MSVC_IMPLIB} ${PROJECT_SOURCE_DIR}/src/REZidodoraAdapter.def DESTINATION lib)
  install(FILES ${PROJECT_SOURCE_DIR}/include/REZidodoraAdapter.h DESTINATION include)
  # The package config and its version file: SameMajorVersion, and only for
  # a project of the same bitness. A project of the other bitness sees why
  # in find_package's list of packages considered but not accepted.
  set(release ${PROJECT_BINARY_DIR}/release)
  configure_file(${PROJECT_SOURCE_DIR}/src/REZidodoraAdapterConfig.cmake ${release}/REZidodoraAdapterConfig.cmake @ONLY)
  write_basic_package_version_file(${release}/version-basic.cmake
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
  file(READ ${release}/version-basic.cmake version_file)
  file(WRITE ${release}/REZidodoraAdapterConfigVersion.cmake "${version_file}
if(PACKAGE_VERSION_UNSUITABLE AND NOT CMAKE_SIZEOF_VOID_P STREQUAL \"${CMAKE_SIZEOF_VOID_P}\")
  set(PACKAGE_VERSION \"${PROJECT_VERSION}, the ${REZ_ARCH_BITS}-bit (${REZ_ARCH_NAME}) package: not for a project of another bitness\")
endif()
")
  set(host_toolchain "")
  if(EXISTS ${PROJECT_SOURCE_DIR}/cmake/${REZ_HOST_TOOLCHAIN})
    set(host_toolchain ${PROJECT_SOURCE_DIR}/cmake/${REZ_HOST_TOOLCHAIN})
  endif()
  install(FILES ${release}/REZidodoraAdapterConfig.cmake ${release}/REZidodoraAdapterConfigVersion.cmake
    ${host_toolchain} DESTINATION lib/cmake/REZidodoraAdapter)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/REZidodoraAdapter.pc.in ${release}/REZidodoraAdapter.pc @ONLY)
  install(FILES ${release}/REZidodoraAdapter.pc DESTINATION lib/pkgconfig)
  # The documents: the host developers' README (the repository's README is
  # for developers of the library), the licence and the runtimes' notices,
  # the example host.
  string(REPLACE "/" "\\" REZ_SOURCE_PREFIX "${REZ_SOURCE_PREFIX}")  # as Windows debuggers show it
  configure_file(${PROJECT_SOURCE_DIR}/packaging/README.md.in ${release}/README.md @ONLY)
  install(FILES ${release}/README.md ${PROJECT_SOURCE_DIR}/CHANGELOG.md
    ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/THIRD-PARTY-NOTICES DESTINATION .)
  install(FILES ${PROJECT_SOURCE_DIR}/service/README.md DESTINATION . RENAME README-service.md)
  install(FILES ${PROJECT_SOURCE_DIR}/examples/CMakeLists.txt ${PROJECT_SOURCE_DIR}/examples/example_host.c
    ${PROJECT_SOURCE_DIR}/examples/gui_host.c ${PROJECT_SOURCE_DIR}/examples/gui_host.png DESTINATION examples)
  # The example in the MSVC ABI without an SDK: the script for this
  # architecture, the startup it links, what each flag is for.
  if(REZ_X64)
    set(REZ_MSVC_ARCH_MACRO -D_AMD64_)
    set(REZ_MSVC_SAFESEH "")
  else()
    set(REZ_MSVC_ARCH_MACRO -D_X86_)
    set(REZ_MSVC_SAFESEH /safeseh:no)
  endif()
  configure_file(${PROJECT_SOURCE_DIR}/examples/msvc-abi/build.sh.in ${release}/msvc-abi/build.sh @ONLY)
  install(PROGRAMS ${release}/msvc-abi/build.sh DESTINATION examples/msvc-abi)
  install(FILES ${PROJECT_SOURCE_DIR}/examples/msvc-abi/crt0.c ${PROJECT_SOURCE_DIR}/examples/msvc-abi/README.md
    DESTINATION examples/msvc-abi)
  # Last: SHA256SUMS over everything installed before it.
  install(CODE "include(\"${PROJECT_SOURCE_DIR}/cmake/RezSha256Sums.cmake\")")

  # The release checks, for the images of either architecture.
  if(BUILD_TESTING)
    find_program(REZ_LLVM_READOBJ NAMES llvm-readobj REQUIRED)
    find_program(REZ_LLVM_PDBUTIL NAMES llvm-pdbutil REQUIRED)
    set(images "")
    foreach(t IN LISTS binaries)
      list(APPEND images $<TARGET_FILE:${t}>)
    endforeach()
    add_test(NAME release_hardening_check
      COMMAND ${REZ_PYTHON3} ${PROJECT_SOURCE_DIR}/src/check/CheckHardening.py
              ${REZ_LLVM_READOBJ} ${REZ_LLVM_PDBUTIL} ${REZ_IMAGE_TIMESTAMP} ${images})
    # Every runtime linked into a release binary has its licence in the
    # notices (from the links' own records, written by release-link.sh).
    set(records "")
    foreach(t IN LISTS binaries)
      list(APPEND records $<TARGET_FILE:${t}>.link-inputs)
    endforeach()
    add_test(NAME release_notices_check
      COMMAND ${REZ_PYTHON3} ${PROJECT_SOURCE_DIR}/src/check/CheckNotices.py
              ${PROJECT_SOURCE_DIR}/THIRD-PARTY-NOTICES ${CMAKE_SYSROOT} ${PROJECT_BINARY_DIR} ${records})
    set(compared src/REZidodoraAdapter.dll src/libREZidodoraAdapter.dll.a src/REZidodoraAdapter.lib bin/REZidodora.exe)
    get_filename_component(toolchain_name "${CMAKE_TOOLCHAIN_FILE}" NAME)
    add_test(NAME release_reproducible_check
      COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DBUILD_DIR=${PROJECT_BINARY_DIR}
              -DWORK_DIR=${PROJECT_BINARY_DIR}/reproducible -DTOOLCHAIN_NAME=${toolchain_name}
              -DBUILD_TYPE=${CMAKE_BUILD_TYPE} -DIMAGE_TIMESTAMP=${REZ_IMAGE_TIMESTAMP} "-DFILES=${compared}"
              -P ${PROJECT_SOURCE_DIR}/src/check/CheckReproducible.cmake)
    # One version everywhere: header, change log, pkg-config, package config,
    # archive name, the images' version resources.
    add_test(NAME release_version_check
      COMMAND ${REZ_PYTHON3} ${PROJECT_SOURCE_DIR}/src/check/CheckVersion.py ${PROJECT_VERSION}
              ${PROJECT_SOURCE_DIR}/include/REZidodoraAdapter.h ${PROJECT_SOURCE_DIR}/CHANGELOG.md
              ${release}/REZidodoraAdapter.pc ${release}/REZidodoraAdapterConfigVersion.cmake
              ${REZ_ARCHIVE_NAME} ${images})
    # Every source file a PDB names is under the release's prefix.
    set(pdbs "")
    foreach(t IN LISTS binaries)
      get_target_property(pdb ${t} REZ_PDB)
      list(APPEND pdbs ${pdb})
    endforeach()
    add_test(NAME release_pdb_paths_check
      COMMAND ${REZ_PYTHON3} ${PROJECT_SOURCE_DIR}/src/check/CheckPdbPaths.py ${REZ_LLVM_PDBUTIL}
              C:/REZidodoraAdapter-${PROJECT_VERSION} ${pdbs})
    set_tests_properties(release_hardening_check release_notices_check release_reproducible_check
      release_version_check release_pdb_paths_check PROPERTIES LABELS release)
  endif()

  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_NAME REZidodoraAdapter)
  set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
  set(CPACK_PACKAGE_FILE_NAME ${REZ_ARCHIVE_NAME})
  set(CPACK_OUTPUT_FILE_PREFIX ${PROJECT_SOURCE_DIR}/dist)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
  set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/RezCPackOptions.cmake)
  # The entries' times are the commit's, as the images' time stamps; a
  # checksum file beside the archive.
  set(CPACK_REZ_EPOCH ${REZ_IMAGE_TIMESTAMP})
  set(CPACK_REZ_PYTHON ${REZ_PYTHON3})
  set(CPACK_REZ_SOURCE_DIR ${PROJECT_SOURCE_DIR})
  set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/RezCPackPost.cmake)
  include(CPack)
  set(REZ_PACKAGE_FILE_NAME ${CPACK_PACKAGE_FILE_NAME} PARENT_SCOPE)
endfunction()
