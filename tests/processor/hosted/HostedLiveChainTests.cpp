// The built VELDRA.vst3's live chain as a host drives it: speech at 48 kHz
// in blocks of 512, with one sample that no recording holds.

#include "HostedPluginSupport.h"
#include "support/SpeechFixture.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <vector>

using hosted::HostedPlugin;

namespace
{
constexpr double rate = 48000.0;
constexpr int blockSize = 512;

using Stereo = std::array<std::vector<float>, 2>;

// Plays the two channels through the plug-in from a fresh prepareToPlay,
// block by block, as a host does.
Stereo play (juce::AudioPluginInstance& plugin, const Stereo& input)
{
    plugin.releaseResources();
    plugin.prepareToPlay (rate, blockSize);

    Stereo output;
    const int length = static_cast<int> (input[0].size());
    juce::AudioBuffer<float> buffer (2, blockSize);
    juce::MidiBuffer midi;

    for (int position = 0; position < length; position += blockSize)
    {
        const int n = std::min (blockSize, length - position);
        buffer.setSize (2, n, false, false, true);

        for (size_t c = 0; c < 2; ++c)
            buffer.copyFrom ((int) c, 0, input[c].data() + position, n);

        plugin.processBlock (buffer, midi);

        for (size_t c = 0; c < 2; ++c)
            output[c].insert (output[c].end(), buffer.getReadPointer ((int) c), buffer.getReadPointer ((int) c) + n);
    }

    plugin.releaseResources();
    return output;
}
} // namespace

TEST_F (HostedPlugin, OneBadInputSampleLeavesTheOutputFiniteAndItRecovers)
{
    // Eight seconds of speech on both channels; one bad sample at 2 s (an
    // upstream plug-in's fault, a damaged clip).
    const auto speech = makeSpeech (rate);
    ASSERT_FALSE (speech.empty()) << "espeak-ng and sox make the speech";

    const int length = static_cast<int> (8.0 * rate);
    const int badAt = static_cast<int> (2.0 * rate);
    Stereo clean;

    for (auto& channel : clean)
        for (int i = 0; i < length; ++i)
            channel.push_back (speech[static_cast<size_t> (i) % speech.size()]);

    struct Case
    {
        const char* name;
        float value;
        bool bothChannels;
    };

    const Case cases[] = {
        { "NaN", std::numeric_limits<float>::quiet_NaN(), true },
        { "+infinity", std::numeric_limits<float>::infinity(), true },
        { "1e30", 1.0e30f, true },
        { "+infinity on the left only", std::numeric_limits<float>::infinity(), false },
    };

    auto* quality = findParameter (*plugin, "Quality");
    ASSERT_NE (quality, nullptr);

    for (const auto& [qualityName, qualityValue] : { std::pair { "Normal", 0.0f }, std::pair { "Ultra", 1.0f } })
    {
        quality->setValueNotifyingHost (qualityValue);
        const auto reference = play (*plugin, clean);

        for (const auto& badCase : cases)
        {
            auto input = clean;
            input[0][static_cast<size_t> (badAt)] = badCase.value;

            if (badCase.bothChannels)
                input[1][static_cast<size_t> (badAt)] = badCase.value;

            const auto output = play (*plugin, input);
            const auto where = juce::String (qualityName) + ", " + badCase.name;

            // Not one sample that is not finite; and within half a second
            // the output is that of the clean input again (to -60 dB): the
            // bad sample counts as a single sample of silence.
            int notFinite = 0;
            size_t lastApart = 0;

            for (size_t c = 0; c < 2; ++c)
                for (size_t i = 0; i < output[c].size(); ++i)
                {
                    notFinite += std::isfinite (output[c][i]) ? 0 : 1;

                    if (! (std::abs (output[c][i] - reference[c][i]) < 1.0e-3f))
                        lastApart = std::max (lastApart, i);
                }

            EXPECT_EQ (notFinite, 0) << where << ": of " << 2 * length;
            EXPECT_LT (static_cast<int> (lastApart), badAt + static_cast<int> (0.5 * rate))
                << where << ": apart from the clean input until " << static_cast<double> (lastApart) / rate << " s";
        }
    }
}
