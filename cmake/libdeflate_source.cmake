# libdeflate_source.cmake - libdeflate's Adler-32 built from its source tree.
#
# No distribution has libdeflate for MinGW, so the Windows build compiles the part
# that quillo calls (the Adler-32, with the CPU feature check that picks its
# fastest code) from an unpacked source tree:
# QUILLO_LIBDEFLATE_SOURCE, which tools/deps.sh fills from Debian's source package and
# the Makefile passes for `make windows`, `make test-windows` and `make package`.
# The objects go into libquillo itself, so the static library stays one archive.
#
# In:  QUILLO_LIBDEFLATE_SOURCE. Out: QUILLO_HAVE_LIBDEFLATE, the object library
# quillo_libdeflate and QUILLO_LIBDEFLATE_INCLUDE_DIR (where libdeflate.h is).
set(QUILLO_LIBDEFLATE_FILES
  lib/adler32.c
  lib/utils.c
  lib/x86/cpu_features.c)

set(QUILLO_HAVE_LIBDEFLATE ON)
foreach(file libdeflate.h ${QUILLO_LIBDEFLATE_FILES})
  if(NOT EXISTS ${QUILLO_LIBDEFLATE_SOURCE}/${file})
    set(QUILLO_HAVE_LIBDEFLATE OFF)
    message(STATUS "libdeflate: not used, ${QUILLO_LIBDEFLATE_SOURCE}/${file} is missing"
      " (tools/deps.sh windows fetches the source); zlib computes the Adler-32")
    break()
  endif()
endforeach()

if(QUILLO_HAVE_LIBDEFLATE)
  enable_language(C)
  file(STRINGS ${QUILLO_LIBDEFLATE_SOURCE}/libdeflate.h QUILLO_LIBDEFLATE_VERSION
    REGEX "#define LIBDEFLATE_VERSION_STRING")
  string(REGEX REPLACE ".*\"(.*)\".*" "\\1" QUILLO_LIBDEFLATE_VERSION
    "${QUILLO_LIBDEFLATE_VERSION}")
  set(QUILLO_LIBDEFLATE_INCLUDE_DIR ${QUILLO_LIBDEFLATE_SOURCE})
  list(TRANSFORM QUILLO_LIBDEFLATE_FILES PREPEND ${QUILLO_LIBDEFLATE_SOURCE}/)
  add_library(quillo_libdeflate OBJECT ${QUILLO_LIBDEFLATE_FILES})
  # libdeflate's own flags (its Makefile's, for the library), not the project's
  # warnings: its code is not ours to warn about.
  set_property(TARGET quillo_libdeflate PROPERTY COMPILE_OPTIONS "")
  target_compile_options(quillo_libdeflate PRIVATE -O2 -fomit-frame-pointer -w)
  target_compile_definitions(quillo_libdeflate PRIVATE _ANSI_SOURCE)
  target_include_directories(quillo_libdeflate PRIVATE ${QUILLO_LIBDEFLATE_SOURCE})
  if(MINGW)
    # GCC does not keep the stack 32-byte aligned on 64-bit Windows, so an AVX2
    # value spilled with an aligned move could fault; the assembler makes such
    # moves unaligned ones (same speed on CPUs with AVX2).
    include(CheckCCompilerFlag)
    check_c_compiler_flag(-Wa,-muse-unaligned-vector-move QUILLO_AS_UNALIGNED_VECTOR_MOVE)
    if(QUILLO_AS_UNALIGNED_VECTOR_MOVE)
      target_compile_options(quillo_libdeflate PRIVATE -Wa,-muse-unaligned-vector-move)
    endif()
  endif()
  set_target_properties(quillo_libdeflate PROPERTIES C_STANDARD 99 C_EXTENSIONS OFF
    C_VISIBILITY_PRESET hidden POSITION_INDEPENDENT_CODE ON)
  message(STATUS "libdeflate: ${QUILLO_LIBDEFLATE_VERSION}, built from ${QUILLO_LIBDEFLATE_SOURCE}")
endif()
