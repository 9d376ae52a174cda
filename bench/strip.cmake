zt41_bench(strip SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/strip.cpp LINK zt41_panel)
