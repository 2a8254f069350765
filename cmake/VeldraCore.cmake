# The processor and interface library: VeldraAudioProcessor, the editor, the
# widgets, the theme and the embedded fonts. The plug-in, the standalone
# program and the tests link it.

file(GLOB VELDRA_FONT_FILES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/resources/fonts/*.ttf)
juce_add_binary_data(veldra_fonts
    HEADER_NAME BinaryData.h
    NAMESPACE BinaryData
    SOURCES ${VELDRA_FONT_FILES})
veldra_set_library_properties(veldra_fonts)

file(GLOB VELDRA_CORE_SOURCES CONFIGURE_DEPENDS
    ${CMAKE_SOURCE_DIR}/source/processor/*.cpp
    ${CMAKE_SOURCE_DIR}/source/processor/*.h
    ${CMAKE_SOURCE_DIR}/source/ui/*.cpp
    ${CMAKE_SOURCE_DIR}/source/ui/*.h)

add_library(veldra_core STATIC ${VELDRA_CORE_SOURCES})
target_link_libraries(veldra_core
    PUBLIC veldra_engine veldra_fonts
    PRIVATE veldra_warnings)
veldra_set_library_properties(veldra_core)
