zt41_bench(canvas SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/canvas.cpp LINK canvas)
target_compile_definitions(bench_canvas PRIVATE
  CANVAS_BENCH_BOOK="/usr/share/fonts/opentype/urw-base35/URWGothic-Book.otf"
  CANVAS_BENCH_DEMI="/usr/share/fonts/opentype/urw-base35/URWGothic-Demi.otf")
