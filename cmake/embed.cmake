# kestu_embed(TARGET target NAME namespace::name FOLDER dir [DEPENDS targets-or-files...])
#
# Packs every file below FOLDER into `const kestu::base::EmbeddedTable namespace::name`
# (base/embedded.hpp) and compiles it into TARGET, which must link kestu_base. The files are
# found when the pack runs (a depfile tells Ninja which ones it read), so FOLDER may be written
# by another target at build time: name that target, and the files it declares as outputs, in
# DEPENDS so that the pack runs after it and again when they change.
function(kestu_embed)
  cmake_parse_arguments(E "" "TARGET;NAME;FOLDER" "DEPENDS" ${ARGN})
  if(NOT E_TARGET OR NOT E_NAME OR NOT E_FOLDER)
    message(FATAL_ERROR "kestu_embed needs TARGET, NAME and FOLDER")
  endif()
  string(REPLACE "::" "_" stem "${E_NAME}")
  set(out "${CMAKE_CURRENT_BINARY_DIR}/embedded/${stem}.cpp")
  set(depfile "${CMAKE_CURRENT_BINARY_DIR}/embedded/${stem}.d")
  # A folder that exists now (a fixture, a placeholder) is also globbed, so files added to it
  # reach the table without a depfile entry naming them yet.
  set(known "")
  if(IS_DIRECTORY "${E_FOLDER}")
    file(GLOB_RECURSE known CONFIGURE_DEPENDS "${E_FOLDER}/*")
  endif()
  add_custom_command(
    OUTPUT "${out}"
    COMMAND "${CMAKE_COMMAND}" -E make_directory "${CMAKE_CURRENT_BINARY_DIR}/embedded"
    COMMAND kestu-embed --name "${E_NAME}" --out "${out}" --depfile "${depfile}" "${E_FOLDER}"
    DEPENDS kestu-embed ${known} ${E_DEPENDS}
    DEPFILE "${depfile}"
    COMMENT "Packing ${E_FOLDER} into ${E_NAME}"
    VERBATIM)
  target_sources(${E_TARGET} PRIVATE "${out}")
endfunction()
