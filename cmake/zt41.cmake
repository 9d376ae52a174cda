# Shared build rules for every library, test, tool and benchmark.

set(ZT41_WARNINGS -Wall -Wextra -Wimplicit-fallthrough)

add_library(zt41_build_flags INTERFACE)
target_compile_options(zt41_build_flags INTERFACE ${ZT41_WARNINGS})
# No contraction of a * b + c into a fused multiply-add, whatever -march a
# build adds: the rounding must be the same on every machine.
target_compile_options(zt41_build_flags INTERFACE -ffp-contract=off)
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 17)
  # clang 16 implements what this standard library's <expected> needs but
  # still announces the older concepts level, which hides the header.
  target_compile_options(zt41_build_flags INTERFACE -Wno-builtin-macro-redefined -Wno-macro-redefined
                         -D__cpp_concepts=202002L)
endif()
# The test configuration checks, at every call into a host, that the calling
# thread holds none of the plug-in's locks (zt41_rt/held.hpp): the whole suite
# runs with the check, shipped builds carry none of it.
if(ZT41_TESTS)
  target_compile_definitions(zt41_build_flags INTERFACE ZT41_LOCK_CHECK)
endif()
if(ZT41_SANITIZE)
  # A NaN or out-of-range float converted to an integer must stop the run,
  # not read a wrong table entry: float-cast-overflow and no recovery.
  set(ZT41_SAN_FLAGS -fsanitize=address,undefined,float-cast-overflow
      -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_compile_options(zt41_build_flags INTERFACE ${ZT41_SAN_FLAGS} -O1 -g
                         -D_GLIBCXX_ASSERTIONS)
  target_link_options(zt41_build_flags INTERFACE ${ZT41_SAN_FLAGS})
endif()

if(ZT41_TSAN)
  # ThreadSanitizer instead of the address and undefined-behaviour checks, for
  # the tests that run threads side by side (a build directory of its own).
  target_compile_options(zt41_build_flags INTERFACE -fsanitize=thread -O1 -g -fno-omit-frame-pointer)
  target_link_options(zt41_build_flags INTERFACE -fsanitize=thread)
  # Every test runs with the project's suppressions and stops at the first
  # report, and so does every tool or host a test starts (they inherit the
  # environment): CTest reads this file before it runs anything and sets
  # TSAN_OPTIONS in its own environment. Options already set by whoever runs
  # CTest come after ours, so they can change them.
  set(ZT41_TSAN_OPTIONS "halt_on_error=1 suppressions='${PROJECT_SOURCE_DIR}/tests/tsan.supp'")
  set(ZT41_TSAN_CTEST_FILE ${PROJECT_BINARY_DIR}/tsan_options.cmake)
  file(WRITE ${ZT41_TSAN_CTEST_FILE}
       "set(zt41_tsan_options \"${ZT41_TSAN_OPTIONS}\")\n"
       "string(FIND \"\$ENV{TSAN_OPTIONS}\" \"\${zt41_tsan_options}\" zt41_tsan_at)\n"
       "if(zt41_tsan_at EQUAL -1)\n"
       "  set(ENV{TSAN_OPTIONS} \"\${zt41_tsan_options} \$ENV{TSAN_OPTIONS}\")\n"
       "endif()\n")
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY TEST_INCLUDE_FILES ${ZT41_TSAN_CTEST_FILE})
endif()

if(ZT41_FUZZ)
  # Everything built with the sanitizers of the fuzz targets and with coverage
  # for libFuzzer, so a target can link the libraries it reads through.
  set(ZT41_FUZZ_LIB_FLAGS -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all
      -fno-omit-frame-pointer -g -O1)
  target_compile_options(zt41_build_flags INTERFACE ${ZT41_FUZZ_LIB_FLAGS})
  target_link_options(zt41_build_flags INTERFACE -fsanitize=address,undefined)
  # clang puts its sanitizer runtime only into executables; the plug-in
  # module links the shared one, so that it links with no symbol undefined.
  string(APPEND CMAKE_SHARED_LINKER_FLAGS " -shared-libsan")
  string(APPEND CMAKE_MODULE_LINKER_FLAGS " -shared-libsan")
endif()

# zt41_library(NAME SOURCES... [LINK libs...])
# A static library built from src/NAME; includes are written from src/.
function(zt41_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LINK" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC zt41_build_flags ${ARG_LINK})
endfunction()

# zt41_test(LIBRARY SOURCES... [LINK libs...])
# One GoogleTest executable per library, named LIBRARY_tests, every test labelled
# with the library's name so `ctest -L LIBRARY` runs one library.
function(zt41_test lib)
  cmake_parse_arguments(ARG "" "" "SOURCES;LINK" ${ARGN})
  set(exe ${lib}_tests)
  add_executable(${exe} ${ARG_SOURCES})
  target_include_directories(${exe} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${exe} PRIVATE ${lib} ${ARG_LINK} GTest::gtest GTest::gmock
                        GTest::gtest_main zt41_build_flags)
  # The ThreadSanitizer options also when CTest is run in this test folder alone.
  if(ZT41_TSAN)
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${ZT41_TSAN_CTEST_FILE})
  endif()
  gtest_discover_tests(${exe} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
                       PROPERTIES LABELS ${lib})
endfunction()

# zt41_tool(NAME SOURCES... [LINK libs...]): a command-line tool, installed.
function(zt41_tool name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LINK" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE zt41_build_flags ${ARG_LINK})
  install(TARGETS ${name} RUNTIME DESTINATION bin)
endfunction()

# zt41_bench(NAME SOURCES... [LINK libs...]): a Google Benchmark executable.
function(zt41_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LINK" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(bench_${name} ${ARG_SOURCES})
  target_link_libraries(bench_${name} PRIVATE zt41_build_flags ${ARG_LINK}
                        benchmark::benchmark benchmark::benchmark_main)
endfunction()
