#include "TubeBrightness.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <algorithm>
#include <cmath>

namespace
{
constexpr double twoPi = 6.283185307179586;
// Q = 1 / 1.4142 for the filters and a slope of 1 for the shelf.
constexpr double alphaDivisor = 1.4142;

struct Angle
{
    double cosine, alpha;
};

Angle angleFor (double frequencyHz, double sampleRate) noexcept
{
    const double w = twoPi * frequencyHz / sampleRate;
    return { std::cos (w), std::sin (w) / alphaDivisor };
}

void setHighPass (Biquad& section, double frequencyHz, double sampleRate) noexcept
{
    section.setHighPass (twoPi * frequencyHz / sampleRate, alphaDivisor);
}

void setLowPass (Biquad& section, double frequencyHz, double sampleRate) noexcept
{
    const auto [c, alpha] = angleFor (frequencyHz, sampleRate);
    const double a0 = 1.0 + alpha;
    section = {};
    section.b0 = 0.5 * (1.0 - c) / a0;
    section.b1 = (1.0 - c) / a0;
    section.b2 = section.b0;
    section.a1 = -2.0 * c / a0;
    section.a2 = (1.0 - alpha) / a0;
}

void setHighShelf (Biquad& section, double frequencyHz, double gainDb, double sampleRate) noexcept
{
    const auto [c, alpha] = angleFor (frequencyHz, sampleRate);
    const double a = std::pow (10.0, gainDb / 40.0);
    const double k = 2.0 * std::sqrt (a) * alpha;
    const double a0 = (a + 1.0) - (a - 1.0) * c + k;
    section = {};
    section.b0 = a * ((a + 1.0) + (a - 1.0) * c + k) / a0;
    section.b1 = -2.0 * a * ((a - 1.0) + (a + 1.0) * c) / a0;
    section.b2 = a * ((a + 1.0) + (a - 1.0) * c - k) / a0;
    section.a1 = 2.0 * ((a - 1.0) - (a + 1.0) * c) / a0;
    section.a2 = ((a + 1.0) - (a - 1.0) * c - k) / a0;
}
} // namespace

double TubeBrightness::shelfCornerHz() const noexcept
{
    return std::min ((double) shelfFrequencyHz, 0.4 * sampleRate);
}

void TubeBrightness::prepare (double newSampleRate, int newNumChannels)
{
    sampleRate = newSampleRate;
    numChannels = std::max (0, newNumChannels);

    ChannelState initial;
    setHighPass (initial.bandHighPass, 2000.0, sampleRate);
    setLowPass (initial.bandLowPass, std::min (0.22 * sampleRate, 10000.0), sampleRate);
    setHighPass (initial.harmonicHighPassA, 3000.0, sampleRate);
    setHighPass (initial.harmonicHighPassB, 3000.0, sampleRate);
    setHighShelf (initial.shelf, shelfCornerHz(), (double) shelfGainDb, sampleRate);
    channelStates.assign ((size_t) numChannels, initial);

    envelopeDecay = (float) std::exp (-1.0 / (0.08 * sampleRate));
    outputGain = std::pow (10.0f, 0.05f * outputGainDb);
}

void TubeBrightness::process (float* const* channels, int channelCount, int numSamples) noexcept
{
    for (int c = 0; c < channelCount; ++c)
        process (c, channels[c], numSamples);
}

void TubeBrightness::process (int channel, float* samples, int numSamples) noexcept
{
    if (channel < 0 || channel >= (int) channelStates.size() || numSamples <= 0)
        return;

    // The recursive sections and the envelope decay towards zero in
    // digital silence; flushing denormals keeps that from slowing down to
    // a crawl. Nothing audible lives at those levels.
    const juce::ScopedNoDenormals noDenormals;
    processChannel (channelStates[(size_t) channel], samples, numSamples);
}

void TubeBrightness::processChannel (ChannelState& state, float* samples, int numSamples) const noexcept
{
    // Work on local copies so the state stays in registers.
    auto bandHighPass = state.bandHighPass;
    auto bandLowPass = state.bandLowPass;
    auto harmonicHighPassA = state.harmonicHighPassA;
    auto harmonicHighPassB = state.harmonicHighPassB;
    auto shelf = state.shelf;
    float envelope = state.envelope;
    const float decay = envelopeDecay;
    const double harmonicGain = (double) amount;
    const double trim = (double) outputGain;

    for (int i = 0; i < numSamples; ++i)
    {
        const double x = (double) samples[i];
        const float band = (float) bandLowPass.process (bandHighPass.process (x));
        const float magnitude = std::abs (band);
        envelope = magnitude > envelope ? magnitude : decay * envelope;

        // For a steady tone this follows the band's magnitude: its even
        // harmonics and a DC part, at about the band's own level.
        const float harmonics = band * band / (1.0e-7f + envelope);
        const double highHarmonics = harmonicHighPassB.process (harmonicHighPassA.process ((double) harmonics));
        samples[i] = (float) ((harmonicGain * highHarmonics + shelf.process (x)) * trim);
    }

    state.bandHighPass = bandHighPass;
    state.bandLowPass = bandLowPass;
    state.harmonicHighPassA = harmonicHighPassA;
    state.harmonicHighPassB = harmonicHighPassB;
    state.shelf = shelf;
    state.envelope = envelope;
}
