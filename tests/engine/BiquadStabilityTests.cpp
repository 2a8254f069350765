// Every fixed second-order section in the project must be stable at every
// sample rate the engine accepts: a pole on or outside the unit circle turns
// a recording into inf/NaN garbage.

#include "engine/HighPassFilter.h"
#include "engine/StereoFixer.h"
#include "engine/TubeBrightness.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace
{
struct Section
{
    std::string name;
    double a1, a2;
};

template <typename Biquad>
Section sectionOf (const std::string& name, const Biquad& s)
{
    return { name, s.a1, s.a2 };
}

std::vector<Section> allSections (double sampleRate)
{
    std::vector<Section> sections;

    HighPassFilter highPass;
    highPass.prepare (sampleRate, 2, 70.0f);
    sections.push_back (sectionOf ("HighPassFilter", highPass));

    StereoFixer fixer;
    fixer.prepare (sampleRate, 2);
    for (const auto& s : fixer.sideHighPass)
        sections.push_back (sectionOf ("StereoFixer side high-pass", s));
    // (the stereo analysis pass builds the same 150 Hz detection section)
    for (const auto& s : fixer.detectHighPass)
        sections.push_back (sectionOf ("StereoFixer detection high-pass", s));

    TubeBrightness tube;
    tube.prepare (sampleRate, 1);
    const auto& t = tube.channelStates[0];
    sections.push_back (sectionOf ("TubeBrightness band high-pass", t.bandHighPass));
    sections.push_back (sectionOf ("TubeBrightness band low-pass", t.bandLowPass));
    sections.push_back (sectionOf ("TubeBrightness harmonic high-pass A", t.harmonicHighPassA));
    sections.push_back (sectionOf ("TubeBrightness harmonic high-pass B", t.harmonicHighPassB));
    sections.push_back (sectionOf ("TubeBrightness shelf", t.shelf));

    return sections;
}

std::vector<double> sampleRates()
{
    std::vector<double> rates { 8000.0, 11025.0, 22050.0, 44100.0, 88200.0, 176400.0, 352800.0 };

    for (double rate = 8000.0; rate <= 384000.0; rate += 1000.0)
        rates.push_back (rate);

    return rates;
}
} // namespace

TEST (BiquadStability, EverySectionHasItsPolesInsideTheUnitCircle)
{
    for (double rate : sampleRates())
    {
        for (const auto& s : allSections (rate))
        {
            // The stability triangle of 1 + a1 z^-1 + a2 z^-2.
            ASSERT_TRUE (std::isfinite (s.a1) && std::isfinite (s.a2)) << s.name << " at " << rate;
            ASSERT_LT (std::abs (s.a2), 1.0) << s.name << " at " << rate;
            ASSERT_LT (std::abs (s.a1), 1.0 + s.a2) << s.name << " at " << rate;
        }
    }
}
