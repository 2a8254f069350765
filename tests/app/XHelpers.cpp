// Direct Xlib calls of the tests, kept apart from JUCE's headers, whose names
// clash with Xlib's.

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <initializer_list>

namespace apptest
{
    // A program made with JUCE's application class ignores X errors; a test
    // process that opens JUCE windows must do the same, or Xlib ends it on the
    // first harmless one (bare Xvfb lacks some window-manager atoms).
    void ignoreXErrors()
    {
        XSetErrorHandler ([] (Display*, XErrorEvent*) { return 0; });
    }

    // A window manager makes these atoms; JUCE looks them up once, when it
    // opens the display, and without them ignores close messages. On a bare
    // Xvfb this connection makes them and keeps them alive (the server forgets
    // its atoms when its last client leaves).
    bool provideWindowManagerAtoms()
    {
        static Display* keeper = XOpenDisplay (nullptr);

        if (keeper == nullptr)
            return false;

        for (const char* name : { "WM_PROTOCOLS", "WM_DELETE_WINDOW", "WM_TAKE_FOCUS", "_NET_WM_PING", "WM_STATE",
                                  "WM_CHANGE_STATE", "_NET_WM_WINDOW_TYPE", "_NET_WM_STATE", "_NET_FRAME_EXTENTS" })
            XInternAtom (keeper, name, False);

        XSync (keeper, False);
        return true;
    }

    // Sends the close message a window manager sends when its close button is
    // pressed.
    bool sendWindowManagerClose (unsigned long window)
    {
        auto* display = XOpenDisplay (nullptr);

        if (display == nullptr)
            return false;

        XEvent event {};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = XInternAtom (display, "WM_PROTOCOLS", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = static_cast<long> (XInternAtom (display, "WM_DELETE_WINDOW", False));
        event.xclient.data.l[1] = CurrentTime;

        const auto sent = XSendEvent (display, window, False, NoEventMask, &event) != 0;
        XFlush (display);
        XCloseDisplay (display);
        return sent;
    }

    // A proportion counts only with equal lower and upper bounds.
    bool readSizeHints (unsigned long window, int& aspectWidth, int& aspectHeight, int& minWidth, int& minHeight)
    {
        auto* display = XOpenDisplay (nullptr);

        if (display == nullptr)
            return false;

        XSizeHints* hints = XAllocSizeHints();
        long supplied = 0;
        const auto read = hints != nullptr && XGetWMNormalHints (display, window, hints, &supplied) != 0;
        aspectWidth = aspectHeight = minWidth = minHeight = 0;

        if (read && (hints->flags & PAspect) != 0 && hints->min_aspect.x == hints->max_aspect.x
            && hints->min_aspect.y == hints->max_aspect.y)
        {
            aspectWidth = hints->min_aspect.x;
            aspectHeight = hints->min_aspect.y;
        }

        if (read && (hints->flags & PMinSize) != 0)
        {
            minWidth = hints->min_width;
            minHeight = hints->min_height;
        }

        if (hints != nullptr)
            XFree (hints);

        XCloseDisplay (display);
        return read;
    }

    bool isMapped (unsigned long window)
    {
        auto* display = XOpenDisplay (nullptr);

        if (display == nullptr)
            return false;

        XWindowAttributes attributes {};
        const auto mapped = XGetWindowAttributes (display, window, &attributes) != 0 && attributes.map_state != IsUnmapped;
        XCloseDisplay (display);
        return mapped;
    }
}
