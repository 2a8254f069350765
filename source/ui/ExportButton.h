#pragma once

#include "ui/ClickableSurface.h"

// The wide green "EXPORT AUDIO" button of the result area in the desktop
// program; its subtitle names the last exported file or invites saving.
class ExportButton : public ClickableSurface
{
public:
    ExportButton();
    ~ExportButton() override;

    void paint (juce::Graphics&) override;

    juce::String subtitle;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ExportButton)
};
