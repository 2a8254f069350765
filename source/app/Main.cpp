#include "app/VeldraApplication.h"

// JUCE's program entry point (main, or WinMain on Windows) runs the
// application: initialise, the message loop, shutdown.
START_JUCE_APPLICATION (VeldraApplication)
