# Every JUCE setting of the project lives in this one INTERFACE target.
add_library(brovanelle_juce_settings INTERFACE)
target_compile_definitions(brovanelle_juce_settings INTERFACE
    JUCE_USE_FLAC=0
    JUCE_USE_OGGVORBIS=0
    JUCE_WEB_BROWSER=0
    JUCE_USE_CURL=1
    JUCE_LOAD_CURL_SYMBOLS_LAZILY=0
    JUCE_DISPLAY_SPLASH_SCREEN=0
    JUCE_REPORT_APP_USAGE=0
    JUCE_VST3_CAN_REPLACE_VST2=0
    JUCE_STRICT_REFCOUNTEDPOINTER=1
    JUCE_SILENCE_XCODE_15_LINKER_WARNING=1)
target_link_libraries(brovanelle_juce_settings INTERFACE
    juce::juce_recommended_config_flags)
# GCC 12 flags JUCE 7's own ListenerList and its use of an old curl call; neither is ours to change.
target_compile_options(brovanelle_juce_settings INTERFACE
    $<$<CXX_COMPILER_ID:GNU>:-Wno-dangling-pointer>
    -Wno-deprecated-declarations)
