#include "app/VeldraWindow.h"

#include "ui/Theme.h"

VeldraWindow::VeldraWindow()
    : juce::DocumentWindow ("VELDRA by QUENBY",
                            Theme::background,
                            juce::DocumentWindow::minimiseButton | juce::DocumentWindow::closeButton,
                            true)
{
}

VeldraWindow::~VeldraWindow()
{
    clearContentComponent();
    editor.reset();
}

void VeldraWindow::closeButtonPressed()
{
    if (auto* app = juce::JUCEApplication::getInstance())
        app->systemRequestedQuit();
}
