# Helpers shared by every directory.
include(GoogleTest)

# The tests that run again under ThreadSanitizer (TESSARY_TSAN): those whose code runs on more
# than one thread. Everything else is only declared in that build, so it builds what it needs.
set(TESSARY_TSAN_TESTS
  rt_test
  link_quic_test link_transport_test link_session_lanes_test link_secure_handshake_test link_secure_relay_test
  link_session_test link_session_relay_test link_session_handshake_test
  relay_e2e_test
  app_host_capture_test app_host_encoder_test host_input_test host_audio_test host_mic_test)

# The tests that run a second time under a background load in scripts/test besides those labelled
# e2e: the shell's and the console's, whose waits are on windows, pages and the bridge. They get
# the label `load` besides their own, once discovered (a list of labels doesn't pass through the
# discovery's properties).
set(TESSARY_LOADED_TESTS
  shell_webview_test shell_unit_test shell_desktop_test
  app_console_test link_console_test link_console_bridge_test)

# tessary_test(NAME LABEL unit|integration|e2e SOURCES ... LIBS ... [TIMEOUT s] [SERIAL])
# One GoogleTest executable; its cases are discovered when ctest runs.
function(tessary_test name)
  cmake_parse_arguments(T "SERIAL" "LABEL;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(TESSARY_FUZZ OR (TESSARY_TSAN AND NOT name IN_LIST TESSARY_TSAN_TESTS))
    # Declared but never built in the fuzz build, so per-test settings still apply cleanly.
    add_executable(${name} EXCLUDE_FROM_ALL ${T_SOURCES})
    target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
    return()
  endif()
  if(NOT T_LABEL)
    set(T_LABEL unit)
  endif()
  if(NOT T_TIMEOUT)
    # A hang guard, not a measure of speed: a case that takes 30 s on an idle machine may take
    # minutes on a busy one.
    set(T_TIMEOUT 300)
  endif()
  add_executable(${name} ${T_SOURCES})
  set_property(TARGET ${name} PROPERTY TESSARY_CHECK ON)
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(TESSARY_TSAN)
    add_dependencies(tsan_tests ${name})
  endif()
  # The programs a test starts keep their keys in the build tree, a directory per test executable:
  # root's default is the machine's own key directory, which an installed copy on the same machine
  # uses.
  set(props LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT} ENVIRONMENT TESSARY_KEY_DIR=${CMAKE_BINARY_DIR}/test-keys/${name})
  if(T_SERIAL)
    list(APPEND props RUN_SERIAL TRUE)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 30
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR} PROPERTIES ${props})
  if(name IN_LIST TESSARY_LOADED_TESTS)
    # Read after the discovery's own file, which lists the cases in ${name}_TESTS.
    set(labels_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_load_label.cmake)
    file(WRITE ${labels_file}
      "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${T_LABEL};load\")\nendif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_file})
  endif()
endfunction()

# tessary_fuzz(NAME SOURCES ... LIBS ...): a libFuzzer target, built only with TESSARY_FUZZ.
# A seed corpus may live in fuzz/corpus/NAME beside the sources.
function(tessary_fuzz name)
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT TESSARY_FUZZ)
    return()
  endif()
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  add_dependencies(fuzzers ${name})
endfunction()

# tessary_bench(NAME SOURCES ... LIBS ...): a Google Benchmark executable.
function(tessary_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  if(TESSARY_FUZZ OR TESSARY_TSAN)
    add_executable(${name} EXCLUDE_FROM_ALL ${B_SOURCES})
  else()
    add_executable(${name} ${B_SOURCES})
  endif()
  set_property(TARGET ${name} PROPERTY TESSARY_CHECK ON)
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark)
endfunction()

# tessary_add_areas(): adds every subdirectory of the current directory that has a
# CMakeLists.txt. Areas named (relative to the repository root) in the cache list TESSARY_SKIP
# are left out, so one can build while another area is half-written.
set(TESSARY_SKIP "" CACHE STRING "Areas to leave out of the build, e.g. link/secure;relay")
function(tessary_add_areas)
  file(GLOB areas LIST_DIRECTORIES true CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*)
  foreach(area ${areas})
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${area})
    if(IS_DIRECTORY ${area} AND EXISTS ${area}/CMakeLists.txt AND NOT rel IN_LIST TESSARY_SKIP)
      add_subdirectory(${area})
    endif()
  endforeach()
