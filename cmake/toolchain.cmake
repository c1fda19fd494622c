# Compiler settings shared by every target.
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  # Paths inside the tree are hashed relative to it and the build folder is left out of the
  # hash, so another clone of the tree (a CI checkout, a work tree) reuses the same cache.
  # The precompiled headers need the sloppiness below, or every unit that uses one misses.
  # The three presets' objects and precompiled headers outgrow ccache's default 5 GB, and a full
  # run then evicted what the next one needed.
  set(kestu_ccache env "CCACHE_BASEDIR=${CMAKE_SOURCE_DIR}" CCACHE_NOHASHDIR=1 CCACHE_MAXSIZE=25G
    CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
    "${CCACHE_PROGRAM}")
  set(CMAKE_C_COMPILER_LAUNCHER ${kestu_ccache})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${kestu_ccache})
endif()

add_compile_options(-Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  add_compile_options("$<$<COMPILE_LANGUAGE:CXX>:-include${CMAKE_SOURCE_DIR}/cmake/quiet_stl_tempbuf.hpp>")
endif()
# CI and the presets turn every warning of our own code into an error; the libraries' noise is
# silenced where it comes from (the header above, the generated tables in cmake/embed.cmake).
option(KESTU_WERROR "Treat compiler warnings as errors" OFF)
if(KESTU_WERROR)
  add_compile_options(-Werror)
endif()
# Source locations in log records are relative to the project root. A compiler cache with a base
# folder hands the compiler the source as a path relative to the build folder, so that form is
# mapped too.
add_compile_options("-fmacro-prefix-map=${CMAKE_SOURCE_DIR}/=")
file(RELATIVE_PATH kestu_source_from_build "${CMAKE_BINARY_DIR}" "${CMAKE_SOURCE_DIR}")
string(REGEX REPLACE "/$" "" kestu_source_from_build "${kestu_source_from_build}")
if(kestu_source_from_build)
  add_compile_options("-fmacro-prefix-map=${kestu_source_from_build}/=")
endif()

# The linker, chosen in the presets: mold or lld when installed, else the compiler's default.
set(KESTU_LINKER "lld" CACHE STRING "Linker: mold, lld, or empty for the compiler's default")
if(KESTU_LINKER)
  find_program(KESTU_LD_${KESTU_LINKER} ld.${KESTU_LINKER})
  if(KESTU_LD_${KESTU_LINKER})
    add_link_options(-fuse-ld=${KESTU_LINKER})
  endif()
endif()

if(KESTU_SANITIZE)
  foreach(san IN LISTS KESTU_SANITIZE)
    add_compile_options(-fsanitize=${san})
    add_link_options(-fsanitize=${san})
  endforeach()
  add_compile_options(-fno-omit-frame-pointer)
  if("thread" IN_LIST KESTU_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # g++ reports Asio's atomic_thread_fence use on every file that includes it.
    add_compile_options(-Wno-tsan)
  endif()
  if("undefined" IN_LIST KESTU_SANITIZE)
    add_compile_options(-fno-sanitize-recover=undefined)
  endif()
endif()

# How much debug information the builds with debug information carry. "lines" (-g1: functions
# and line tables) is what the sanitizers' reports and a backtrace need, and compiles a third
# faster than "full" (-g: types and variables too), which a debugger session wants.
set(KESTU_DEBUG_INFO "full" CACHE STRING "Debug information: full (-g) or lines (-g1)")
set_property(CACHE KESTU_DEBUG_INFO PROPERTY STRINGS full lines)
if(KESTU_DEBUG_INFO STREQUAL "lines")
  foreach(lang C CXX)
    foreach(config DEBUG RELWITHDEBINFO)
      string(REGEX REPLACE "(^| )-g( |$)" "\\1-g1\\2" CMAKE_${lang}_FLAGS_${config} "${CMAKE_${lang}_FLAGS_${config}}")
    endforeach()
  endforeach()
elseif(NOT KESTU_DEBUG_INFO STREQUAL "full")
  message(FATAL_ERROR "KESTU_DEBUG_INFO is full or lines, not '${KESTU_DEBUG_INFO}'")
endif()

if(CMAKE_BUILD_TYPE STREQUAL "Debug")
  # Plain executables with compressed debug sections: a sanitizer build's hundred-odd test
  # programs take a quarter less disk (no dynamic relocations for the sanitizers' tables).
  add_link_options("$<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-no-pie>"
                   LINKER:--compress-debug-sections=zlib)
endif()
