# kestu_module(NAME [DEPS modules...] [LIBS targets...] [EXECUTABLE exe] [FIXTURES])
#
# Builds the library kestu_NAME from NAME/*.cpp and NAME/<sub>/*.cpp (tests excluded).
# With EXECUTABLE, NAME/main.cpp becomes that program, linked to the library.
# Tests: every NAME/tests/*_test.cpp and NAME/tests/<label>/*_test.cpp; its tests carry the label
# NAME, or <label> for a sub-folder, so `ctest -L <label>` runs them. Each file is an object
# library named NAME[_<label>]_<file>, linked with the other files of its folder into one test
# program, NAME[_<label>]_tests (the files in KESTU_TSAN_TESTS into NAME[_<label>]_tsan_tests), so
# a folder's tests link once instead of once a file. CTest runs every test in a process of its
# own, as before. A file that sets up a process-wide environment of its own (a gtest global
# environment: a private session bus, display or ALSA configuration) stays a program of its own
# under that name, since it would otherwise be set up for every test of its folder.
# Either way the file's name is a target, for target_link_libraries, target_compile_definitions,
# add_dependencies and kestu_embed.
# Tests find the source and build folders in KESTU_SOURCE_DIR and KESTU_BINARY_DIR.
# FIXTURES: the tests need the generated audio fixtures (environment KESTU_FIXTURES).
# The test files that the full test run (scripts/test) also runs under ThreadSanitizer: those of
# the code that runs threads of its own. Their tests carry the label `tsan`; the target
# `tsan_tests` builds their programs alone.
set(KESTU_TSAN_TESTS
  base_channel_test base_log_test base_runtime_test base_sync_test decoder_ffmpeg_loader_test
  engine_engine_test engine_handle_test engine_output_path_test engine_queue_test
  library_scanner_file_scan_test library_scanner_post_scan_test library_search_search_index_test
  library_watcher_inotify_rescan_test
  library_watcher_rescan_queue_test
  output_alsa_output_test output_device_callback_test output_device_output_test
  output_exclusive_output_test output_output_test output_realtime_priority_test
  output_resampler_test output_sample_ring_test)
# Test files that start private sound servers beside those of the `servers` folders: a server
# starved of CPU skips cycles, so no two programs' servers run at once.
set(KESTU_SOUND_SERVER_TESTS output_jack_output_test)
if(NOT TARGET tsan_tests)
  add_custom_target(tsan_tests)
endif()
# The target `front_end_tests` builds what the labels `ui` and `gui` run and nothing else: the
# full test run runs them on the release build too, which users run.
if(NOT TARGET front_end_tests)
  add_custom_target(front_end_tests)
endif()

# Precompiled headers: the standard and third-party headers that most of a module's units
# include, parsed once per module and once for its tests instead of once a unit. By module, what
# it adds to the common set; a module without an entry uses the common set alone. A header few of
# a module's units include stays out: loading a larger header costs the others more than it saves
# (base/json.cpp compiled a tenth slower with Asio in base's).
set(KESTU_PCH_COMMON <algorithm> <chrono> <cstdint> <expected> <filesystem> <functional> <map>
  <memory> <mutex> <optional> <span> <string> <string_view> <thread> <utility> <vector>
  <fmt/format.h>)
set(KESTU_PCH_ASIO <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp> <boost/asio/io_context.hpp>
  <boost/asio/post.hpp> <boost/asio/steady_timer.hpp> <boost/asio/use_awaitable.hpp>
  <boost/asio/use_future.hpp>)
set(KESTU_PCH_library <nlohmann/json.hpp>)
set(KESTU_PCH_remote <nlohmann/json.hpp> ${KESTU_PCH_ASIO} <boost/asio/ip/tcp.hpp> <boost/asio/ssl.hpp>
  <boost/beast/core.hpp> <boost/beast/http.hpp>)
set(KESTU_PCH_app <nlohmann/json.hpp> ${KESTU_PCH_ASIO})
# A target of fewer units than this gains nothing from a precompiled header of its own.
set(KESTU_PCH_MIN_UNITS 4)

# The modules are static libraries in every build. Shared ones cost a sanitizer build's test
# processes 1-2 s of CPU each before their first test, applying the millions of relocations of
# the sanitizers' per-check tables.