endfunction()

# tessary_link_area(AREA [SOURCES ...] [USES area ...] [LIBS ...]): the library of one area of
# link/, tessary_link_<AREA> (header-only without SOURCES). It links only the areas named in
# USES, besides proto, rt and base, so code that reaches into an area it doesn't name fails to
# link; the area's tests link the area alone for the same reason. tessary_link gathers them all.
function(tessary_link_area area)
  cmake_parse_arguments(A "" "" "SOURCES;USES;LIBS" ${ARGN})
  set(t tessary_link_${area})
  list(TRANSFORM A_USES PREPEND tessary_link_)
  if(A_SOURCES)
    add_library(${t} STATIC ${A_SOURCES})
    target_link_libraries(${t} PUBLIC ${A_USES} ${A_LIBS} tessary_proto tessary_rt tessary_base)
  else()
    add_library(${t} INTERFACE)
    target_link_libraries(${t} INTERFACE ${A_USES} ${A_LIBS} tessary_proto tessary_rt tessary_base)
  endif()
  target_link_libraries(tessary_link INTERFACE ${t})
endfunction()

# Unity builds: each library and executable compiles its sources in batches of a few files, one
# translation unit per batch. Almost all of a file's cost is the Asio coroutine machinery and the
# templates every file instantiates again; a batch pays for them once (the host link's seven files
# take a quarter of the time together). The batch files include the sources by their path from the
# repository root, so a second clone on the same machine still hits the compiler cache. Names with
# internal linkage must therefore be unique across a target's files. TESSARY_UNITY=OFF builds
# every file on its own. A batch size of 0 makes each target one translation unit: the least work
# from cold (the test command's builds), at the cost of recompiling the whole target on an edit.
option(TESSARY_UNITY "Compile each target's sources in batches" ON)
set(TESSARY_UNITY_BATCH 8 CACHE STRING "Source files per unity batch (0: the whole target)")

# The tests and benchmarks (what tessary_test and tessary_bench declare, and every target under
# tests/ and bench/) can build apart from the libraries and programs they check. The test command
# builds those as a developer does and the checks as cheaply as it can: whole targets, -O1, lld.
set(TESSARY_CHECKS_UNITY_BATCH "" CACHE STRING
  "Source files per unity batch of the tests and benchmarks (empty: TESSARY_UNITY_BATCH)")
set(TESSARY_CHECKS_COMPILE_OPTIONS "" CACHE STRING
  "Compile options of the tests and benchmarks, after the build type's flags (e.g. -O1)")
set(TESSARY_CHECKS_LINK_OPTIONS "" CACHE STRING
  "Link options of the tests' and benchmarks' executables (e.g. -fuse-ld=lld)")

# tessary_is_check(VAR target): whether the target is a test or benchmark, or one of their helpers.
function(tessary_is_check var t)
  get_target_property(marked ${t} TESSARY_CHECK)
  get_target_property(dir ${t} SOURCE_DIR)
  set(is OFF)
  foreach(top tests bench)
    set(top_dir ${CMAKE_SOURCE_DIR}/${top})
    cmake_path(IS_PREFIX top_dir ${dir} NORMALIZE below)
    if(below)
      set(is ON)
    endif()
  endforeach()
  if(marked)
    set(is ON)
  endif()
  set(${var} ${is} PARENT_SCOPE)
endfunction()

# tessary_check_settings(): gives every test and benchmark target the options above.
function(tessary_check_settings)
  tessary_targets_below(targets ${CMAKE_SOURCE_DIR})
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    if(NOT type STREQUAL "STATIC_LIBRARY" AND NOT type STREQUAL "EXECUTABLE")
      continue()
    endif()
    tessary_is_check(check ${t})
    if(NOT check)
      continue()
    endif()
    if(TESSARY_CHECKS_COMPILE_OPTIONS)
      target_compile_options(${t} PRIVATE ${TESSARY_CHECKS_COMPILE_OPTIONS})
    endif()
    if(TESSARY_CHECKS_LINK_OPTIONS AND type STREQUAL "EXECUTABLE")
      target_link_options(${t} PRIVATE ${TESSARY_CHECKS_LINK_OPTIONS})
    endif()
  endforeach()
endfunction()

