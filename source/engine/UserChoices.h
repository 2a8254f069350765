#pragma once

#include <juce_core/juce_core.h>

#include <array>

// The two choices a user makes, Target Output Level and Quality, each option
// with all it stands for: its name in the plug-in's parameter and on the main
// panel, its name on veldra-render's command line, and what it sets in the
// chain. Entry i of a table is choice i of its parameter ("target",
// "oversampling").

struct TargetChoice
{
    const char* label;              // the parameter's choice name, also in the status line
    const char* buttonLabel;        // the main panel's button
    const char* commandLineName;    // veldra-render --target
    float ceilingDb;                // true-peak ceiling of the output
};

struct QualityChoice
{
    const char* label;              // the parameter's choice name, the panel's button and the status line
    const char* commandLineName;    // veldra-render --quality, in any case
    int oversamplingFactor;         // of the soft clipper and the true-peak limiter
    float limiterMarginDb;          // how far under the ceiling the limiter's threshold lies
};

inline constexpr std::array<TargetChoice, 3> targetChoices { {
    { "0 dB",  "0db",  "0",  -0.3f },
    { "-3 dB", "-3db", "-3", -3.0f },
    { "-6 dB", "-6db", "-6", -6.0f },
} };

// An oversampled limiter is followed by a safety limiter at the base rate,
// which catches what the down-sampling adds: its threshold can sit closer to
// the ceiling.
inline constexpr std::array<QualityChoice, 3> qualityChoices { {
    { "Normal", "normal", 1, 0.07f },
    { "HQ",     "hq",     2, 0.03f },
    { "Ultra",  "ultra",  4, 0.03f },
} };

inline constexpr int defaultTargetIndex = 1;    // "-3 dB"
inline constexpr int defaultQualityIndex = 2;   // "Ultra"

// The option of a choice index, clamped to the table.
const TargetChoice& targetChoice (int index) noexcept;
const QualityChoice& qualityChoice (int index) noexcept;

// The Quality that stands for an oversampling factor: the first whose factor
// is at least the one given (a limiter rounds a factor up), the last for more.
const QualityChoice& qualityForFactor (int oversamplingFactor) noexcept;

// The limiter's threshold in dB for an output ceiling at an oversampling
// factor: the ceiling less the Quality's margin.
float limiterCeilingDb (float ceilingDb, int oversamplingFactor) noexcept;

// One of the names of every option of a table, in choice order, as in
// namesOf (qualityChoices, &QualityChoice::label).
template <typename Choice, size_t size>
juce::StringArray namesOf (const std::array<Choice, size>& choices, const char* Choice::* name)
{
    juce::StringArray names;

    for (const auto& choice : choices)
        names.add (choice.*name);

    return names;
}
