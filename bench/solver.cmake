zt41_bench(solver SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/solver.cpp LINK zt41)