# tessary_targets_below(VAR dir): every target defined in dir and the directories under it.
function(tessary_targets_below var dir)
  get_property(found DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    tessary_targets_below(below ${sub})
    list(APPEND found ${below})
  endforeach()
  set(${var} ${found} PARENT_SCOPE)
endfunction()

function(tessary_unity_targets dir)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    tessary_unity_targets(${sub})
  endforeach()
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    if(NOT type STREQUAL "STATIC_LIBRARY" AND NOT type STREQUAL "EXECUTABLE")
      continue()
    endif()
    get_target_property(srcdir ${t} SOURCE_DIR)
    get_target_property(srcs ${t} SOURCES)
    set(batchable "")
    set(rest "")
    foreach(s ${srcs})
      if(NOT IS_ABSOLUTE ${s})
        set(s ${srcdir}/${s})
      endif()
      # Generated files stay apart: their rule must run before anything includes them. So do
      # files with compile options of their own, which a batch would not carry.
      cmake_path(IS_PREFIX CMAKE_SOURCE_DIR ${s} NORMALIZE inside)
      cmake_path(IS_PREFIX CMAKE_BINARY_DIR ${s} NORMALIZE generated)
      get_source_file_property(own_options ${s} DIRECTORY ${srcdir} COMPILE_OPTIONS)
      if(s MATCHES "\\.cpp$" AND inside AND NOT generated AND NOT own_options)
        list(APPEND batchable ${s})
      else()
        list(APPEND rest ${s})
      endif()
    endforeach()
    list(LENGTH batchable n)
    if(n LESS 2)
      continue()
    endif()
    set(batch_size ${TESSARY_UNITY_BATCH})
    tessary_is_check(check ${t})
    if(check AND NOT TESSARY_CHECKS_UNITY_BATCH STREQUAL "")
      set(batch_size ${TESSARY_CHECKS_UNITY_BATCH})
    endif()
    set(out "")
    set(i 0)
    set(batch 0)
    set(text "")
    foreach(s ${batchable})
      file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${s})
      string(APPEND text "#include \"${rel}\"\n")
      math(EXPR i "${i} + 1")
      if(i EQUAL batch_size)
        set(f ${CMAKE_BINARY_DIR}/unity/${t}_${batch}.cpp)
        file(CONFIGURE OUTPUT ${f} CONTENT "${text}" @ONLY)
        list(APPEND out ${f})
        set(text "")
        set(i 0)
        math(EXPR batch "${batch} + 1")
      endif()
    endforeach()
    if(NOT text STREQUAL "")
      set(f ${CMAKE_BINARY_DIR}/unity/${t}_${batch}.cpp)
      file(CONFIGURE OUTPUT ${f} CONTENT "${text}" @ONLY)
      list(APPEND out ${f})
    endif()
    set_property(TARGET ${t} PROPERTY SOURCES ${out} ${rest})
  endforeach()
endfunction()

# tessary_position_independent(target): every static library that `target` takes in, directly or
# through others, compiles as position-independent code, so that a shared module can carry it.
# Semantic interposition stays off: nothing of ours is replaced from outside, and with it on the
# compiler would not inline a library's own global functions into each other.
function(tessary_position_independent target)
  set(todo ${target})
  set(seen "")
  while(todo)
    list(POP_FRONT todo t)
    # A static library's private dependencies come as $<LINK_ONLY:name>.
    string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" t "${t}")
    if(NOT TARGET ${t} OR t IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${t})
    get_target_property(imported ${t} IMPORTED)
    get_target_property(aliased ${t} ALIASED_TARGET)
    if(imported OR aliased)
      continue()
    endif()
    get_target_property(type ${t} TYPE)
    set(deps "")
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(deps ${t} LINK_LIBRARIES)
      if(NOT deps)
        set(deps "")
      endif()
    endif()
    get_target_property(ideps ${t} INTERFACE_LINK_LIBRARIES)
    if(ideps)
      list(APPEND deps ${ideps})
    endif()
    if(type STREQUAL "STATIC_LIBRARY" OR type STREQUAL "OBJECT_LIBRARY")
      set_property(TARGET ${t} PROPERTY POSITION_INDEPENDENT_CODE ON)
      set_property(TARGET ${t} APPEND PROPERTY COMPILE_OPTIONS -fno-semantic-interposition)
    endif()
    list(APPEND todo ${deps})
  endwhile()
endfunction()
