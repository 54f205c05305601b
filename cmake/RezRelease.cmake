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
  add_link_options(-Wl,--dynamicbase -Wl,--nxcompat -Wl,--no-seh)
  # Reproducible: the objects name sources under /REZidodoraAdapter instead of
  # the build's paths (the longer, binary-dir prefix is mapped first); the
  # image's time stamp is SOURCE_DATE_EPOCH when set at configure time,
  # otherwise none.
  add_compile_options("-ffile-prefix-map=${CMAKE_BINARY_DIR}=/REZidodoraAdapter/build"
                      "-ffile-prefix-map=${CMAKE_SOURCE_DIR}=/REZidodoraAdapter")
  if(DEFINED ENV{SOURCE_DATE_EPOCH})
    add_link_options("-Wl,-Xlink=-timestamp:$ENV{SOURCE_DATE_EPOCH}")
  else()
    add_link_options(-Wl,--no-insert-timestamp)
  endif()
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
  set(REZ_RC_DESCRIPTION "${description}")
  configure_file(${PROJECT_SOURCE_DIR}/cmake/version.rc.in ${PROJECT_BINARY_DIR}/release/${name}.rc @ONLY)
  target_sources(${target} PRIVATE ${PROJECT_BINARY_DIR}/release/${name}.rc)
  get_target_property(out_dir ${target} RUNTIME_OUTPUT_DIRECTORY)
  if(NOT out_dir)
    get_target_property(out_dir ${target} BINARY_DIR)
  endif()
  set(pdb ${out_dir}/${name}.pdb)
  set_property(TARGET ${target} PROPERTY REZ_PDB ${pdb})
  target_link_options(${target} PRIVATE "-Wl,--pdb=${pdb}" "-Wl,-Xlink=-pdbaltpath:%_PDB%" -Wl,-s)
  set_property(TARGET ${target} PROPERTY CXX_LINKER_LAUNCHER
    ${PROJECT_SOURCE_DIR}/cmake/release-link.sh ${REZ_LLVM_STRIP} ${REZ_PYTHON3} ${pdb})

  set_property(GLOBAL APPEND PROPERTY REZ_RELEASE_BINARIES ${target})
endfunction()

function(rez_release_setup)
  if(NOT REZ_WINDOWS)
    return()
  endif()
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
  # include/ the header; the documents at the top.
  include(CMakePackageConfigHelpers)
  install(TARGETS ${binaries} RUNTIME DESTINATION bin ARCHIVE DESTINATION lib)
  foreach(t IN LISTS binaries)
    get_target_property(pdb ${t} REZ_PDB)
    install(FILES ${pdb} DESTINATION bin)
  endforeach()
  install(FILES ${REZ_MSVC_IMPLIB} ${PROJECT_SOURCE_DIR}/src/REZidodoraAdapter.def DESTINATION lib)
  install(FILES ${PROJECT_SOURCE_DIR}/include/REZidodoraAdapter.h DESTINATION include)
  write_basic_package_version_file(${PROJECT_BINARY_DIR}/release/REZidodoraAdapterConfigVersion.cmake
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion ARCH_INDEPENDENT)
  install(FILES ${PROJECT_SOURCE_DIR}/src/REZidodoraAdapterConfig.cmake
    ${PROJECT_BINARY_DIR}/release/REZidodoraAdapterConfigVersion.cmake
    ${PROJECT_SOURCE_DIR}/cmake/mingw-i686.cmake
    DESTINATION lib/cmake/REZidodoraAdapter)
  install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/CHANGELOG.md DESTINATION .)
  install(FILES ${PROJECT_SOURCE_DIR}/service/README.md DESTINATION . RENAME README-service.md)
  # Last: SHA256SUMS over everything installed before it.
  install(CODE "include(\"${PROJECT_SOURCE_DIR}/cmake/RezSha256Sums.cmake\")")

  # The release checks cover the 32-bit images for now (the 64-bit release
  # comes with its own checks).
  if(BUILD_TESTING AND NOT REZ_X64)
    find_program(REZ_LLVM_READOBJ NAMES llvm-readobj REQUIRED)
    find_program(REZ_LLVM_PDBUTIL NAMES llvm-pdbutil REQUIRED)
    set(images "")
    foreach(t IN LISTS binaries)
      list(APPEND images $<TARGET_FILE:${t}>)
    endforeach()
    add_test(NAME release_hardening_check
      COMMAND ${REZ_PYTHON3} ${PROJECT_SOURCE_DIR}/src/check/CheckHardening.py
              ${REZ_LLVM_READOBJ} ${REZ_LLVM_PDBUTIL} ${images})
    set(compared src/REZidodoraAdapter.dll src/libREZidodoraAdapter.dll.a src/REZidodoraAdapter.lib bin/REZidodora.exe)
    get_filename_component(toolchain_name "${CMAKE_TOOLCHAIN_FILE}" NAME)
    add_test(NAME release_reproducible_check
      COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DBUILD_DIR=${PROJECT_BINARY_DIR}
              -DWORK_DIR=${PROJECT_BINARY_DIR}/reproducible -DTOOLCHAIN_NAME=${toolchain_name}
              -DBUILD_TYPE=${CMAKE_BUILD_TYPE} "-DFILES=${compared}"
              -P ${PROJECT_SOURCE_DIR}/src/check/CheckReproducible.cmake)
    set_tests_properties(release_hardening_check release_reproducible_check PROPERTIES LABELS release)
  endif()

  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_NAME REZidodoraAdapter)
  set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
  set(CPACK_PACKAGE_FILE_NAME REZidodoraAdapter-${PROJECT_VERSION}-win32)
  set(CPACK_OUTPUT_FILE_PREFIX ${PROJECT_SOURCE_DIR}/dist)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
  set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/RezCPackOptions.cmake)
  include(CPack)
  set(REZ_PACKAGE_FILE_NAME ${CPACK_PACKAGE_FILE_NAME} PARENT_SCOPE)
endfunction()
