// JUCE's X11 window system and its Xlib entry points, which JUCE's own
// modules reach the same way.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1

#include "app/X11SizeHints.h"

#if JUCE_LINUX || JUCE_BSD
bool writeX11SizeHints (juce::ComponentPeer& peer, const X11SizeHints& wanted)
{
    auto* windowSystem = juce::XWindowSystem::getInstanceWithoutCreating();
    auto* display = windowSystem != nullptr ? windowSystem->getDisplay() : nullptr;

    if (display == nullptr)
        return false;

    juce::XWindowSystemUtilities::ScopedXLock xLock;
    auto* x11 = juce::X11Symbols::getInstance();
    auto* hints = x11->xAllocSizeHints();

    if (hints == nullptr)
        return false;

    hints->flags = PMinSize | PMaxSize;
    hints->min_width = wanted.minWidth;
    hints->min_height = wanted.minHeight;
    hints->max_width = wanted.maxWidth;
    hints->max_height = wanted.maxHeight;

    if (wanted.aspectWidth > 0 && wanted.aspectHeight > 0)
    {
        hints->flags |= PAspect;
        hints->min_aspect.x = hints->max_aspect.x = wanted.aspectWidth;
        hints->min_aspect.y = hints->max_aspect.y = wanted.aspectHeight;
    }

    x11->xSetWMNormalHints (display, (::Window) peer.getNativeHandle(), hints);
    x11->xFree (hints);

    // Sent at once rather than with JUCE's next requests: the window manager
    // reads the hints whenever they change, and JUCE may have sent its own
    // (which drop the proportion) just before.
    x11->xFlush (display);
    return true;
}
#else
bool writeX11SizeHints (juce::ComponentPeer&, const X11SizeHints&)
{
    return false;
}
#endif
