# JUCE, compiled once into one static library that every target links.
# JUCE's modules are CMake interface libraries: linking them to each target
# would compile them again for each one.

add_library(veldra_juce STATIC)

target_link_libraries(veldra_juce
    PRIVATE
        juce::juce_core
        juce::juce_events
        juce::juce_data_structures
        juce::juce_graphics
        juce::juce_gui_basics
        juce::juce_gui_extra
        juce::juce_audio_basics
        juce::juce_audio_devices
        juce::juce_audio_formats
        juce::juce_audio_processors
        juce::juce_audio_utils
        juce::juce_dsp
    PUBLIC
        juce::juce_recommended_config_flags)

target_compile_definitions(veldra_juce
    PUBLIC
        JUCE_VST3_CAN_REPLACE_VST2=0
        JUCE_WEB_BROWSER=0
        JUCE_USE_CURL=0
        JUCE_DISPLAY_SPLASH_SCREEN=0
        JUCE_REPORT_APP_USAGE=0
        JUCE_MODAL_LOOPS_PERMITTED=1
        JUCE_STRICT_REFCOUNTEDPOINTER=1)

# Debian builds JUCE against the system's codecs instead of its bundled copies.
if(UNIX AND NOT APPLE)
    find_package(PkgConfig REQUIRED)
    pkg_check_modules(VELDRA_CODECS REQUIRED IMPORTED_TARGET flac vorbis vorbisenc vorbisfile ogg)
    target_link_libraries(veldra_juce PUBLIC PkgConfig::VELDRA_CODECS)

    # The same goes for the image and compression libraries of juce_graphics
    # and juce_core; the VST3 module links with --no-undefined and needs them.
    pkg_check_modules(VELDRA_IMAGE_LIBS REQUIRED IMPORTED_TARGET libpng libjpeg zlib)
    target_link_libraries(veldra_juce PUBLIC PkgConfig::VELDRA_IMAGE_LIBS)

    # The denoiser's real-input transforms run on FFTW (single precision),
    # whose planner is made thread safe through its threads library. JUCE's
    # own FFT uses it too instead of its full complex fallback.
    pkg_check_modules(VELDRA_FFTW REQUIRED IMPORTED_TARGET fftw3f)
    find_library(VELDRA_FFTW_THREADS fftw3f_threads REQUIRED HINTS ${VELDRA_FFTW_LIBRARY_DIRS})
    target_compile_definitions(veldra_juce PUBLIC JUCE_DSP_USE_STATIC_FFTW=1)
    target_link_libraries(veldra_juce PUBLIC ${VELDRA_FFTW_THREADS} PkgConfig::VELDRA_FFTW)
endif()

# Users see the same definitions and include paths JUCE was compiled with.
target_compile_definitions(veldra_juce INTERFACE
    $<TARGET_PROPERTY:veldra_juce,COMPILE_DEFINITIONS>)
target_include_directories(veldra_juce INTERFACE
    $<TARGET_PROPERTY:veldra_juce,INCLUDE_DIRECTORIES>)

function(veldra_set_library_properties target)
    # The VST3 module is a shared object: everything it links must be
    # position-independent, and nothing should leak from it.
    set_target_properties(${target} PROPERTIES
        POSITION_INDEPENDENT_CODE TRUE
        C_VISIBILITY_PRESET hidden
        CXX_VISIBILITY_PRESET hidden
        VISIBILITY_INLINES_HIDDEN TRUE)
endfunction()

veldra_set_library_properties(veldra_juce)

# Warnings for the project's own code only.
add_library(veldra_warnings INTERFACE)
target_link_libraries(veldra_warnings INTERFACE juce::juce_recommended_warning_flags)
