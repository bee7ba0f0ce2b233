# Extra compile options for JUCE's own module sources (BRACKMOOR_JUCE_COMPILE_OPTIONS), set by the
# sanitizer presets: JUCE's modules keep AddressSanitizer (and ThreadSanitizer, which needs every
# lock and atomic instrumented), since those catch what the project's code does to JUCE's memory
# and threads, but not UndefinedBehaviorSanitizer, which is there for the project's own code and
# doubles the time to build JUCE.
set(BRACKMOOR_JUCE_COMPILE_OPTIONS "" CACHE STRING "Extra compile options for JUCE's module sources")
if(BRACKMOOR_JUCE_COMPILE_OPTIONS)
    file(GLOB juce_module_sources "${BRACKMOOR_JUCE_DIR}/modules/*/*.cpp" "${BRACKMOOR_JUCE_DIR}/modules/*/*.c")
    list(APPEND juce_module_sources "${BRACKMOOR_LV2_CLIENT}")
    set_source_files_properties(${juce_module_sources} PROPERTIES COMPILE_OPTIONS "${BRACKMOOR_JUCE_COMPILE_OPTIONS}")
endif()