function(kestu_module name)
  cmake_parse_arguments(M "FIXTURES" "EXECUTABLE" "DEPS;LIBS" ${ARGN})
  set(dir "${CMAKE_SOURCE_DIR}/${name}")
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${dir}/*.cpp")
  list(FILTER sources EXCLUDE REGEX "^${dir}/(tests|ui|web)/")
  list(FILTER sources EXCLUDE REGEX "/tests/")
  list(REMOVE_ITEM sources "${dir}/main.cpp")

  set(lib kestu_${name})
  set(pch_headers ${KESTU_PCH_COMMON} ${KESTU_PCH_${name}})
  if(sources)
    add_library(${lib} STATIC ${sources})
    set(scope PUBLIC)
    list(LENGTH sources units)
    if(units GREATER_EQUAL KESTU_PCH_MIN_UNITS)
      target_precompile_headers(${lib} PRIVATE ${pch_headers})
    endif()
  else()
    add_library(${lib} INTERFACE)
    set(scope INTERFACE)
  endif()
  target_include_directories(${lib} ${scope} "${CMAKE_SOURCE_DIR}")
  foreach(dep IN LISTS M_DEPS)
    target_link_libraries(${lib} ${scope} kestu_${dep})
  endforeach()
  target_link_libraries(${lib} ${scope} ${M_LIBS})

  if(M_EXECUTABLE)
    add_executable(${M_EXECUTABLE} "${dir}/main.cpp")
    target_link_libraries(${M_EXECUTABLE} PRIVATE ${lib})
    set_target_properties(${M_EXECUTABLE} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/${name}")
  endif()

  if(NOT KESTU_BUILD_TESTS)
    return()
  endif()
  # Code the tests share that is costly to compile (NAME/tests/**/*_support.cpp) is compiled once,
  # into NAME_test_support, which every test program of the module links; another module's test
  # file that uses it links it by name.
  file(GLOB_RECURSE support CONFIGURE_DEPENDS "${dir}/tests/*_support.cpp")
  if(support)
    add_library(${name}_test_support STATIC ${support})
    target_link_libraries(${name}_test_support PUBLIC ${lib} GTest::gmock)
  endif()
  file(GLOB_RECURSE tests CONFIGURE_DEPENDS "${dir}/tests/*_test.cpp")
  # First where each file goes, then the programs.
  set(programs "")
  foreach(test_src IN LISTS tests)
    file(RELATIVE_PATH rel "${dir}/tests" "${test_src}")
    get_filename_component(sub "${rel}" DIRECTORY)
    get_filename_component(stem "${test_src}" NAME_WE)
    if(sub)
      set(group "${name}_${sub}")
    else()
      set(group "${name}")
    endif()
    string(REPLACE "/" "_" group "${group}")
    set(file_target "${group}_${stem}")
    file(STRINGS "${test_src}" own_environment REGEX "AddGlobalTestEnvironment" LIMIT_COUNT 1)
    if(own_environment)
      set(program "${file_target}")
    elseif(file_target IN_LIST KESTU_TSAN_TESTS)
      set(program "${group}_tsan_tests")
    else()
      set(program "${group}_tests")
    endif()
    if(NOT program IN_LIST programs)
      list(APPEND programs ${program})
      set(files_of_${program} "")
      set(label_of_${program} "${sub}")
    endif()
    list(APPEND files_of_${program} "${file_target}=${test_src}")
  endforeach()

  # The module's test files share one precompiled header (the ThreadSanitizer programs another, so
  # that building them alone builds no other test file): they are compiled alike.
  set(pch_host_plain "")
  set(pch_host_tsan "")
  foreach(program IN LISTS programs)
    set(label "${label_of_${program}}")
    if(NOT label)
      set(label "${name}")
    endif()
    set(tsan OFF)
    set(sound_servers OFF)
    if(label STREQUAL "servers")
      set(sound_servers ON)
    endif()
    if(program MATCHES "_tsan_tests$")
      set(pch_group tsan)
    else()
      set(pch_group plain)
    endif()
    set(file_targets "")
    foreach(entry IN LISTS files_of_${program})
      string(REGEX MATCH "^[^=]*" file_target "${entry}")
      string(REGEX REPLACE "^[^=]*=" "" test_src "${entry}")
      if(file_target IN_LIST KESTU_TSAN_TESTS)
        set(tsan ON)
      endif()
      if(file_target IN_LIST KESTU_SOUND_SERVER_TESTS)
        set(sound_servers ON)
      endif()
      if(file_target STREQUAL program)
        add_executable(${program} "${test_src}")
        continue()
      endif()
      add_library(${file_target} OBJECT "${test_src}")
      target_link_libraries(${file_target} PRIVATE ${lib} GTest::gmock)
      target_include_directories(${file_target} PRIVATE "${dir}/tests")
      if(pch_host_${pch_group})
        target_precompile_headers(${file_target} REUSE_FROM ${pch_host_${pch_group}})
      else()
        set(pch_host_${pch_group} ${file_target})
        target_precompile_headers(${file_target} PRIVATE ${pch_headers} <gtest/gtest.h>
          <gmock/gmock.h>)
      endif()
      if(NOT TARGET ${program})
        add_executable(${program})
      endif()
      target_link_libraries(${program} PRIVATE ${file_target})
      list(APPEND file_targets ${file_target})
    endforeach()
    _kestu_test_program(${program})
    # What a file's target is made to depend on (add_dependencies, later in the configuration:
    # the programs a test starts, the libraries it loads) must be there before its program runs;
    # an object library passes that on only to its own compiles.
    if(file_targets)
      cmake_language(EVAL CODE "cmake_language(DEFER DIRECTORY [[${CMAKE_SOURCE_DIR}]]
        CALL _kestu_forward_dependencies [[${program}]] ${file_targets})")
    endif()
  endforeach()
