# kestu_embed(TARGET target NAME namespace::name FOLDER dir [GENERATED_BY folder-target])
#
# Packs every file below FOLDER into `const kestu::base::EmbeddedTable namespace::name`
# (base/embedded.hpp) and compiles it into TARGET, which must link kestu_base.
#
# A folder in the source tree (a fixture, a placeholder page) is packed again when a file in it
# changes. A folder that another target writes at build time (the front end's Vite build) is
# named with GENERATED_BY: the pack then runs after that target on every build, and rewrites
# the generated source only when a packed file changed, so nothing recompiles otherwise.
function(kestu_embed)
  cmake_parse_arguments(E "" "TARGET;NAME;FOLDER;GENERATED_BY" "" ${ARGN})
  if(NOT E_TARGET OR NOT E_NAME OR NOT E_FOLDER)
    message(FATAL_ERROR "kestu_embed needs TARGET, NAME and FOLDER")
  endif()
  # Named by the target as well: two targets may pack the same table (a fixture) for themselves.
  string(REPLACE "::" "_" stem "${E_TARGET}.${E_NAME}")
  set(dir "${CMAKE_CURRENT_BINARY_DIR}/embedded")
  set(out "${dir}/${stem}.cpp")
  set(pack "${CMAKE_COMMAND}" -E make_directory "${dir}"
    COMMAND kestu-embed --name "${E_NAME}" --out "${out}" "${E_FOLDER}")
  if(E_GENERATED_BY)
    add_custom_target(${stem}_pack COMMAND ${pack} BYPRODUCTS "${out}"
      DEPENDS kestu-embed ${E_GENERATED_BY}
      COMMENT "Packing ${E_FOLDER} into ${E_NAME}" VERBATIM)
    add_dependencies(${E_TARGET} ${stem}_pack)
  else()
    file(GLOB_RECURSE files CONFIGURE_DEPENDS "${E_FOLDER}/*")
    add_custom_command(OUTPUT "${out}" COMMAND ${pack} DEPENDS kestu-embed ${files}
      COMMENT "Packing ${E_FOLDER} into ${E_NAME}" VERBATIM)
  endif()
  target_sources(${E_TARGET} PRIVATE "${out}")
  # A table of bytes: the target's precompiled header would only slow it down.
  # Its literals are longer than the 65,536 characters the standard promises; Clang and GCC take
  # any length.
  set_source_files_properties("${out}" PROPERTIES SKIP_PRECOMPILE_HEADERS ON
    COMPILE_OPTIONS -Wno-overlength-strings)
endfunction()
