#pragma once

#include <atomic>

// The levels the editor's two meters show. The audio callback and the running
// job raise them (a smaller value than the one held is dropped); the editor
// takes each one, leaving 0, so it always sees the largest value since its
// previous look. All levels are linear.
struct MeterLevels
{
    std::atomic<float> inPeak[2] { { 0.0f }, { 0.0f } };
    std::atomic<float> inMeanSquare[2] { { 0.0f }, { 0.0f } };
    std::atomic<float> outPeak[2] { { 0.0f }, { 0.0f } };
    std::atomic<float> outMeanSquare[2] { { 0.0f }, { 0.0f } };

    // Channel counts the meters show; written only by prepareToPlay.
    int inChannels = 2;
    int outChannels = 2;

    // Stores value only when it is larger than the level held. The audio
    // callback and the job raise the same levels at once, so the test and the
    // store are one step: a smaller value never lands over a larger one.
    static void raise (std::atomic<float>& level, float value) noexcept
    {
        auto held = level.load();

        while (value > held && ! level.compare_exchange_weak (held, value))
        {
        }
    }

    // The reader's side: returns the level and leaves 0 behind.
    static float take (std::atomic<float>& level) noexcept
    {
        return level.exchange (0.0f);
    }
};
