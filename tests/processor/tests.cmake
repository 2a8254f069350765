# Real-time safety of the audio callback. This program replaces the heap
# allocator with counting functions, so it is kept apart from veldra_tests,
# and left out of sanitizer builds, whose runtimes own the allocator.
if(NOT CMAKE_CXX_FLAGS MATCHES "sanitize")
    add_executable(veldra_realtime_tests
        ${CMAKE_CURRENT_LIST_DIR}/realtime/AllocationCounter.cpp
        ${CMAKE_CURRENT_LIST_DIR}/realtime/AllocationCounterTests.cpp
        ${CMAKE_CURRENT_LIST_DIR}/realtime/RealtimeSafetyTests.cpp
        ${CMAKE_CURRENT_LIST_DIR}/../support/AudioFixtures.cpp)
    target_include_directories(veldra_realtime_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/..)
    target_link_libraries(veldra_realtime_tests PRIVATE
        veldra_core veldra_warnings GTest::gtest GTest::gtest_main)
    gtest_discover_tests(veldra_realtime_tests
        DISCOVERY_TIMEOUT 60
        PROPERTIES TIMEOUT 600)
endif()

# The built VELDRA.vst3, loaded the way a host loads it: through JUCE's own
# VST3 hosting. Hosting needs juce_audio_processors compiled with
# JUCE_PLUGINHOST_VST3=1, a setting that only changes that module, so only it
# is compiled again, into this one program; everything else comes from
# veldra_juce. The program's own copy comes first at link time, so the
# archive's copy of the module is never pulled in.

get_target_property(VELDRA_JUCE_MODULES juce::juce_audio_processors INTERFACE_JUCE_MODULE_PATH)
set(VELDRA_HOSTING_PROCESSORS "${VELDRA_JUCE_MODULES}/juce_audio_processors/juce_audio_processors.cpp")

add_executable(veldra_vst3_host_tests
    ${CMAKE_CURRENT_SOURCE_DIR}/processor/hosted/HostedPluginTests.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/processor/hosted/HostedEditorTests.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/processor/hosted/HostedStateTests.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/processor/hosted/HostedLiveChainTests.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/support/SpeechFixture.cpp
    ${VELDRA_HOSTING_PROCESSORS})

# JUCE's own sources are not held to the project's warnings.
set_source_files_properties(${VELDRA_HOSTING_PROCESSORS} PROPERTIES
    COMPILE_OPTIONS $<IF:$<CXX_COMPILER_ID:MSVC>,/w,-w>)

target_include_directories(veldra_vst3_host_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_compile_definitions(veldra_vst3_host_tests PRIVATE
    JUCE_PLUGINHOST_VST3=1
    VELDRA_VST3_BINARY="$<TARGET_FILE:VELDRA_VST3>"
    VELDRA_TEST_OUTPUT_DIR="${CMAKE_CURRENT_BINARY_DIR}/output")
target_link_libraries(veldra_vst3_host_tests PRIVATE
    veldra_juce
    veldra_warnings
    GTest::gtest
    GTest::gtest_main
    ${CMAKE_DL_LIBS})
add_dependencies(veldra_vst3_host_tests VELDRA_VST3)

# The editor's window needs a display: those tests run in one process under
# Xvfb when xvfb-run is available, and skip themselves without a display.
gtest_discover_tests(veldra_vst3_host_tests
    TEST_FILTER "-HostedEditor.*"
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300)

find_program(VELDRA_XVFB_RUN xvfb-run)
if(VELDRA_XVFB_RUN)
    set(VELDRA_HOSTED_EDITOR_LAUNCHER ${VELDRA_XVFB_RUN} -a -s "-screen 0 1920x1200x24")
endif()
add_test(NAME HostedEditor.OnScreen
    COMMAND ${VELDRA_HOSTED_EDITOR_LAUNCHER} $<TARGET_FILE:veldra_vst3_host_tests> --gtest_filter=HostedEditor.*)
set_tests_properties(HostedEditor.OnScreen PROPERTIES TIMEOUT 300 SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
