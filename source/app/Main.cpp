#include "app/VeldraApplication.h"

// JUCE's program entry point (main, or WinMain on Windows) runs the
// application: initialise, the message loop, shutdown.
#if JUCE_WINDOWS
START_JUCE_APPLICATION (VeldraApplication)
#else
juce::JUCEApplicationBase* juce_CreateApplication();
juce::JUCEApplicationBase* juce_CreateApplication() { return new VeldraApplication(); }

// JUCE is handed the arguments' texts, never bytes it would misread.
int main (int argc, char* argv[])
{
    const auto texts = VeldraApplication::argumentTexts (argc, argv);
    std::vector<const char*> arguments;

    for (const auto& text : texts)
        arguments.push_back (text.c_str());

    arguments.push_back (nullptr);

    juce::JUCEApplicationBase::createInstance = &juce_CreateApplication;
    return juce::JUCEApplicationBase::main (static_cast<int> (texts.size()), arguments.data());
}
#endif
