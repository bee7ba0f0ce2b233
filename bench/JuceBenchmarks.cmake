# Benchmarks that use JUCE.
add_executable(AnalyseFile_bench tools/AnalyseFile_bench.cpp "${PROJECT_SOURCE_DIR}/tools/brackmoor-key/FileAnalysis.cpp")
target_include_directories(AnalyseFile_bench PRIVATE "${PROJECT_SOURCE_DIR}/tests")
target_link_libraries(AnalyseFile_bench PRIVATE brackmoor_host_juce brackmoor_analysis benchmark::benchmark brackmoor_flags)
target_compile_definitions(AnalyseFile_bench PRIVATE BRACKMOOR_KEY_TOOL="$<TARGET_FILE:brackmoor-key>")
add_dependencies(AnalyseFile_bench brackmoor-key)

# peer-detect: a peer's key on an audio file, printed as "key=<Tonic> <major|minor>" for the
# accuracy evaluation of whole music collections.
if(TARGET brackmoor_peers)
    add_executable(peer-detect peers/peer-detect.cpp)
    target_link_libraries(peer-detect PRIVATE brackmoor_peers brackmoor_host_juce brackmoor_flags)
endif()
