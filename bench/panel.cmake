zt41_bench(panel SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/panel_face.cpp LINK zt41_panel)
