# Tests of the standalone program: its helpers and quit questions in this
# process, and the program itself started as its own process. Both need an X
# display, so each group runs under its own Xvfb (xvfb-run), large enough for
# a window of the largest size the panel allows. The groups share
# one lock, because xvfb-run picks its display number in a racy way.

find_package(X11 REQUIRED)

file(GLOB VELDRA_APP_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cpp)

add_executable(veldra_app_tests
    ${VELDRA_APP_TEST_SOURCES}
    ${CMAKE_CURRENT_LIST_DIR}/../support/AudioFixtures.cpp)
target_include_directories(veldra_app_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/..)
target_link_libraries(veldra_app_tests PRIVATE
    veldra_app veldra_warnings GTest::gtest GTest::gtest_main X11::X11)
target_compile_definitions(veldra_app_tests PRIVATE
    VELDRA_APP_PATH="$<TARGET_FILE:VeldraApp>"
    VELDRA_TEST_OUTPUT_DIR="${CMAKE_CURRENT_BINARY_DIR}/output")
add_dependencies(veldra_app_tests VeldraApp)

# Without xvfb-run the tests use the display there is, or skip themselves.
find_program(VELDRA_XVFB_RUN xvfb-run)
if(VELDRA_XVFB_RUN)
    set(VELDRA_APP_TEST_LAUNCHER ${VELDRA_XVFB_RUN} -a -n 140 -s "-screen 0 1920x1200x24")
endif()

foreach(group CommandLineTest WorkFolderName WorkFolder WindowTest QuitQuestionsTest ProgramTest)
    add_test(NAME app.${group}
             COMMAND ${VELDRA_APP_TEST_LAUNCHER} $<TARGET_FILE:veldra_app_tests> --gtest_filter=${group}.*)
    set_tests_properties(app.${group} PROPERTIES
        TIMEOUT 300
        RESOURCE_LOCK veldra_xvfb)
endforeach()
