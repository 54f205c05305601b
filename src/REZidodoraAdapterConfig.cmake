# Package config of REZidodoraAdapter, @REZ_ARCH_BITS@-bit (@REZ_ARCH_NAME@): the
# IMPORTED target REZidodoraAdapter::REZidodoraAdapter (the DLL, its import
# library for the host's toolchain, the header). The version file beside it
# turns away a project of the other bitness, so find_package goes on to the
# other architecture's package when CMAKE_PREFIX_PATH names both.
if(NOT CMAKE_SIZEOF_VOID_P STREQUAL "@REZ_POINTER_SIZE@")
  math(EXPR _rez_bits "${CMAKE_SIZEOF_VOID_P} * 8")
  message(FATAL_ERROR "REZidodoraAdapter at ${CMAKE_CURRENT_LIST_DIR} is the @REZ_ARCH_BITS@-bit "
                      "(@REZ_ARCH_NAME@) package; this project builds ${_rez_bits}-bit code and needs "
                      "the package of its own bitness")
endif()
get_filename_component(_rez_prefix "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
if(NOT TARGET REZidodoraAdapter::REZidodoraAdapter)
  add_library(REZidodoraAdapter::REZidodoraAdapter SHARED IMPORTED)
  if(MSVC OR CMAKE_CXX_SIMULATE_ID STREQUAL "MSVC" OR CMAKE_C_SIMULATE_ID STREQUAL "MSVC")
    set(_rez_implib "${_rez_prefix}/lib/REZidodoraAdapter.lib")
  else()
    set(_rez_implib "${_rez_prefix}/lib/libREZidodoraAdapter.dll.a")
  endif()
  set_target_properties(REZidodoraAdapter::REZidodoraAdapter PROPERTIES
    IMPORTED_LOCATION "${_rez_prefix}/bin/REZidodoraAdapter.dll"
    IMPORTED_IMPLIB "${_rez_implib}"
    INTERFACE_INCLUDE_DIRECTORIES "${_rez_prefix}/include")
  unset(_rez_implib)
endif()
unset(_rez_prefix)