endfunction()

function(_kestu_forward_dependencies program)
  foreach(file_target IN LISTS ARGN)
    get_target_property(deps ${file_target} MANUALLY_ADDED_DEPENDENCIES)
    if(deps)
      add_dependencies(${program} ${deps})
    endif()
  endforeach()
endfunction()

# One test program of kestu_module(): its place, its tests' discovery and their properties. Uses
# the caller's name, lib, dir, label, tsan, sound_servers and M_FIXTURES.
macro(_kestu_test_program program)
  set_target_properties(${program} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/tests")
  target_link_libraries(${program} PRIVATE ${lib} GTest::gmock_main)
  if(TARGET ${name}_test_support)
    target_link_libraries(${program} PRIVATE ${name}_test_support)
  endif()
  target_include_directories(${program} PRIVATE "${dir}/tests")
  # Listing a large sanitizer build on a loaded machine can take longer than the default 5 s.
  gtest_discover_tests(${program} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
  # Properties whose values are lists are set after discovery, from the list of found tests,
  # because discovery splits list values apart.
  set(env "KESTU_SOURCE_DIR=${CMAKE_SOURCE_DIR};KESTU_BINARY_DIR=${CMAKE_BINARY_DIR}")
  set(extra "")
  set(labels "${name};${label}")
  if(label STREQUAL "gui")
    add_dependencies(front_end_tests ${program})
  endif()
  if(tsan)
    add_dependencies(tsan_tests ${program})
    string(APPEND labels ";tsan")
  endif()
  if(M_FIXTURES)
    string(APPEND env ";KESTU_FIXTURES=${KESTU_FIXTURE_DIR}")
    set(extra "FIXTURES_REQUIRED audio_fixtures")
  endif()
  if(sound_servers)
    string(APPEND extra " RESOURCE_LOCK sound_servers")
  endif()
  set(props_file "${CMAKE_BINARY_DIR}/test-properties/${program}.cmake")
  file(WRITE "${props_file}" "if(${program}_TESTS)\n"
    "  set_tests_properties(\${${program}_TESTS} PROPERTIES LABELS [==[${labels}]==]\n"
    "    ENVIRONMENT [==[${env}]==] ${extra})\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${props_file}")
endmacro()

# kestu_tool(NAME SOURCES files... MODULES modules...): a developer tool in the build tree's bin/.
function(kestu_tool name)
  cmake_parse_arguments(T "" "" "SOURCES;MODULES" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  foreach(module IN LISTS T_MODULES)
    target_link_libraries(${name} PRIVATE kestu_${module})
  endforeach()
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bin")
  # Only the shared libraries a tool calls: the desktop module's window libraries (GTK, WebKit
  # and what they load) would take most of a command-line tool's start.
  target_link_options(${name} PRIVATE LINKER:--as-needed)
endfunction()
