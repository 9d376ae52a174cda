zt41_bench(vst3_process SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/vst3_process.cpp LINK hostwire)
# The test plug-in and the harness's host objects.
target_include_directories(bench_vst3_process PRIVATE ${PROJECT_SOURCE_DIR}/tests/hostwire
                           ${PROJECT_SOURCE_DIR}/tools/zt41-host)
