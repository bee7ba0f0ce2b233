# Benchmarks that use JUCE.
add_executable(AnalyseFile_bench tools/AnalyseFile_bench.cpp)
target_include_directories(AnalyseFile_bench PRIVATE "${PROJECT_SOURCE_DIR}/tests")
target_link_libraries(AnalyseFile_bench PRIVATE brackmoor_file_analysis benchmark::benchmark brackmoor_flags)
target_compile_definitions(AnalyseFile_bench PRIVATE BRACKMOOR_KEY_TOOL="$<TARGET_FILE:brackmoor-key>")
add_dependencies(AnalyseFile_bench brackmoor-key)

# peer-detect: a peer's key on an audio file, printed as "key=<Tonic> <major|minor>" for the
# accuracy evaluation of whole music collections.
if(BRACKMOOR_QMDSP_LIBRARY AND BRACKMOOR_QMDSP_INCLUDE)
    add_executable(peer-detect peers/peer-detect.cpp)
    target_link_libraries(peer-detect PRIVATE brackmoor_peers brackmoor_host_juce brackmoor_flags)
endif()

# Denormal against normal input, through the command-line analyser and the plug-in's worker: one
# JUCE, the plug-in's, for both.
add_executable(Denormals_bench tools/Denormals_bench.cpp "${PROJECT_SOURCE_DIR}/tools/brackmoor-key/AudioFile.cpp"
               "${PROJECT_SOURCE_DIR}/tools/brackmoor-key/FileAnalysis.cpp" "${PROJECT_SOURCE_DIR}/tools/brackmoor-key/Mp3Frames.cpp")
target_include_directories(Denormals_bench PRIVATE "${PROJECT_SOURCE_DIR}/tests" "${PROJECT_SOURCE_DIR}/tools/brackmoor-key")
target_link_libraries(Denormals_bench PRIVATE BrackmoorKey PkgConfig::BRACKMOOR_CODECS benchmark::benchmark brackmoor_flags)

# A folder of 40 one-minute files through brackmoor-key with -j 2 against -j 1, and the peak memory
# of -j 2.
add_executable(FolderJobs_bench tools/FolderJobs_bench.cpp)
target_include_directories(FolderJobs_bench PRIVATE "${PROJECT_SOURCE_DIR}/tests")
target_link_libraries(FolderJobs_bench PRIVATE brackmoor_host_juce brackmoor_flags)
target_compile_definitions(FolderJobs_bench PRIVATE BRACKMOOR_KEY_TOOL="$<TARGET_FILE:brackmoor-key>")
add_dependencies(FolderJobs_bench brackmoor-key)

# Load time of a saved state through expat beside the pre-scan and JUCE's reader it replaced.
add_executable(StateLoad_bench processor/StateLoad_bench.cpp)
target_link_libraries(StateLoad_bench PRIVATE BrackmoorKey brackmoor_flags)
