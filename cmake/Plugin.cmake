# The plug-in and the JUCE code it shares with the tests and tools.
#
# JUCE modules are compiled twice only: once into the plug-in's shared-code target (which the
# plug-in's tests and the editor tools link) and once into a host-side library for the programs
# that load plug-ins and decode audio files. Every other target links one of the two.

set(BRACKMOOR_PLUGIN_NAME "Brackmoor Key")
# The LV2 plug-in's identity. Hosts store it in their projects: it must never change.
set(BRACKMOOR_LV2_URI "https://brackmooraudio.com/plugins/key")

juce_add_plugin(BrackmoorKey
    PRODUCT_NAME "BrackmoorKey"
    PLUGIN_NAME "${BRACKMOOR_PLUGIN_NAME}"
    COMPANY_NAME "Brackmoor Audio"
    COMPANY_WEBSITE "https://brackmooraudio.com"
    DESCRIPTION "Detects the key and tempo of a track"
    BUNDLE_ID "com.brackmooraudio.brackmoorkey"
    VERSION "${PROJECT_VERSION}"
    PLUGIN_MANUFACTURER_CODE Bmau
    PLUGIN_CODE Bkey
    FORMATS VST3 LV2
    IS_SYNTH FALSE
    NEEDS_MIDI_INPUT FALSE
    NEEDS_MIDI_OUTPUT FALSE
    IS_MIDI_EFFECT FALSE
    EDITOR_WANTS_KEYBOARD_FOCUS FALSE
    VST3_CATEGORIES Fx Analyzer
    LV2URI "${BRACKMOOR_LV2_URI}"
    COPY_PLUGIN_AFTER_BUILD FALSE)

file(GLOB plugin_sources CONFIGURE_DEPENDS
    "${PROJECT_SOURCE_DIR}/source/processor/*.cpp"
    "${PROJECT_SOURCE_DIR}/source/ui/*.cpp")
target_sources(BrackmoorKey PRIVATE ${plugin_sources})
target_include_directories(BrackmoorKey PUBLIC "${PROJECT_SOURCE_DIR}/source")

target_compile_definitions(BrackmoorKey
    PUBLIC
        JUCE_WEB_BROWSER=0
        JUCE_USE_CURL=0
        JUCE_VST3_CAN_REPLACE_VST2=0
        JUCE_REPORT_APP_USAGE=0
        JUCE_MODAL_LOOPS_PERMITTED=0
        # Given here and not only in the header JUCE generates: Debian's JUCE names the plug-in
        # by its display name when the URI is not defined before that header is read.
        JucePlugin_LV2URI="${BRACKMOOR_LV2_URI}"
    # What links the shared code (the format wrappers, the tests, the tools) compiles with the same
    # configuration, except the flags that choose the formats: each wrapper gets its own from JUCE,
    # and would otherwise build every format's client into its module.
    INTERFACE
        "$<FILTER:$<TARGET_PROPERTY:BrackmoorKey,COMPILE_DEFINITIONS>,EXCLUDE,^(JucePlugin_Build_(VST3|LV2)|JUCE_SHARED_CODE)=>")
target_include_directories(BrackmoorKey INTERFACE
    $<TARGET_PROPERTY:BrackmoorKey,INCLUDE_DIRECTORIES>)

# Saved states are read with expat (source/processor/StateReader), linked statically so that the
# plug-in depends on no library a host's machine may lack or hold in another version. Its symbols
# stay inside the modules: they export only their entry points.
find_library(BRACKMOOR_EXPAT_STATIC NAMES libexpat.a REQUIRED)
find_path(BRACKMOOR_EXPAT_INCLUDE expat.h REQUIRED)
add_library(brackmoor_expat STATIC IMPORTED)
set_target_properties(brackmoor_expat PROPERTIES
    IMPORTED_LOCATION "${BRACKMOOR_EXPAT_STATIC}"
    INTERFACE_INCLUDE_DIRECTORIES "${BRACKMOOR_EXPAT_INCLUDE}"
    INTERFACE_LINK_OPTIONS "LINKER:--exclude-libs,libexpat.a")

target_link_libraries(BrackmoorKey
    PRIVATE
        brackmoor_expat
        juce::juce_audio_utils
        juce::juce_audio_processors
        juce::juce_gui_extra
        brackmoor_warnings
    PUBLIC
        brackmoor_analysis
        brackmoor_linkarea
        brackmoor_flags)

# JUCE's LV2 client, built from a copy with two changes (the build stops when JUCE's text changed):
set(juce_lv2_client "${BRACKMOOR_JUCE_DIR}/modules/juce_audio_plugin_client/juce_audio_plugin_client_LV2.cpp")
set(BRACKMOOR_LV2_CLIENT "${CMAKE_BINARY_DIR}/lv2-client/juce_audio_plugin_client_LV2.cpp")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${juce_lv2_client}")
file(READ "${juce_lv2_client}" client)
macro(change_lv2_client from to)
    string(FIND "${client}" "${from}" at)
    if(at EQUAL -1)
        message(FATAL_ERROR "${juce_lv2_client} has changed: \"${from}\" not found")
    endif()
    string(REPLACE "${from}" "${to}" client "${client}")
