# The VST3 plug-in "VELDRA". All of its code lives in the shared libraries
# (veldra_core, veldra_engine, veldra_juce); only JUCE's plug-in client is
# compiled here. The bundle stays in the build folder: nothing is copied or
# installed into the system's plug-in folders.

juce_add_plugin(VELDRA
    PRODUCT_NAME "VELDRA"
    COMPANY_NAME "QUENBY"
    BUNDLE_ID "com.quenby.veldra"
    DESCRIPTION "Podcast and voice enhancer"
    VERSION 1.0.0
    PLUGIN_MANUFACTURER_CODE Qnby
    PLUGIN_CODE Vldr
    FORMATS VST3
    VST3_CATEGORIES Fx Restoration
    IS_SYNTH FALSE
    NEEDS_MIDI_INPUT FALSE
    NEEDS_MIDI_OUTPUT FALSE
    IS_MIDI_EFFECT FALSE
    EDITOR_WANTS_KEYBOARD_FOCUS FALSE
    COPY_PLUGIN_AFTER_BUILD FALSE)

# PUBLIC, so that the wrapper sees the JUCE configuration the libraries were
# compiled with.
target_link_libraries(VELDRA PUBLIC veldra_core)

# The plug-in is part of the default build, so the tests can host it.
set_target_properties(VELDRA_VST3 PROPERTIES EXCLUDE_FROM_ALL FALSE)
