# The build and the tests of a front end (a Vite + Svelte folder with its own npm packages), for
# the CMakeLists.txt in that folder.
include_guard(GLOBAL)
find_program(KESTU_NODE node REQUIRED)

# kestu_front_end_dist(TARGET target NAME text OUT_DIR folder OUT_DIR_VARIABLE env SOURCES globs...)
# Vite builds the front end into OUT_DIR (its path passed in the environment variable
# OUT_DIR_VARIABLE) whenever one of the files SOURCES match, the page or a config changes; its
# npm packages are installed from the lock file first (scripts/npm-deps, which does nothing when
# they are current). TARGET builds it; NAME names the front end in the build's messages.
function(kestu_front_end_dist)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "TARGET;NAME;OUT_DIR;OUT_DIR_VARIABLE" "SOURCES")
  set(dir "${CMAKE_CURRENT_SOURCE_DIR}")
  set(packages "${dir}/node_modules/.kestu-installed-lock")
  add_custom_command(
    OUTPUT "${packages}"
    COMMAND "${CMAKE_SOURCE_DIR}/scripts/npm-deps"
    DEPENDS "${dir}/package-lock.json"
    COMMENT "Installing the ${arg_NAME}'s npm packages"
    VERBATIM)

  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${arg_SOURCES})
  add_custom_command(
    OUTPUT "${arg_OUT_DIR}/index.html"
    COMMAND ${CMAKE_COMMAND} -E env "${arg_OUT_DIR_VARIABLE}=${arg_OUT_DIR}"
            "${KESTU_NODE}" node_modules/vite/bin/vite.js build --logLevel warn
    WORKING_DIRECTORY "${dir}"
    DEPENDS ${sources} "${dir}/index.html" "${dir}/vite.config.js"
            "${dir}/svelte.config.js" "${packages}"
            "${CMAKE_SOURCE_DIR}/tools/front-end/vite-build.mjs"
    COMMENT "Building the ${arg_NAME}"
    VERBATIM)
  add_custom_target(${arg_TARGET} ALL DEPENDS "${arg_OUT_DIR}/index.html")
endfunction()

# kestu_front_end_tests(PREFIX name LABELS labels... ENVIRONMENT variables...)
# PREFIX.unit, the Vitest unit tests, and PREFIX.browser, the Playwright tests in Debian's
# Chromium with ENVIRONMENT set (the browser is never downloaded).
function(kestu_front_end_tests)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "PREFIX" "LABELS;ENVIRONMENT")
  set(dir "${CMAKE_CURRENT_SOURCE_DIR}")
  add_test(NAME ${arg_PREFIX}.unit
    COMMAND "${KESTU_NODE}" node_modules/vitest/vitest.mjs run --reporter=dot
    WORKING_DIRECTORY "${dir}")
  # The unit run takes about a minute: started first (COST), it runs beside the short tests.
  set_tests_properties(${arg_PREFIX}.unit PROPERTIES LABELS "${arg_LABELS}" TIMEOUT 300 COST 60)

  add_test(NAME ${arg_PREFIX}.browser
    COMMAND "${KESTU_NODE}" node_modules/@playwright/test/cli.js test
    WORKING_DIRECTORY "${dir}")
  set_tests_properties(${arg_PREFIX}.browser PROPERTIES
    LABELS "${arg_LABELS}" TIMEOUT 900 RUN_SERIAL TRUE
    ENVIRONMENT "${arg_ENVIRONMENT};PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1")
endfunction()
