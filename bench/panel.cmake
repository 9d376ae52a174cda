zt41_bench(panel SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/panel_face.cpp
           ${CMAKE_CURRENT_SOURCE_DIR}/panel_pictures.cpp
           ${CMAKE_CURRENT_SOURCE_DIR}/panel_renderer.cpp LINK zt41_panel)
