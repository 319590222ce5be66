# Helpers shared by every directory.
include(GoogleTest)

# The tests that run again under ThreadSanitizer (TESSARY_TSAN): those whose code runs on more
# than one thread. Everything else is only declared in that build, so it builds what it needs.
set(TESSARY_TSAN_TESTS
  rt_test
  link_quic_test link_transport_test link_session_lanes_test link_secure_handshake_test link_secure_relay_test
  link_session_test link_session_relay_test link_session_handshake_test
  relay_e2e_test)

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
    set(T_TIMEOUT 120)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(TESSARY_TSAN)
    add_dependencies(tsan_tests ${name})
  endif()
  set(props LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT})
  if(T_SERIAL)
    list(APPEND props RUN_SERIAL TRUE)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 30
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR} PROPERTIES ${props})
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
