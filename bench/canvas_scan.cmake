zt41_bench(canvas_scan SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/canvas_scan.cpp LINK canvas)
target_include_directories(bench_canvas_scan PRIVATE ${PROJECT_SOURCE_DIR}/src)
