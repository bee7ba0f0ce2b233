# Benchmarks that use JUCE.
add_executable(AnalyseFile_bench tools/AnalyseFile_bench.cpp)
target_include_directories(AnalyseFile_bench PRIVATE "${PROJECT_SOURCE_DIR}/tests")
target_link_libraries(AnalyseFile_bench PRIVATE brackmoor_file_analysis benchmark::benchmark brackmoor_flags)
target_compile_definitions(AnalyseFile_bench PRIVATE BRACKMOOR_KEY_TOOL="$<TARGET_FILE:brackmoor-key>")
add_dependencies(AnalyseFile_bench brackmoor-key)
