/*
 * Tracks the signal's mean square on every sample but decides the gain only once per control
 * interval. A control step maps the level through the knee curve, moves both envelopes towards the
 * result and sets a target and a step, which the sample loop then follows. The running state stays
 * in the members between calls, and prepare must come first because the coefficients are zero
 * until then.
 */
#include "Compressor.h"

#include "DspMath.h"

#include <algorithm>
#include <cmath>

namespace
{
    constexpr int controlInterval = 8;

    // The same one-pole filter run over one whole control step.
    float stepCoefficient (float perSample)
    {
        // What remains of the old value shrinks by the same factor each sample, so eight samples
        // raise it to the eighth power. At 48 kHz the 6 ms attack gives about 0.0035 per sample
        // and 0.0274 per step.
        const float keep = 1.0f - perSample;
        return 1.0f - std::pow (keep, (float) controlInterval);
    }

    void followEnvelope (float& envelope, float target, float attack, float release) noexcept
    {
        // Reductions are positive dB, so a rising target means more compression and takes the
        // attack rate.
        envelope += (envelope < target ? attack : release) * (target - envelope);
    }
}

void Compressor::prepare (double sampleRate) noexcept
{
    msCoefficient = onePoleCoefficient (0.010, sampleRate);
    fastAttackCoefficient = onePoleCoefficient (0.006, sampleRate);
    fastReleaseCoefficient = onePoleCoefficient (0.090, sampleRate);
    slowAttackCoefficient = onePoleCoefficient (0.180, sampleRate);
    slowReleaseCoefficient = onePoleCoefficient (0.650, sampleRate);

    fastAttackStepCoefficient = stepCoefficient (fastAttackCoefficient);
    fastReleaseStepCoefficient = stepCoefficient (fastReleaseCoefficient);
    slowAttackStepCoefficient = stepCoefficient (slowAttackCoefficient);
    slowReleaseStepCoefficient = stepCoefficient (slowReleaseCoefficient);

    meanSquare = 1.0e-9f;
    fastReductionDb = 0.0f;
    slowReductionDb = 0.0f;
    gain = 1.0f;
    targetGain = 1.0f;
    gainStep = 0.0f;
    counter = 0;
}

float Compressor::computeReductionDb (float levelDb) const noexcept
{
    const float over = levelDb - thresholdDb;
    const float half = 0.5f * kneeDb;
    const float slope = 1.0f - 1.0f / ratio;

    if (over <= -half)
        return 0.0f;

    if (over >= half)
        return slope * over;

    // The parabola meets both straight parts: with ratio 3 and an 8 dB knee it gives 0.67 dB at
    // the threshold and 2.67 dB at 4 dB above it, the same as slope * over there. A zero knee
    // never gets here, so nothing divides by zero.
    const float intoKnee = over + half;
    return slope * (intoKnee * intoKnee) / (2.0f * kneeDb);
}

void Compressor::controlStep() noexcept
{
    const float levelDb = powerToDb (meanSquare);
    const float reductionDb = computeReductionDb (levelDb);

    followEnvelope (fastReductionDb, reductionDb, fastAttackStepCoefficient, fastReleaseStepCoefficient);
    followEnvelope (slowReductionDb, reductionDb, slowAttackStepCoefficient, slowReleaseStepCoefficient);

    targetGain = makeUpGain * std::pow (10.0f, -0.05f * std::max (fastReductionDb, slowReductionDb));
    // 0.125 is one over controlInterval; the two must change together or the ramp misses its
    // target.
    gainStep = (targetGain - gain) * 0.125f;
}

void Compressor::process (float* const* channels, int numChannels, int numSamples) noexcept
{
    if (numChannels <= 0)
        return;

    const float channelScale = 1.0f / (float) numChannels;

    // The running state in locals: the samples written below could alias
    // the members as far as the compiler knows, which would keep every one
    // of them going through memory. The control step reads and sets the
    // members, so they are synchronised around it.
    const float coefficient = msCoefficient;
    float ms = meanSquare;
    float currentGain = gain;
    float target = targetGain;
    float step = gainStep;
    int count = counter;

    for (int i = 0; i < numSamples; ++i)
    {
        float detector = 0.0f;

        for (int ch = 0; ch < numChannels; ++ch)
            detector += channels[ch][i] * channels[ch][i];

        detector *= channelScale;

        ++count;
        ms += (detector - ms) * coefficient;

        if (count >= controlInterval)
        {
            count = 0;
            meanSquare = ms;
            gain = currentGain;
            controlStep();
            target = targetGain;
            step = gainStep;
        }

        currentGain += step;

        // Rounding may carry the ramp slightly past the target; the sign of the step tells which
        // side is past.
        if ((step > 0.0f && currentGain > target) || (step < 0.0f && currentGain < target))
            currentGain = target;

        for (int ch = 0; ch < numChannels; ++ch)
            channels[ch][i] *= currentGain;
    }

    // The target and step need no storing, as controlStep has already set them. The counter keeps
    // a partial interval: after a block of 5 samples, the next decision falls on the third sample
    // of the following block.
    meanSquare = ms;
    gain = currentGain;
    counter = count;
}
