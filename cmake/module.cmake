# kestu_module(NAME [DEPS modules...] [LIBS targets...] [EXECUTABLE exe] [FIXTURES])
#
# Builds the library kestu_NAME from NAME/*.cpp and NAME/<sub>/*.cpp (tests excluded).
# With EXECUTABLE, NAME/main.cpp becomes that program, linked to the library.
# Tests: every NAME/tests/*_test.cpp and NAME/tests/<label>/*_test.cpp is one test program;
# its tests carry the label NAME, or <label> for a sub-folder, so `ctest -L <label>` runs them.
# Tests find the source and build folders in KESTU_SOURCE_DIR and KESTU_BINARY_DIR.
# FIXTURES: the tests need the generated audio fixtures (environment KESTU_FIXTURES).
# The test programs that the full test run (scripts/test) also runs under ThreadSanitizer: those of
# the code that runs threads of its own. They carry the label `tsan`; the target `tsan_tests`
# builds them alone.
set(KESTU_TSAN_TESTS
  base_channel_test base_runtime_test base_sync_test decoder_ffmpeg_loader_test
  engine_engine_test engine_handle_test engine_output_path_test engine_queue_test
  library_scanner_file_scan_test library_scanner_post_scan_test library_search_search_index_test
  library_watcher_inotify_rescan_test
  library_watcher_rescan_queue_test
  output_alsa_output_test output_device_callback_test output_device_output_test
  output_exclusive_output_test output_output_test output_realtime_priority_test
  output_resampler_test output_sample_ring_test)
if(NOT TARGET tsan_tests)
  add_custom_target(tsan_tests)
endif()
# The target `front_end_tests` builds what the labels `ui` and `gui` run and nothing else: the
# full test run runs them on the release build too, which users run.
if(NOT TARGET front_end_tests)
  add_custom_target(front_end_tests)
endif()

# KESTU_SHARED_MODULES (the dev preset) builds the modules as shared libraries, so the sanitizer
# build's hundred-odd test programs share one copy of them: linked statically, each program carries
# its own copy of the sanitizers' per-check tables (some 100 MB a program, 15 GB a build).
if(KESTU_SHARED_MODULES)
  set(KESTU_MODULE_TYPE SHARED)
else()
  set(KESTU_MODULE_TYPE STATIC)
endif()

function(kestu_module name)
  cmake_parse_arguments(M "FIXTURES" "EXECUTABLE" "DEPS;LIBS" ${ARGN})
  set(dir "${CMAKE_SOURCE_DIR}/${name}")
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${dir}/*.cpp")
  list(FILTER sources EXCLUDE REGEX "^${dir}/(tests|ui|web)/")
  list(FILTER sources EXCLUDE REGEX "/tests/")
  list(REMOVE_ITEM sources "${dir}/main.cpp")

  set(lib kestu_${name})
  if(sources)
    add_library(${lib} ${KESTU_MODULE_TYPE} ${sources})
    set(scope PUBLIC)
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
  file(GLOB_RECURSE tests CONFIGURE_DEPENDS "${dir}/tests/*_test.cpp")
  foreach(test_src IN LISTS tests)
    file(RELATIVE_PATH rel "${dir}/tests" "${test_src}")
    get_filename_component(sub "${rel}" DIRECTORY)
    get_filename_component(stem "${test_src}" NAME_WE)
    if(sub)
      set(label "${sub}")
      set(exe "${name}_${sub}_${stem}")
    else()
      set(label "${name}")
      set(exe "${name}_${stem}")
    endif()
    string(REPLACE "/" "_" exe "${exe}")
    add_executable(${exe} "${test_src}")
    set_target_properties(${exe} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/tests")
    target_link_libraries(${exe} PRIVATE ${lib} GTest::gmock_main)
    target_include_directories(${exe} PRIVATE "${dir}/tests")
    # Listing a large sanitizer build on a loaded machine can take longer than the default 5 s.
    gtest_discover_tests(${exe} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
    # Properties whose values are lists are set after discovery, from the list of found tests,
    # because discovery splits list values apart.
    set(env "KESTU_SOURCE_DIR=${CMAKE_SOURCE_DIR};KESTU_BINARY_DIR=${CMAKE_BINARY_DIR}")
    set(extra "")
    set(labels "${name};${label}")
    if(label STREQUAL "gui")
      add_dependencies(front_end_tests ${exe})
    endif()
    if(exe IN_LIST KESTU_TSAN_TESTS)
      add_dependencies(tsan_tests ${exe})
      string(APPEND labels ";tsan")
    endif()
    if(M_FIXTURES)
      string(APPEND env ";KESTU_FIXTURES=${KESTU_FIXTURE_DIR}")
      set(extra "FIXTURES_REQUIRED audio_fixtures")
    endif()
    set(props_file "${CMAKE_BINARY_DIR}/test-properties/${exe}.cmake")
    file(WRITE "${props_file}" "if(${exe}_TESTS)\n"
      "  set_tests_properties(\${${exe}_TESTS} PROPERTIES LABELS [==[${labels}]==]\n"
      "    ENVIRONMENT [==[${env}]==] ${extra})\n"
      "endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${props_file}")
  endforeach()
endfunction()

# kestu_tool(NAME SOURCES files... MODULES modules...): a developer tool in the build tree's bin/.
function(kestu_tool name)
  cmake_parse_arguments(T "" "" "SOURCES;MODULES" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  foreach(module IN LISTS T_MODULES)
    target_link_libraries(${name} PRIVATE kestu_${module})
  endforeach()
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bin")
endfunction()
