/*
 * Turns mouse callbacks into the hover and pressed flags; mouseUp clears pressed before it calls
 * onClick, so the callback already sees the released state.
 */
#include "ui/ClickableSurface.h"

void ClickableSurface::mouseEnter (const juce::MouseEvent&)
{
    hover = true;
    repaint();
}

void ClickableSurface::mouseExit (const juce::MouseEvent&)
{
    hover = false;
    repaint();
}

void ClickableSurface::mouseDown (const juce::MouseEvent&)
{
    pressed = true;
    repaint();
}

void ClickableSurface::mouseUp (const juce::MouseEvent& e)
{
    pressed = false;
    repaint();

    if (getLocalBounds().contains (e.getPosition()) && onClick != nullptr)
        onClick();
}
