zt41_bench(editor SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/editor.cpp LINK zt41_plugin)
