#pragma once

// The soft clipper's oversampled path in its plain per-sample form, written
// the obvious way: ring buffers, one sample at a time, every sum taken tap by
// tap. The engine's class restructures the work for speed; the tests hold it
// to this, bit for bit.
//
// The filter taps, the overshoot bound and the static curve come from a
// prepared instance of the real class: their values are tested on their own.

#include "engine/SoftClipper.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

class ReferenceClipper
{
public:
    ReferenceClipper (int numChannels, int factor, float kneeDb)
    {
        curve.prepare (numChannels, factor);
        curve.setKneeDb (kneeDb);
        n = curve.factor;
        channels.resize ((size_t) numChannels);

        for (auto& c : channels)
        {
            c.history.assign (64, 0.0f);
            c.slots.assign ((size_t) (34 * n), 0.0f);
            c.delay.assign (33, 0.0f);
        }
    }

    void setKneeDb (float kneeDb) { curve.setKneeDb (kneeDb); }
    float maxReductionDb() const { return curve.maxReductionDb; }

    void process (std::vector<std::vector<float>>& signal, size_t start, size_t length)
    {
        for (size_t c = 0; c < channels.size() && c < signal.size(); ++c)
            for (size_t i = start; i < start + length; ++i)
                signal[c][i] = n == 1 ? curve.applyCurve (signal[c][i]) : next (channels[c], signal[c][i]);
    }

private:
    struct Channel
    {
        std::vector<float> history, slots, delay;
        int historyPosition = 0, slotIndex = 0, delayPosition = 0;
        int64_t sampleCounter = 0, lastHotSample = -1000000, lastCorrectionSample = -1000000;
    };

    SoftClipper curve;
    int n = 1;
    std::vector<Channel> channels;

    float next (Channel& c, float x)
    {
        const int64_t j = c.sampleCounter;
        c.history[(size_t) c.historyPosition] = x;
        c.history[(size_t) c.historyPosition + 32] = x;
        c.historyPosition = (c.historyPosition + 1) % 32;

        if (std::abs (x) > curve.kneeLinear / curve.overshootBound)
            c.lastHotSample = j;

        float* slot = &c.slots[(size_t) (c.slotIndex * n)];
        bool nonZero = false;

        if (j - c.lastHotSample < 32)
        {
            const float* window = &c.history[(size_t) c.historyPosition];
            slot[0] = curve.applyCurve (window[15]) - window[15];

            for (int s = 1; s < n; ++s)
            {
                float y = 0.0f;

                for (int m = 0; m < 32; ++m)
                    y += window[m] * curve.interpolators[(size_t) (s - 1)][(size_t) m];

                slot[s] = curve.applyCurve (y) - y;
            }
        }
        else
        {
            std::fill (slot, slot + n, 0.0f);
        }

        for (int s = 0; s < n; ++s)
            nonZero = nonZero || slot[s] != 0.0f;

        if (nonZero)
            c.lastCorrectionSample = j - 16;

        c.delay[(size_t) c.delayPosition] = x;
        float w = c.delay[(size_t) ((c.delayPosition + 1) % 33)];
        c.delayPosition = (c.delayPosition + 1) % 33;

        if (nonZero || j - 16 - c.lastCorrectionSample <= 33)
        {
            float sum = 0.0f;

            for (int age = 0; age < 34; ++age)
                for (int s = 0; s < n; ++s)
                    sum += curve.decimator[(size_t) (age * n + s)] * c.slots[(size_t) (((c.slotIndex - age + 34) % 34) * n + s)];

            w += sum;
        }

        c.slotIndex = (c.slotIndex + 1) % 34;
        c.sampleCounter = j + 1;
        return w;
    }
};
