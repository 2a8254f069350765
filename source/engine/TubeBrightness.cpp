/*
 * Adds even harmonics and a gentle treble lift to audio in place. prepare designs one set of
 * filter sections and copies it to each channel's state. The process calls then run the channels
 * two at a time: processPair hands a complete pair to processChannels, which works in vector
 * lanes, and a lone channel goes to processChannel. These two loops hold the same arithmetic
 * written twice, so a change to one has to be made in the other, or a channel's sound would depend
 * on whether it has a partner. Before prepare there are no channel states, and samples pass
 * unchanged.
 */
#include "TubeBrightness.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace
{
constexpr double twoPi = 6.283185307179586;
// Q = 1 / 1.4142 for the filters and a slope of 1 for the shelf.
constexpr double alphaDivisor = 1.4142;

struct Angle
{
    double cosine, alpha;
};

// The two terms the low-pass and shelf formulas share. At a quarter of the sample rate, for
// example, w is pi / 2, so the cosine is 0 and alpha is 1 / 1.4142 = 0.707.
Angle angleFor (double frequencyHz, double sampleRate) noexcept
{
    const double w = twoPi * frequencyHz / sampleRate;
    return { std::cos (w), std::sin (w) / alphaDivisor };
}

void setHighPass (Biquad& section, double frequencyHz, double sampleRate) noexcept
{
    section.setHighPass (twoPi * frequencyHz / sampleRate, alphaDivisor);
}

// Second-order low-pass with everything divided by a0, so that the leading feedback coefficient is
// 1. The b terms add up to 2 (1 - c) / a0, and so do 1 + a1 + a2, which makes the gain at DC
// exactly 1; at half the sample rate b0 - b1 + b2 is 0.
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
    // The square root of the shelf's linear gain, hence 40 and not 20: the response is 1 at DC and
    // a squared at half the sample rate. For 1.2 dB a is 1.0715 and a squared is 1.148.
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

// At 48 kHz the limit is 19200 Hz and the corner stays at 5000; at 8 kHz it drops to 3200. With
// the default corner the limit only matters below a rate of 12.5 kHz.
double TubeBrightness::shelfCornerHz() const noexcept
{
    return std::min ((double) shelfFrequencyHz, 0.4 * sampleRate);
}

void TubeBrightness::prepare (double newSampleRate, int newNumChannels)
{
    // Stored first because shelfCornerHz reads the member. The shelf settings and outputGainDb are
    // turned into coefficients here, so changing them later has no effect until the next prepare,
    // whereas amount is read on each process call.
    sampleRate = newSampleRate;
    numChannels = std::max (0, newNumChannels);

    ChannelState initial;
    setHighPass (initial.bandHighPass, 2000.0, sampleRate);
    // 10 kHz at a rate of 48 kHz, but 9702 Hz at 44.1 kHz, where 0.22 of the rate is the smaller
    // value.
    setLowPass (initial.bandLowPass, std::min (0.22 * sampleRate, 10000.0), sampleRate);
    setHighPass (initial.harmonicHighPassA, 3000.0, sampleRate);
    setHighPass (initial.harmonicHighPassB, 3000.0, sampleRate);
    setHighShelf (initial.shelf, shelfCornerHz(), (double) shelfGainDb, sampleRate);
    channelStates.assign ((size_t) numChannels, initial);

    // The envelope falls to 1 / e, about 37 %, in 80 ms: at 48 kHz that is 3840 samples and a
    // factor of 0.99974 for each.
    envelopeDecay = (float) std::exp (-1.0 / (0.08 * sampleRate));
    outputGain = std::pow (10.0f, 0.05f * outputGainDb);
}

void TubeBrightness::process (float* const* channels, int channelCount, int numSamples) noexcept
{
    // Three channels give the pair 0 and 1, then channel 2 with a null partner. Channels beyond
    // the prepared states are turned away further down, by processPair and process.
    for (int c = 0; c < channelCount; c += 2)
        processPair (c, channels[c], c + 1 < channelCount ? channels[c + 1] : nullptr, numSamples);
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

void TubeBrightness::processPair (int channel, float* first, float* second, int numSamples) noexcept
{
    // Also taken when the second channel has no state: after prepare for one channel, a stereo
    // call processes the first and leaves the second as it is. process makes its own range checks.
    if (second == nullptr || channel + 1 >= (int) channelStates.size())
    {
        process (channel, first, numSamples);
        return;
    }

    // Channel -1 gets past the test above, since -1 + 1 is a valid index, so it has to be stopped
    // before it is used as one.
    if (channel < 0 || numSamples <= 0)
        return;

    const juce::ScopedNoDenormals noDenormals;
    processChannels (channelStates[(size_t) channel], channelStates[(size_t) channel + 1], first, second, numSamples);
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
        // Rises to a new peak at once and decays otherwise, so it is never below the current
        // magnitude and the quotient below never exceeds the band's level. A band value of 0.4
        // under an envelope of 0.5 gives 0.16 / 0.5 = 0.32. The small offset in the divisor makes
        // silence give 0 instead of 0 / 0.
        envelope = magnitude > envelope ? magnitude : decay * envelope;

        // For a steady tone this follows the band's magnitude: its even
        // harmonics and a DC part, at about the band's own level.
        const float harmonics = band * band / (1.0e-7f + envelope);
        // Squaring a 5 kHz tone yields DC and 10 kHz; the two high-passes in series remove the DC
        // and keep the harmonic.
        const double highHarmonics = harmonicHighPassB.process (harmonicHighPassA.process ((double) harmonics));
        // The shelf filters the full input, not the band, so the dry signal passes through no
        // other section.
        samples[i] = (float) ((harmonicGain * highHarmonics + shelf.process (x)) * trim);
    }

    state.bandHighPass = bandHighPass;
    state.bandLowPass = bandLowPass;
    state.harmonicHighPassA = harmonicHighPassA;
    state.harmonicHighPassB = harmonicHighPassB;
    state.shelf = shelf;
    state.envelope = envelope;
}

namespace
{
// Two channels' values of one quantity, lane 0 the first channel's.
using Doubles2 = double __attribute__ ((vector_size (16)));
using Floats2 = float __attribute__ ((vector_size (8)));
using Ints2 = int32_t __attribute__ ((vector_size (8)));

// A Biquad per lane: the same operations in the same order as
// Biquad::process, on both lanes at once.
struct BiquadPair
{
    Doubles2 b0, b1, b2, a1, a2, z1, z2;

    BiquadPair (const Biquad& first, const Biquad& second) noexcept
        : b0 { first.b0, second.b0 }, b1 { first.b1, second.b1 }, b2 { first.b2, second.b2 },
          a1 { first.a1, second.a1 }, a2 { first.a2, second.a2 },
          z1 { first.z1, second.z1 }, z2 { first.z2, second.z2 }
    {
    }

    // z1 is updated before z2 because it needs the z2 left by the previous sample.
    Doubles2 process (Doubles2 x) noexcept
    {
        const Doubles2 y = b0 * x + z1;
        z1 = b1 * x - a1 * y + z2;
        z2 = b2 * x - a2 * y;
        return y;
    }

    // Only the delay values go back, as process never changes the coefficients.
    void storeState (Biquad& first, Biquad& second) const noexcept
    {
        first.z1 = z1[0];
        first.z2 = z2[0];
        second.z1 = z1[1];
        second.z2 = z2[1];
    }
};

Floats2 magnitudeOf (Floats2 x) noexcept
{
    return simd::bitsAs<Floats2> (simd::bitsAs<Ints2> (x) & 0x7fffffff);
}
} // namespace

// processChannel on two channels at once, lane by lane the same arithmetic.
void TubeBrightness::processChannels (ChannelState& firstState, ChannelState& secondState,
                                      float* first, float* second, int numSamples) const noexcept
{
    BiquadPair bandHighPass (firstState.bandHighPass, secondState.bandHighPass);
    BiquadPair bandLowPass (firstState.bandLowPass, secondState.bandLowPass);
    BiquadPair harmonicHighPassA (firstState.harmonicHighPassA, secondState.harmonicHighPassA);
    BiquadPair harmonicHighPassB (firstState.harmonicHighPassB, secondState.harmonicHighPassB);
    BiquadPair shelf (firstState.shelf, secondState.shelf);
    Floats2 envelope { firstState.envelope, secondState.envelope };
    const Floats2 decay { envelopeDecay, envelopeDecay };
    const Floats2 offset { 1.0e-7f, 1.0e-7f };
    const Doubles2 harmonicGain { (double) amount, (double) amount };
    const Doubles2 trim { (double) outputGain, (double) outputGain };

    for (int i = 0; i < numSamples; ++i)
    {
        const Doubles2 x { (double) first[i], (double) second[i] };
        const Floats2 band = __builtin_convertvector (bandLowPass.process (bandHighPass.process (x)), Floats2);
        const Floats2 magnitude = magnitudeOf (band);
        // The condition selects lane by lane, so each channel keeps its own envelope.
        envelope = magnitude > envelope ? magnitude : decay * envelope;

        const Floats2 harmonics = band * band / (offset + envelope);
        const Doubles2 highHarmonics = harmonicHighPassB.process (harmonicHighPassA.process (__builtin_convertvector (harmonics, Doubles2)));
        const Floats2 out = __builtin_convertvector ((harmonicGain * highHarmonics + shelf.process (x)) * trim, Floats2);
        first[i] = out[0];
        second[i] = out[1];
    }

    // Without this the next block would start from the old filter memory and click at the
    // boundary.
    bandHighPass.storeState (firstState.bandHighPass, secondState.bandHighPass);
    bandLowPass.storeState (firstState.bandLowPass, secondState.bandLowPass);
    harmonicHighPassA.storeState (firstState.harmonicHighPassA, secondState.harmonicHighPassA);
    harmonicHighPassB.storeState (firstState.harmonicHighPassB, secondState.harmonicHighPassB);
    shelf.storeState (firstState.shelf, secondState.shelf);
    firstState.envelope = envelope[0];
    secondState.envelope = envelope[1];
}
