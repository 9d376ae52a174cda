# Loads the built CLAP module at run time (ZT41_CLAP overrides the path, to
# compare two builds of the module).
zt41_bench(activation SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/activation.cpp LINK hostwire ${CMAKE_DL_LIBS})
target_compile_definitions(bench_activation PRIVATE ZT41_CLAP_PATH="$<TARGET_FILE:zt41-module>")
add_dependencies(bench_activation zt41-module)
