/*
 * Looks up entries of the choice tables, by an index that is clamped (-1 gives the first entry, 7
 * the last) or by oversampling factor.
 */
#include "UserChoices.h"

#include <algorithm>

namespace
{
    template <typename Choice, size_t size>
    const Choice& clampedEntry (const std::array<Choice, size>& table, int index) noexcept
    {
        return table[(size_t) std::clamp (index, 0, (int) size - 1)];
    }
}

const TargetChoice& targetChoice (int index) noexcept
{
    return clampedEntry (targetChoices, index);
}

const QualityChoice& qualityChoice (int index) noexcept
{
    return clampedEntry (qualityChoices, index);
}

const QualityChoice& qualityForFactor (int oversamplingFactor) noexcept
{
    // Relies on the table's factors rising: 3 skips 1 and 2 and gives Ultra.
    for (const auto& choice : qualityChoices)
        if (choice.oversamplingFactor >= oversamplingFactor)
            return choice;

    return qualityChoices.back();
}

float limiterCeilingDb (float ceilingDb, int oversamplingFactor) noexcept
{
    return ceilingDb - qualityForFactor (oversamplingFactor).limiterMarginDb;
}
