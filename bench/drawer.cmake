zt41_bench(drawer SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/drawer.cpp LINK zt41_panel)
