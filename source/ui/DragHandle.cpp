#include "ui/DragHandle.h"

#include "engine/PathText.h"
#include "ui/Theme.h"

#include <cmath>

DragHandle::DragHandle() = default;
DragHandle::~DragHandle() = default;

void DragHandle::mouseEnter (const juce::MouseEvent&)
{
    hover = true;
    repaint();
}

void DragHandle::mouseExit (const juce::MouseEvent&)
{
    hover = false;
    repaint();
}

void DragHandle::mouseDrag (const juce::MouseEvent& e)
{
    // One external drag at a time, only after a deliberate movement, and
    // only for a file that is still there.
    if (dragging || e.getDistanceFromDragStart() <= dragThreshold || ! dragFile.existsAsFile())
        return;

    dragging = true;
    startExternalDrag (juce::StringArray (dragEntryFor (dragFile)));
}

juce::String DragHandle::dragEntryFor (const juce::File& file)
{
   #if JUCE_LINUX || JUCE_BSD
    // JUCE's X11 drag source writes an entry that already is a URI into the
    // text/uri-list as it is, and a path as "file://" and its raw bytes,
    // which the drop target decodes to another file or refuses.
    return fileUriOf (file);
   #else
    return file.getFullPathName();
   #endif
}

void DragHandle::mouseUp (const juce::MouseEvent&)
{
    dragging = false;
}

void DragHandle::onDragFinished()
{
    dragging = false;
}

bool DragHandle::startExternalDrag (const juce::StringArray& files)
{
    // The drag may outlive the handle: the editor can close mid-drag.
    juce::Component::SafePointer<DragHandle> handle (this);

    return juce::DragAndDropContainer::performExternalDragDropOfFiles (files, false, this, [handle]
    {
        if (handle != nullptr)
            handle->onDragFinished();
    });
}

void DragHandle::paint (juce::Graphics& g)
{
    const auto bounds = getLocalBounds().toFloat();
    const juce::Rectangle<float> body (bounds.getX() + 1.0f, bounds.getY() + 1.0f,
                                       juce::jmax (0.0f, bounds.getWidth() - 2.0f),
                                       juce::jmax (0.0f, bounds.getHeight() - 2.0f));
    const auto bx = body.getX(), by = body.getY(), bw = body.getWidth(), bh = body.getHeight();

    g.setGradientFill (juce::ColourGradient (juce::Colour (hover ? 0xff16231b : 0xff101612), 0.0f, by,
                                             juce::Colour (0xff050806), 0.0f, by + bh, false));
    g.fillRoundedRectangle (body, 6.0f);

    g.setColour (Theme::accent.withAlpha (hover ? 0.22f : 0.12f));
    g.fillRoundedRectangle (body, 6.0f);

    g.setColour (Theme::accent.withAlpha (hover ? 1.0f : 0.8f));
    g.drawRoundedRectangle (body, 6.0f, 1.5f);

    g.setColour (juce::Colours::white.withAlpha (0.18f));
    g.drawHorizontalLine ((int) by + 1, bx + 6.0f, bx + bw - 6.0f);

    // Grip: two columns of three dots.
    g.setColour (Theme::accent);

    for (int i = 0; i < 3; ++i)
        for (const auto x : { bx + 12.0f, bx + 18.0f })
            g.fillEllipse (x, by + bh / 2.0f - 8.0f + 6.0f * (float) i, 3.0f, 3.0f);

    const auto tx = bx + 32.0f;
    const auto tw = juce::jmax (0.0f, bw - 32.0f - 8.0f);

    g.setFont (Theme::font (15.0f, 2).withExtraKerningFactor (0.08f));
    g.drawText ("DRAG INTO YOUR DAW", juce::Rectangle<float> (tx, by, tw, 0.55f * bh), juce::Justification::bottomLeft, true);

    g.setColour (Theme::textDim);
    g.setFont (Theme::font (12.5f, 1));
    const juce::Rectangle<float> nameArea (tx, by + 0.55f * bh, tw, bh - 0.55f * bh);
    g.drawFittedText (printableName (dragFile),
                      juce::Rectangle<int> ((int) std::round (nameArea.getX()), (int) std::round (nameArea.getY()),
                                            (int) std::round (nameArea.getWidth()), (int) std::round (nameArea.getHeight())),
                      juce::Justification::topLeft, 1, 0.85f);
}
