#include "app/VeldraWindow.h"

#include "app/X11SizeHints.h"
#include "ui/Theme.h"

#include <utility>

VeldraWindow::VeldraWindow()
    : juce::DocumentWindow ("VELDRA by QUENBY",
                            Theme::background,
                            juce::DocumentWindow::minimiseButton | juce::DocumentWindow::closeButton,
                            true)
{
    // The base has put the window on the desktop already, before this
    // class's overrides were in place.
    writeSizeHints();
    addMouseListener (&pointerCheck, true);
}

VeldraWindow::~VeldraWindow()
{
    removeMouseListener (&pointerCheck);
    clearContentComponent();
    editor.reset();
}

void VeldraWindow::closeButtonPressed()
{
    if (auto* app = juce::JUCEApplication::getInstance())
        app->systemRequestedQuit();
}

void VeldraWindow::parentHierarchyChanged()
{
    juce::DocumentWindow::parentHierarchyChanged();

    // JUCE calls this whenever it has made the window a new native window,
    // by whichever of its routes: the new one gets the hints before it is
    // shown (while the window is hidden) and again at its own first paint.
    peerPainted = false;
    writeSizeHints();
}

void VeldraWindow::moved()
{
    juce::DocumentWindow::moved();
    writeSizeHints();
}

void VeldraWindow::resized()
{
    juce::DocumentWindow::resized();
    writeSizeHints();
}

void VeldraWindow::visibilityChanged()
{
    juce::DocumentWindow::visibilityChanged();
    writeSizeHints();
}

void VeldraWindow::lookAndFeelChanged()
{
    juce::DocumentWindow::lookAndFeelChanged();
    writeSizeHints();
}

void VeldraWindow::paint (juce::Graphics& g)
{
    juce::DocumentWindow::paint (g);

    // Before a new native window's first paint JUCE places it once more,
    // which clears the size hints and tells nobody.
    if (! std::exchange (peerPainted, true))
        writeSizeHints();
}

void VeldraWindow::PointerCheck::mouseEnter (const juce::MouseEvent& event)
{
    // The window system's own idea of the pointer, which no event can have
    // got wrong.
    const auto pointer = juce::Desktop::getMousePosition().toFloat();

    const auto reported = event.eventComponent->localPointToGlobal (event.position);

    if (! event.source.isMouse() || reported.getDistanceFrom (pointer) < 1.5f)   // within its whole pixel
        return;

    // After this event has been handed out: a mouse event sent from inside
    // it would be overwritten by the rest of it.
    juce::MessageManager::callAsync ([safeWindow = juce::Component::SafePointer<VeldraWindow> (&window), pointer]
    {
        if (safeWindow != nullptr)
            safeWindow->placeMouseAt (pointer);
    });
}

void VeldraWindow::placeMouseAt (juce::Point<float> pointer)
{
    auto* peer = getPeer();

    if (peer == nullptr || juce::ModifierKeys::currentModifiers.isAnyMouseButtonDown()
        || ! getScreenBounds().toFloat().contains (pointer))
        return;

    peer->handleMouseEvent (juce::MouseInputSource::InputSourceType::mouse, peer->globalToLocal (pointer),
                            juce::ModifierKeys::currentModifiers, juce::MouseInputSource::defaultPressure,
                            juce::MouseInputSource::defaultOrientation, juce::Time::currentTimeMillis());
}

void VeldraWindow::writeSizeHints()
{
   #if JUCE_LINUX || JUCE_BSD
    auto* peer = getPeer();
    auto* limits = getConstrainer();

    if (peer == nullptr || limits == nullptr)
        return;

    // JUCE writes the X11 size hints from the peer's constrainer whenever the
    // window system reports the window's place, with the size limits but
    // without the proportion. Without a constrainer on the peer it leaves
    // them to the window. The limits count the window manager's frame, as
    // JUCE counts them.
    peer->setConstrainer (nullptr);

    const auto frameSize = peer->getFrameSizeIfPresent();
    const auto frame = frameSize ? *frameSize : juce::BorderSize<int>();
    const auto scale = peer->getPlatformScaleFactor();
    const auto physical = [scale] (int size, int border) { return juce::jmax (1, (int) (scale * size) - border); };

    X11SizeHints hints;
    hints.minWidth = physical (limits->getMinimumWidth(), frame.getLeftAndRight());
    hints.minHeight = physical (limits->getMinimumHeight(), frame.getTopAndBottom());
    hints.maxWidth = physical (limits->getMaximumWidth(), frame.getLeftAndRight());
    hints.maxHeight = physical (limits->getMaximumHeight(), frame.getTopAndBottom());
    hints.aspectWidth = VeldraMainPanel::logicalWidth;
    hints.aspectHeight = VeldraMainPanel::logicalHeight;
    writeX11SizeHints (*peer, hints);
   #endif
}