endmacro()
#  - it resizes its audio buffer to every block keeping the samples, which reallocates on the audio
#    thread whenever a block is longer than the one before (hosts vary their block sizes); the copy
#    resizes it within the memory it has, as the samples are copied in afresh anyway;
change_lv2_client("audio.setSize (audio.getNumChannels(), static_cast<int> (numSteps), true, false, true);"
                  "audio.setSize (audio.getNumChannels(), static_cast<int> (numSteps), false, false, true);")
#  - it ignores the parameter changes it makes itself for the host through one flag of the
#    instance, set on the audio thread and read by every thread that changes a parameter (the
#    processor announces values from the message thread), so that those could be lost; the copy
#    keeps the flag per thread.
change_lv2_client("    bool ignoreCallbacks = false;" "    static inline thread_local bool ignoreCallbacks = false;")
set(written "")
if(EXISTS "${BRACKMOOR_LV2_CLIENT}")
    file(READ "${BRACKMOOR_LV2_CLIENT}" written)
endif()
if(NOT written STREQUAL client)
    file(WRITE "${BRACKMOOR_LV2_CLIENT}" "${client}")
endif()
set_source_files_properties("${juce_lv2_client}" PROPERTIES HEADER_FILE_ONLY TRUE)
target_sources(BrackmoorKey_LV2 PRIVATE "${BRACKMOOR_LV2_CLIENT}")

# The LV2 module's entry points wrap JUCE's (source/lv2/Lv2Entry.cpp), which are renamed for it.
set_property(SOURCE "${BRACKMOOR_LV2_CLIENT}" APPEND PROPERTY COMPILE_DEFINITIONS
    lv2_descriptor=brackmoorJuceLv2Descriptor lv2ui_descriptor=brackmoorJuceLv2UiDescriptor)
# They are built with the wrapper's JUCE configuration and the project's warnings.
set(lv2_entry "${PROJECT_SOURCE_DIR}/source/lv2/Lv2Entry.cpp")
target_sources(BrackmoorKey_LV2 PRIVATE "${lv2_entry}")
set_property(SOURCE "${lv2_entry}" PROPERTY COMPILE_OPTIONS
    "$<TARGET_PROPERTY:juce::juce_recommended_warning_flags,INTERFACE_COMPILE_OPTIONS>"
    "$<$<BOOL:${BRACKMOOR_WERROR}>:-Werror>")
target_link_options(BrackmoorKey_LV2 PRIVATE "LINKER:--version-script=${PROJECT_SOURCE_DIR}/source/lv2/exports.map")
set_property(TARGET BrackmoorKey_LV2 APPEND PROPERTY LINK_DEPENDS "${PROJECT_SOURCE_DIR}/source/lv2/exports.map")

# JUCE's helper writes the bundle's description (manifest.ttl, dsp.ttl, ui.ttl) from the built
# plug-in after every link; cmake/Lv2Description.cmake then completes it.
add_custom_command(TARGET BrackmoorKey_LV2 POST_BUILD
    COMMAND "${CMAKE_COMMAND}" -DTTL=$<TARGET_FILE_DIR:BrackmoorKey_LV2>/dsp.ttl -DURI=${BRACKMOOR_LV2_URI}
            -DCLASS=lv2:AnalyserPlugin -P "${PROJECT_SOURCE_DIR}/cmake/Lv2Description.cmake"
    VERBATIM)

# Where the built bundles land, for the tests and the install step.
set(BRACKMOOR_VST3_BUNDLE "${CMAKE_BINARY_DIR}/BrackmoorKey_artefacts/$<CONFIG>/VST3/BrackmoorKey.vst3" CACHE INTERNAL "")
set(BRACKMOOR_LV2_BUNDLE "${CMAKE_BINARY_DIR}/BrackmoorKey_artefacts/$<CONFIG>/LV2/BrackmoorKey.lv2" CACHE INTERNAL "")

# ------------------------------------------------------------------------------------------------
# Host side: VST3 and LV2 hosting and audio file decoding for the tools and the tests that load the bundle.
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
        JUCE_PLUGINHOST_LV2=1
        JUCE_USE_FLAC=1
        JUCE_USE_OGGVORBIS=1
        JUCE_USE_MP3AUDIOFORMAT=1
        JUCE_STANDALONE_APPLICATION=1
    INTERFACE
        $<TARGET_PROPERTY:brackmoor_host_juce,COMPILE_DEFINITIONS>)
target_include_directories(brackmoor_host_juce INTERFACE
    $<TARGET_PROPERTY:brackmoor_host_juce,INCLUDE_DIRECTORIES>)

include(cmake/JuceSanitizers.cmake)
