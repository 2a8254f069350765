# The processor and interface library: VeldraAudioProcessor, the editor, the
# widgets, the theme and the embedded fonts. The plug-in, the standalone
# program and the tests link it.

file(GLOB VELDRA_FONT_FILES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/resources/fonts/*.ttf)
if(VELDRA_FONT_FILES)
    juce_add_binary_data(veldra_fonts
        HEADER_NAME BinaryData.h
        NAMESPACE BinaryData
        SOURCES ${VELDRA_FONT_FILES})
    veldra_set_library_properties(veldra_fonts)
endif()

file(GLOB VELDRA_CORE_SOURCES CONFIGURE_DEPENDS
    ${CMAKE_SOURCE_DIR}/source/processor/*.cpp
    ${CMAKE_SOURCE_DIR}/source/processor/*.h
    ${CMAKE_SOURCE_DIR}/source/ui/*.cpp
    ${CMAKE_SOURCE_DIR}/source/ui/*.h)

if(VELDRA_CORE_SOURCES)
    add_library(veldra_core STATIC ${VELDRA_CORE_SOURCES})
    target_link_libraries(veldra_core
        PUBLIC veldra_engine
        PRIVATE veldra_warnings)
    if(TARGET veldra_fonts)
        target_link_libraries(veldra_core PUBLIC veldra_fonts)
    endif()
    veldra_set_library_properties(veldra_core)
endif()
