#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

// The size hints a window manager reads from a top-level X11 window: the
// smallest and largest size and the proportion width : height to keep while
// the user resizes the window. A window manager may ignore the proportion;
// maximising and tiling do.
struct X11SizeHints
{
    int minWidth = 0, minHeight = 0;
    int maxWidth = 0, maxHeight = 0;
    int aspectWidth = 0, aspectHeight = 0;
};

// Replaces the normal size hints of the peer's window, on JUCE's own
// connection to the display, so they go out after JUCE's own requests, and
// sends them to the display at once. False everywhere but X11.
bool writeX11SizeHints (juce::ComponentPeer& peer, const X11SizeHints& hints);
