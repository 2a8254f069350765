#pragma once

#include <juce_core/juce_core.h>

#include <functional>

namespace fixtures
{
// Tries the condition every millisecond until it holds; false once timeoutMs
// have passed by the clock. Tries are slow on a busy machine, so they are not
// counted.
inline bool waitUntil (const std::function<bool()>& condition, int timeoutMs = 20000)
{
    const auto deadline = juce::Time::getMillisecondCounter() + static_cast<juce::uint32> (timeoutMs);

    while (! condition())
    {
        if (juce::Time::getMillisecondCounter() > deadline)
            return false;

        juce::Thread::sleep (1);
    }

    return true;
}
} // namespace fixtures
