# The plug-in and the JUCE code it shares with the tests and tools.
#
# JUCE modules are compiled twice only: once into the plug-in's shared-code target (which the
# plug-in's tests and the editor tools link) and once into a host-side library for the programs
# that load plug-ins and decode audio files. Every other target links one of the two.

set(BRACKMOOR_PLUGIN_NAME "Brackmoor Key")

juce_add_plugin(BrackmoorKey
    PRODUCT_NAME "BrackmoorKey"
    PLUGIN_NAME "${BRACKMOOR_PLUGIN_NAME}"
    COMPANY_NAME "Brackmoor Audio"
    BUNDLE_ID "com.brackmooraudio.brackmoorkey"
    VERSION "${PROJECT_VERSION}"
    PLUGIN_MANUFACTURER_CODE Bmau
    PLUGIN_CODE Bkey
    FORMATS VST3
    IS_SYNTH FALSE
    NEEDS_MIDI_INPUT FALSE
    NEEDS_MIDI_OUTPUT FALSE
    IS_MIDI_EFFECT FALSE
    EDITOR_WANTS_KEYBOARD_FOCUS FALSE
    VST3_CATEGORIES Fx Analyzer
    COPY_PLUGIN_AFTER_BUILD FALSE)

file(GLOB plugin_sources CONFIGURE_DEPENDS
    "${PROJECT_SOURCE_DIR}/source/processor/*.cpp"
    "${PROJECT_SOURCE_DIR}/source/ui/*.cpp")
set(juce_engine_sources "")
foreach(candidate analysis/KeyWorker.cpp link/LinkClient.cpp)
    if(EXISTS "${PROJECT_SOURCE_DIR}/source/${candidate}")
        list(APPEND juce_engine_sources "${PROJECT_SOURCE_DIR}/source/${candidate}")
    endif()
endforeach()

target_sources(BrackmoorKey PRIVATE ${plugin_sources} ${juce_engine_sources})
target_include_directories(BrackmoorKey PUBLIC "${PROJECT_SOURCE_DIR}/source")

target_compile_definitions(BrackmoorKey
    PUBLIC
        JUCE_WEB_BROWSER=0
        JUCE_USE_CURL=0
        JUCE_VST3_CAN_REPLACE_VST2=0
        JUCE_REPORT_APP_USAGE=0
        JUCE_MODAL_LOOPS_PERMITTED=0
    INTERFACE
        $<TARGET_PROPERTY:BrackmoorKey,COMPILE_DEFINITIONS>)
target_include_directories(BrackmoorKey INTERFACE
    $<TARGET_PROPERTY:BrackmoorKey,INCLUDE_DIRECTORIES>)

target_link_libraries(BrackmoorKey
    PRIVATE
        juce::juce_audio_utils
        juce::juce_audio_processors
        juce::juce_gui_extra
        brackmoor_warnings
    PUBLIC
        brackmoor_analysis
        brackmoor_linkarea
        brackmoor_flags)

# Where the built bundle lands, for the tests and the install step.
set(BRACKMOOR_VST3_BUNDLE "${CMAKE_BINARY_DIR}/BrackmoorKey_artefacts/$<CONFIG>/VST3/BrackmoorKey.vst3" CACHE INTERNAL "")

# ------------------------------------------------------------------------------------------------
# Host side: VST3 hosting and audio file decoding for the tools and the tests that load the bundle.
find_package(PkgConfig REQUIRED)
pkg_check_modules(BRACKMOOR_CODECS REQUIRED IMPORTED_TARGET flac vorbisfile vorbisenc vorbis ogg)
# JUCE's image codecs come from the system (Debian's JUCE has them removed from its tree).
pkg_check_modules(BRACKMOOR_IMAGES REQUIRED IMPORTED_TARGET libpng libjpeg)

add_library(brackmoor_host_juce STATIC)
target_link_libraries(brackmoor_host_juce
    PRIVATE
        juce::juce_audio_utils
        juce::juce_audio_processors
        juce::juce_audio_formats
        juce::juce_gui_extra
    PUBLIC
        PkgConfig::BRACKMOOR_CODECS
        PkgConfig::BRACKMOOR_IMAGES
        brackmoor_flags)
target_compile_definitions(brackmoor_host_juce
    PUBLIC
        JUCE_WEB_BROWSER=0
        JUCE_USE_CURL=0
        JUCE_REPORT_APP_USAGE=0
        JUCE_PLUGINHOST_VST3=1
        JUCE_USE_FLAC=1
        JUCE_USE_OGGVORBIS=1
        JUCE_USE_MP3AUDIOFORMAT=1
        JUCE_STANDALONE_APPLICATION=1
    INTERFACE
        $<TARGET_PROPERTY:brackmoor_host_juce,COMPILE_DEFINITIONS>)
target_include_directories(brackmoor_host_juce INTERFACE
    $<TARGET_PROPERTY:brackmoor_host_juce,INCLUDE_DIRECTORIES>)

include(cmake/JuceSanitizers.cmake)
