#pragma once

// The true-peak limiter in its plain per-sample form, written the obvious
// way: ring buffers, one sample at a time, every sum taken tap by tap, and no
// shortcut at all (the full algorithm runs on every sample). The engine's
// class restructures the work for speed and passes quiet chunks as a pure
// delay; the tests hold it to this, bit for bit.
//
// The filter taps and the overshoot bound come from a prepared instance of
// the real class: their values are tested on their own.

#include "engine/TruePeakLimiter.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

class ReferenceLimiter
{
public:
    ReferenceLimiter (double sampleRate, int numChannels, int phases, int halfTaps, int lookahead, double releaseMs)
    {
        design.prepare (sampleRate, numChannels, phases, halfTaps, lookahead, releaseMs);
        h = design.halfTaps;
        ring = 2 * h + 2;
        length = design.interpolatorDelay + design.lookahead + 1;
        history.assign ((size_t) numChannels, std::vector<float> ((size_t) (2 * ring), 0.0f));
        delay.assign ((size_t) numChannels, std::vector<float> ((size_t) length, 0.0f));
        indices.assign ((size_t) (design.lookahead + 4), 0);
        gains.assign ((size_t) (design.lookahead + 4), 1.0f);
        box.assign ((size_t) design.lookahead, 1.0f);
        boxSum = design.lookahead;
    }

    float threshold = 0.7f;

    // Every sample through the full algorithm, frame by frame.
    void process (std::vector<std::vector<float>>& signal, size_t start, size_t count)
    {
        for (size_t i = start; i < start + count; ++i)
            nextFrame (signal, i);
    }

private:
    TruePeakLimiter design;
    int h = 16, ring = 34, length = 0;
    std::vector<std::vector<float>> history, delay;
    std::vector<int64_t> indices;
    std::vector<float> gains, box;
    int historyPosition = 0, head = 0, tail = 0, boxPosition = 0, delayPosition = 0;
    int64_t counter = 0;
    float gain = 1.0f;
    double boxSum = 0.0;

    void nextFrame (std::vector<std::vector<float>>& signal, size_t i)
    {
        const size_t channels = std::min (signal.size(), history.size());
        float d = 0.0f;

        for (size_t c = 0; c < channels; ++c)
        {
            const float x = signal[c][i];

            if (design.phases == 1)
            {
                d = std::max (d, std::abs (x));
                continue;
            }

            history[c][(size_t) historyPosition] = x;
            history[c][(size_t) (historyPosition + ring)] = x;
            const float* window = &history[c][(size_t) (historyPosition + ring - 2 * h + 1)];
            float loudest = 0.0f;

            for (int m = 0; m < 2 * h; ++m)
                loudest = std::max (loudest, std::abs (window[m]));

            d = std::max (d, std::abs (window[h - 1]));

            if (loudest * design.overshootBound > threshold)
            {
                for (const auto& taps : design.phaseFilters)
                {
                    float y = 0.0f;

                    for (int m = 0; m < 2 * h; ++m)
                        y += window[m] * taps[(size_t) m];

                    d = std::max (d, std::abs (y));
                }
            }
        }

        if (design.phases > 1)
            historyPosition = (historyPosition + 1) % ring;

        const float r = d > threshold ? threshold / d : 1.0f;
        const int size = (int) gains.size();

        while (tail != head && gains[(size_t) ((tail - 1 + size) % size)] >= r)
            tail = (tail - 1 + size) % size;

        gains[(size_t) tail] = r;
        indices[(size_t) tail] = counter;
        tail = (tail + 1) % size;

        while (indices[(size_t) head] < counter - design.lookahead)
            head = (head + 1) % size;

        const float m = gains[(size_t) head];
        ++counter;

        const float released = gain + (1.0f - gain) * design.releaseCoefficient;
        const bool stalled = released == gain;
        gain = std::min (released, m);

        if (stalled && m >= 1.0f)
            gain = 1.0f;

        boxSum += (double) gain - (double) box[(size_t) boxPosition];
        box[(size_t) boxPosition] = gain;
        boxPosition = (boxPosition + 1) % design.lookahead;
        const float applied = std::min ((float) (boxSum / design.lookahead), 1.0f);

        const int next = delayPosition == length - 1 ? 0 : delayPosition + 1;

        for (size_t c = 0; c < channels; ++c)
        {
            delay[c][(size_t) delayPosition] = signal[c][i];
            signal[c][i] = delay[c][(size_t) next] * applied;
        }

        delayPosition = next;
    }
};
