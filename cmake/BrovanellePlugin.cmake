# The two deliverables: the VST3 plug-in and the standalone program, from one shared code target.
juce_add_plugin(Brovanelle
    PRODUCT_NAME "Brovanelle"
    COMPANY_NAME "Tarnwick"
    VERSION "0.1.8"
    PLUGIN_MANUFACTURER_CODE Qzn4
    PLUGIN_CODE Bvnl
    FORMATS VST3 Standalone
    VST3_CATEGORIES Fx Tools
    IS_SYNTH FALSE
    NEEDS_MIDI_INPUT FALSE
    NEEDS_MIDI_OUTPUT FALSE
    IS_MIDI_EFFECT FALSE
    EDITOR_WANTS_KEYBOARD_FOCUS FALSE
    NEEDS_CURL TRUE
    NEEDS_WEB_BROWSER FALSE
    COPY_PLUGIN_AFTER_BUILD FALSE)

file(GLOB brovanelle_plugin_sources CONFIGURE_DEPENDS
    "${CMAKE_SOURCE_DIR}/processor/*.cpp"
    "${CMAKE_SOURCE_DIR}/interface/*.cpp"
    "${CMAKE_SOURCE_DIR}/app/*.cpp")
target_sources(Brovanelle PRIVATE ${brovanelle_plugin_sources})
target_include_directories(Brovanelle PUBLIC "${CMAKE_SOURCE_DIR}")

target_compile_definitions(Brovanelle PUBLIC
    JUCE_STANDALONE_FILTER_WINDOW_USE_KIOSK_MODE=0)

target_link_libraries(Brovanelle
    PRIVATE
        juce::juce_audio_utils
        juce::juce_audio_plugin_client
    PUBLIC
        brovanelle_juce_settings
        brovanelle_engine
        brovanelle_capture
        brovanelle_platform
        PkgConfig::QRCODEGEN
        juce::juce_recommended_lto_flags)

# Our own sources get the project's warnings; JUCE's module sources keep JUCE's.
set(brovanelle_plugin_warnings -Wall -Wextra -Wshadow)
if(BROVANELLE_WERROR)
    list(APPEND brovanelle_plugin_warnings -Werror)
endif()
set_source_files_properties(${brovanelle_plugin_sources} PROPERTIES COMPILE_OPTIONS "${brovanelle_plugin_warnings}")

# Tests and benchmarks link the shared code and see JUCE through its own include paths and settings,
# without compiling JUCE's modules a second time.
add_library(brovanelle_plugin_code INTERFACE)
target_link_libraries(brovanelle_plugin_code INTERFACE Brovanelle)
target_include_directories(brovanelle_plugin_code INTERFACE $<TARGET_PROPERTY:Brovanelle,INCLUDE_DIRECTORIES>)
target_compile_definitions(brovanelle_plugin_code INTERFACE $<TARGET_PROPERTY:Brovanelle,COMPILE_DEFINITIONS>)
target_compile_options(brovanelle_plugin_code INTERFACE $<TARGET_PROPERTY:Brovanelle,COMPILE_OPTIONS>)

# The product glyph, drawn by a script of ours at configure time and embedded as binary data.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(brovanelle_glyph_script "${CMAKE_SOURCE_DIR}/scripts/draw-product-glyph.py")
set(brovanelle_glyph "${CMAKE_BINARY_DIR}/artwork/ProductGlyph.png")
file(MAKE_DIRECTORY "${CMAKE_BINARY_DIR}/artwork")
execute_process(COMMAND "${Python3_EXECUTABLE}" "${brovanelle_glyph_script}" "${brovanelle_glyph}"
    RESULT_VARIABLE brovanelle_glyph_result)
if(NOT brovanelle_glyph_result EQUAL 0)
    message(FATAL_ERROR "drawing the product glyph failed")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${brovanelle_glyph_script}")
juce_add_binary_data(BrovanelleArtwork
    HEADER_NAME ProductGlyphData.h
    NAMESPACE ProductGlyphData
    SOURCES "${brovanelle_glyph}")
target_link_libraries(Brovanelle PRIVATE BrovanelleArtwork)
