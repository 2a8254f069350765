# The standalone program "VELDRA": one window with the editor, preview through
# the default output device, a private work folder. Its code lives in
# veldra_app (the application and window classes, which the tests link too)
# and the shared libraries below it; only the entry point is compiled here.
# The plug-in target already owns the name VELDRA, so this target is VeldraApp
# and its program file, VELDRA, lands in its own folder
# (VeldraApp_artefacts/<config>/).

file(GLOB VELDRA_APP_SOURCES CONFIGURE_DEPENDS
    ${CMAKE_SOURCE_DIR}/source/app/*.cpp
    ${CMAKE_SOURCE_DIR}/source/app/*.h)
list(FILTER VELDRA_APP_SOURCES EXCLUDE REGEX "/Main\\.cpp$")

add_library(veldra_app STATIC ${VELDRA_APP_SOURCES})
target_link_libraries(veldra_app
    PUBLIC veldra_core
    PRIVATE veldra_warnings)
veldra_set_library_properties(veldra_app)

juce_add_gui_app(VeldraApp
    PRODUCT_NAME "VELDRA"
    COMPANY_NAME "QUENBY"
    BUNDLE_ID "com.quenby.veldra.app"
    DESCRIPTION "Podcast and voice enhancer"
    VERSION 1.0.0)

target_sources(VeldraApp PRIVATE ${CMAKE_SOURCE_DIR}/source/app/Main.cpp)
target_link_libraries(VeldraApp PRIVATE veldra_app veldra_warnings)
