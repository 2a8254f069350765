/*
 * Measures the undelayed input and fades a delayed copy of it, so a gain change starts ahead of
 * the sound that caused it. prepare must run first: it sizes the delay lines, and until then
 * process leaves the audio as it is. process smooths the channels' mean power and calls update on
 * every eighth sample; update asks targetGainDb for open or closed and sets the linear gain ramp
 * that process then follows.
 */
#include "LiveGate.h"

#include "engine/DspMath.h"

#include <algorithm>
#include <cmath>

namespace
{
    // Steps that cover the 18 dB range in the given time.
    float rangeStepDb (double milliseconds, double sampleRate)
    {
        // At 48 kHz, 2 ms is 96 samples, which gives 0.1875 dB each. The minimum of one sample
        // keeps a time of zero from dividing by zero.
        const auto samples = (float) std::max (1.0, 0.001 * milliseconds * sampleRate);
        return 18.0f / samples;
    }
}

int LiveGate::lookaheadForRate (double sampleRate) noexcept
{
    return (int) std::round (0.01 * sampleRate);
}

void LiveGate::prepare (double newSampleRate, int newNumChannels)
{
    sampleRate = newSampleRate;
    msCoefficient = onePoleCoefficient (0.005, sampleRate);
    holdSamples = (int) std::round (0.001 * holdMs * sampleRate);
    lookaheadSamples = lookaheadForRate (sampleRate);
    numChannels = std::max (0, newNumChannels);

    delayLines.resize ((size_t) numChannels);
    for (auto& line : delayLines)
        line.assign ((size_t) lookaheadSamples + 1, 0.0f);

    attackStepDb = rangeStepDb (attackMs, sampleRate);
    releaseStepDb = rangeStepDb (releaseMs, sampleRate);
    meanSquare = 1.0e-9f;
    gainDb = 0.0f;
    holdCounter = holdSamples;
    counter = 0;
    gain = 1.0f;
    isOpen = true;
    // openDb and closeDb are not reset here: with this flag set, the first update derives both
    // before targetGainDb reads them.
    adaptiveThreshold = true;
    writeIndex = 0;
    noiseDb = -80.0f;
    targetGain = 1.0f;
    gainStep = 0.0f;
    rangeDb = -18.0f;
}

void LiveGate::process (float* const* channels, int numChannelsGiven, int numSamples)
{
    const int m = std::clamp (numChannelsGiven, 0, std::min (numChannels, (int) delayLines.size()));
    const int ringLength = lookaheadSamples + 1;

    for (int i = 0; i < numSamples; ++i)
    {
        float sumOfSquares = 0.0f;

        for (int c = 0; c < m; ++c)
            sumOfSquares += channels[c][i] * channels[c][i];

        const float x2 = m > 0 ? sumOfSquares / (float) m : 0.0f;

        ++counter;
        meanSquare += (x2 - meanSquare) * msCoefficient;

        if (counter == 8)
        {
            counter = 0;
            update();
        }

        gain += gainStep;
        if ((gainStep > 0.0f && gain > targetGain) || (gainStep < 0.0f && gain < targetGain))
            gain = targetGain;

        const int readIndex = (writeIndex + 1) % ringLength;

        for (int c = 0; c < m; ++c)
        {
            auto* line = delayLines[(size_t) c].data();
            // The write comes first, so a ring of one slot gives no delay. With 481 slots, the
            // slot after the newest holds the sample from 480 ago.
            line[writeIndex] = channels[c][i];
            channels[c][i] = line[readIndex] * gain;
        }

        writeIndex = readIndex;
    }
}

void LiveGate::update()
{
    const auto level = powerToDb (meanSquare);

    if (adaptiveThreshold)
    {
        // The noise estimate drops quickly to quieter levels and rises by
        // only 1 dB per second, so speech never drags it up.
        if (noiseDb > level)
            noiseDb += 0.016f * (level - noiseDb);
        else
            noiseDb += (float) (8.0 / sampleRate);

        // Noise at -60 dB opens the gate at -51 and closes it at -56; at -80 the clamp holds the
        // pair at -66 and -71.
        openDb = std::clamp (noiseDb + 9.0f, -66.0f, -44.0f);
        closeDb = openDb - 5.0f;
    }

    const float target = targetGainDb (level);

    if (target > gainDb)
        gainDb = std::min (target, gainDb + 8.0f * attackStepDb);
    else if (target < gainDb)
        gainDb = std::max (target, gainDb - 8.0f * releaseStepDb);

    targetGain = gainDb > -0.001f ? 1.0f : std::pow (10.0f, 0.05f * gainDb);
    gainStep = (targetGain - gain) * 0.125f;
}

float LiveGate::targetGainDb (float level)
{
    if (level > openDb)
    {
        isOpen = true;
        holdCounter = holdSamples;
        return 0.0f;
    }

    if (! isOpen)
        return rangeDb;

    if (level > closeDb)
    {
        holdCounter = holdSamples;
        return 0.0f;
    }

    // One call stands for 8 samples, so a hold of 14400 runs out after 1800 calls in a row at or
    // below closeDb; a single louder one refills it.
    holdCounter -= 8;

    if (holdCounter > 0)
        return 0.0f;

    isOpen = false;
    return rangeDb;
}
