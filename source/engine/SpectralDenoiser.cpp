#include "SpectralDenoiser.h"

#include <algorithm>
#include <cmath>

//==============================================================================
bool NoiseProfileTimeline::fits (int readerBins) const noexcept
{
    return numSegments > 0 && numBins > 0 && numBins == readerBins
        && power.size() >= (size_t) numSegments * (size_t) numBins;
}

void NoiseProfileTimeline::readAt (double timeInSamples, float* out) const noexcept
{
    const double position = timeInSamples / (double) std::max<int64_t> (1, segmentLength) - 0.5;
    const double segment = std::floor (position);
    const float fraction = (float) juce::jlimit (0.0, 1.0, position - segment);

    int lower = 0, upper = 0;

    if (segment >= 0.0)
    {
        const double last = (double) (numSegments - 1);
        lower = (int) std::min (segment, last);
        upper = (int) std::min (segment + 1.0, last);
    }

    const float* low = power.data() + (size_t) lower * (size_t) numBins;
    const float* high = power.data() + (size_t) upper * (size_t) numBins;

    for (int k = 0; k < numBins; ++k)
        out[k] = low[k] + (high[k] - low[k]) * fraction;
}

//==============================================================================
namespace
{
    constexpr float powerFloor = 1e-12f;
    constexpr float maxPosteriorSnr = 1.0e4f;
    constexpr float minPriorSnr = 0.0032f;
    constexpr float priorSnrMemory = 0.98f;      // decision-directed weight
    constexpr int lsaTableSize = 512;
    constexpr double lsaTableLogStart = -9.210340371976184;   // ln 1e-4
    constexpr double lsaTableLogSpan = 12.206072645530174;    // ln 2e5

    // Mean square below which an adaptive frame counts as near-silent:
    // -100 dBFS, far under any recorded noise floor but well above the
    // residue of filters decaying after digital silence.
    constexpr double nearSilentMeanSquare = 1.0e-10;

    // E1(v), the exponential integral, for v > 0.
    double exponentialIntegral (double v)
    {
        if (v < 1.0)
        {
            double term = 1.0, sum = 0.0;

            for (int k = 1; k <= 39; ++k)
            {
                term *= -v / (double) k;
                sum += term / (double) k;
            }

            return -0.5772156649015329 - std::log (v) - sum;
        }

        // Continued fraction, modified Lentz method.
        double b = v + 1.0, c = 1.0e300, d = 1.0 / b, h = d;

        for (int i = 1; i <= 199; ++i)
        {
            const double a = -(double) i * (double) i;
            b += 2.0;
            d = 1.0 / (a * d + b);
            c = b + a / c;
            const double delta = c * d;
            h *= delta;

            if (std::abs (delta - 1.0) < 1.0e-12)
                break;
        }

        return h * std::exp (-v);
    }

    // Centred moving mean over in[b - halfWidth .. b + halfWidth], cut at the
    // edges and divided by the number of bins actually summed. Running sum.
    void boxMean (const float* in, float* out, int size, int halfWidth) noexcept
    {
        double sum = 0.0;
        const int firstEnd = std::min (halfWidth, size - 1);

        for (int i = 0; i <= firstEnd; ++i)
            sum += (double) in[i];

        for (int b = 0; b < size; ++b)
        {
            const int start = std::max (0, b - halfWidth);
            const int end = std::min (size - 1, b + halfWidth);
            out[b] = (float) (sum / (double) (end - start + 1));

            if (b + halfWidth + 1 < size)
                sum += (double) in[b + halfWidth + 1];

            if (b - halfWidth >= 0)
                sum -= (double) in[b - halfWidth];
        }
    }

    // Speech-presence ramp on a prior SNR: 0 at -10 dB, 1 at -5 dB, linear
    // in decibels between.
    float presenceRamp (float x) noexcept
    {
        if (x <= 0.1f)
            return 0.0f;

        if (x >= 0.3162f)
            return 1.0f;

        return std::log (x / 0.1f) / 1.1512047f;
    }

    int roundedBin (double frequency, int fftSize, double sampleRate)
    {
        return (int) std::round (frequency * (double) fftSize / sampleRate);
    }
}

//==============================================================================
SpectralDenoiser::~SpectralDenoiser() = default;

int SpectralDenoiser::frameSizeForSampleRate (double sampleRate) noexcept
{
    if (sampleRate <= 50000.0)
        return 1024;

    return sampleRate <= 100000.0 ? 2048 : 4096;
}

void SpectralDenoiser::prepare (double sampleRate, int channelsToPrepare)
{
    fftSize = frameSizeForSampleRate (sampleRate);
    fftOrder = fftSize == 1024 ? 10 : (fftSize == 2048 ? 11 : 12);
    hopSize = fftSize / 4;
    numBins = fftSize / 2 + 1;
    numChannels = std::max (0, channelsToPrepare);

    fft.reset();
    fft = std::make_unique<juce::dsp::FFT> (fftOrder);

    window.resize ((size_t) fftSize);

    for (int i = 0; i < fftSize; ++i)
        window[(size_t) i] = (float) std::sqrt (0.5 - 0.5 * std::cos (2.0 * juce::MathConstants<double>::pi
                                                                    * (double) i / (double) fftSize));

    overlapAddScale = 2.0f * (float) hopSize / (float) fftSize;

    lowBin = juce::jlimit (1, numBins - 1, roundedBin (300.0, fftSize, sampleRate));
    highBin = juce::jlimit (lowBin + 1, numBins, roundedBin (4000.0, fftSize, sampleRate));
    bassBins = juce::jlimit (1, numBins - 1, roundedBin (60.0, fftSize, sampleRate));

    noiseRiseFactor = (float) std::pow (10.0, 0.1 * (double) hopSize / sampleRate);

    lsaTable.resize ((size_t) lsaTableSize);

    for (int i = 0; i < lsaTableSize; ++i)
    {
        const double v = std::exp (lsaTableLogStart + (double) i * lsaTableLogSpan / (double) (lsaTableSize - 1));
        lsaTable[(size_t) i] = (float) std::exp (0.5 * exponentialIntegral (v));
    }

    const auto perChannel = [this] (std::vector<std::vector<float>>& buffers, size_t size)
    {
        buffers.resize ((size_t) numChannels);

        for (auto& buffer : buffers)
            buffer.assign (size, 0.0f);
    };

    perChannel (inputFifo, (size_t) fftSize);
    perChannel (outputAccumulator, (size_t) fftSize);
    perChannel (fftBuffers, 2 * (size_t) fftSize);
    transformScratch.assign ((size_t) numChannels, std::vector<std::complex<float>> ((size_t) fftSize));

    gainHistory.assign ((size_t) fftSize, 1.0f);
    voiceMap.assign ((size_t) fftSize, -1.0f);

    const auto bins = (size_t) numBins;
    noiseEstimate.assign (bins, powerFloor);

    if (globalNoiseProfile.size() != bins)
        globalNoiseProfile.assign (bins, powerFloor);

    for (auto* v : { &framePower, &priorSnr, &lsaArgument, &lsaGains, &localSnr, &globalSnr,
                     &smoothedPriorSnr, &smoothedPower })
        v->assign (bins, 0.0f);

    rawGains.assign (bins, 1.0f);
    appliedGains.assign (bins, 1.0f);
    prevPosteriorSnr.assign (bins, 1.0f);

    adaptiveFrameCount = 0;
    fifoPosition = 0;
    samplePosition = 0;
}

//==============================================================================
void SpectralDenoiser::process (float* const* channels, int channelsToProcess, int numSamples,
                                const float* gainBefore, const float* voiceValues) noexcept
{
    stream (Mode::full, channels, channelsToProcess, numSamples, gainBefore, voiceValues, nullptr, nullptr);
}

int SpectralDenoiser::computeFrameGains (const float* const* channels, int channelsToProcess, int numSamples,
                                         const float* gainBefore, const float* voiceValues, float* gainRows) noexcept
{
    return stream (Mode::gainsOnly, const_cast<float* const*> (channels), channelsToProcess, numSamples,
                   gainBefore, voiceValues, gainRows, nullptr);
}

void SpectralDenoiser::applyFrameGains (float* const* channels, int channelsToProcess, int numSamples,
                                        const float* gainRows) noexcept
{
    stream (Mode::applyOnly, channels, channelsToProcess, numSamples, nullptr, nullptr, nullptr, gainRows);
}

int SpectralDenoiser::measureFramePowers (const float* const* channels, int channelsToProcess, int numSamples,
                                          float* powerRows) noexcept
{
    return stream (Mode::powerOnly, const_cast<float* const*> (channels), channelsToProcess, numSamples,
                   nullptr, nullptr, powerRows, nullptr);
}

int SpectralDenoiser::computeFrameGainsFromPowers (const float* const* channels, int channelsToProcess, int numSamples,
                                                   const float* gainBefore, const float* voiceValues,
                                                   const float* powerRows, float* gainRows) noexcept
{
    powerRowsIn = powerRows;
    const int frames = stream (Mode::gainsFromPower, const_cast<float* const*> (channels), channelsToProcess, numSamples,
                               gainBefore, voiceValues, gainRows, nullptr);
    powerRowsIn = nullptr;
    return frames;
}

int SpectralDenoiser::stream (Mode mode, float* const* channels, int channelsToProcess, int numSamples,
                              const float* gainBefore, const float* voiceValues,
                              float* rowsOut, const float* rowsIn) noexcept
{
    const int chans = std::min (channelsToProcess, numChannels);

    if (chans <= 0 || numSamples <= 0 || fft == nullptr)
        return 0;

    if (samplePosition == 0)
        startAsInAPause (gainBefore != nullptr ? gainBefore[0] : 1.0f, voiceValues != nullptr ? voiceValues[0] : -1.0f);

    int done = 0, frames = 0;

    while (done < numSamples)
    {
        // Up to the end of the current hop: the input goes into the FIFO's
        // last hop, the output comes from the front of the accumulator.
        const int p = fifoPosition;
        const int count = std::min (numSamples - done, hopSize - p);
        const int w = fftSize - hopSize + p;

        for (int ch = 0; ch < chans && mode != Mode::gainsFromPower; ++ch)
        {
            float* io = channels[ch] + done;
            std::copy (io, io + count, inputFifo[(size_t) ch].data() + w);

            if (mode == Mode::full || mode == Mode::applyOnly)
            {
                const float* out = outputAccumulator[(size_t) ch].data() + p;
                std::copy (out, out + count, io);
            }
        }

        if (gainBefore != nullptr)
            std::copy (gainBefore + done, gainBefore + done + count, gainHistory.data() + w);
        else
            std::fill (gainHistory.data() + w, gainHistory.data() + w + count, 1.0f);

        if (voiceValues != nullptr)
            std::copy (voiceValues + done, voiceValues + done + count, voiceMap.data() + w);
        else
            std::fill (voiceMap.data() + w, voiceMap.data() + w + count, -1.0f);

        samplePosition += count;
        fifoPosition += count;
        done += count;

        if (fifoPosition == hopSize)
        {
            const auto row = (size_t) frames * (size_t) numBins;
            if (powerRowsIn != nullptr)
                std::copy (powerRowsIn + row, powerRowsIn + row + numBins, framePower.begin());
            processFrame (chans, mode, rowsOut != nullptr ? rowsOut + row : nullptr,
                          rowsIn != nullptr ? rowsIn + row : nullptr);
            ++frames;
        }
    }

    return frames;
}

void SpectralDenoiser::startAsInAPause (float firstGain, float firstVoiceValue) noexcept
{
    // The first frames reach back before the first sample. Their levelling
    // gain and voice value are the first sample's, as every per-frame curve
    // is held flat before its first frame: a gain of 1 there would read the
    // learned noise far below what the levelled signal carries.
    std::fill (gainHistory.begin(), gainHistory.end(), firstGain);
    std::fill (voiceMap.begin(), voiceMap.end(), firstVoiceValue);

    // With learned noise the gains start where a pause leaves them, at the
    // floor. Starting them open would let the opening's noise through almost
    // unreduced while the time smoothing brings them down, a burst of tens of
    // dB in the first 50 ms; speech that starts at once opens them as it
    // does after any pause. The adaptive tracker learns its noise from these
    // very frames, so it keeps the open start.
    if (adaptiveTracking)
        return;

    const float gainFloor = gainFloorForFrame();
    std::fill (rawGains.begin(), rawGains.end(), gainFloor);
    std::fill (appliedGains.begin(), appliedGains.end(), gainFloor);
}

void SpectralDenoiser::processFrame (int channelsInFrame, Mode mode, float* rowOut, const float* rowIn) noexcept
{
    const auto hop = (size_t) hopSize;

    // The channels' transforms are independent of each other: with helper
    // threads they run side by side.
    auto analyse = [this] (int begin, int end) { for (int ch = begin; ch < end; ++ch) analyseChannel (ch); };
    auto synthesise = [this] (int begin, int end)
    {
        for (int ch = begin; ch < end; ++ch)
        {
            synthesiseChannel (ch);
            shiftInput (ch);
        }
    };

    if (mode == Mode::gainsFromPower)
    {
        // the frame's power was measured by another instance
        if (enabled)
            computeGainsFromPower();
        else
            std::fill (appliedGains.begin(), appliedGains.end(), 1.0f);

        std::copy (appliedGains.begin(), appliedGains.begin() + numBins, rowOut);
        std::copy (gainHistory.begin() + (ptrdiff_t) hop, gainHistory.end(), gainHistory.begin());
        std::copy (voiceMap.begin() + (ptrdiff_t) hop, voiceMap.end(), voiceMap.begin());
        fifoPosition = 0;
        return;
    }

    analyse (0, channelsInFrame);

    if (mode == Mode::powerOnly)
    {
        measureFramePower (channelsInFrame);
        std::copy (framePower.begin(), framePower.begin() + numBins, rowOut);
        for (int ch = 0; ch < channelsInFrame; ++ch)
            shiftInput (ch);
        fifoPosition = 0;
        return;
    }

    if (mode == Mode::applyOnly)
        std::copy (rowIn, rowIn + numBins, appliedGains.begin());
    else if (enabled)
        computeGains (channelsInFrame);
    else
        std::fill (appliedGains.begin(), appliedGains.end(), 1.0f);

    if (mode == Mode::gainsOnly)
    {
        std::copy (appliedGains.begin(), appliedGains.begin() + numBins, rowOut);
        for (int ch = 0; ch < channelsInFrame; ++ch)
            shiftInput (ch);
    }
    else
    {
        synthesise (0, channelsInFrame);
    }

    std::copy (gainHistory.begin() + (ptrdiff_t) hop, gainHistory.end(), gainHistory.begin());
    std::copy (voiceMap.begin() + (ptrdiff_t) hop, voiceMap.end(), voiceMap.begin());
    fifoPosition = 0;
}

void SpectralDenoiser::shiftInput (int ch) noexcept
{
    float* fifo = inputFifo[(size_t) ch].data();
    std::copy (fifo + hopSize, fifo + fftSize, fifo);
}

void SpectralDenoiser::analyseChannel (int ch) noexcept
{
    const auto n = (size_t) fftSize;
    float* buffer = fftBuffers[(size_t) ch].data();
    juce::FloatVectorOperations::multiply (buffer, window.data(), inputFifo[(size_t) ch].data(), fftSize);
    std::fill (buffer + n, buffer + 2 * n, 0.0f);
    forwardTransform (buffer, transformScratch[(size_t) ch].data());
}

void SpectralDenoiser::synthesiseChannel (int ch) noexcept
{
    const auto n = (size_t) fftSize;
    const auto hop = (size_t) hopSize;
    float* buffer = fftBuffers[(size_t) ch].data();

    for (int b = 0; b < numBins; ++b)
    {
        buffer[2 * b] *= appliedGains[(size_t) b];
        buffer[2 * b + 1] *= appliedGains[(size_t) b];
    }

    inverseTransform (buffer, transformScratch[(size_t) ch].data());

    float* acc = outputAccumulator[(size_t) ch].data();
    std::copy (acc + hop, acc + n, acc);
    std::fill (acc + n - hop, acc + n, 0.0f);

    for (size_t m = 0; m < n; ++m)
        acc[m] += window[m] * buffer[m] * overlapAddScale;
}

// The transforms run out of place through the complex FFT. JUCE's real-only
// transforms work in place, and FFTW (JUCE's FFT backend when it is built
// in) allocates a buffer on every in-place real transform, which the live
// chain on the audio thread must never do. Same layout and scaling as the
// real-only calls: bins 0 .. N/2 interleaved, the inverse scaled by 1/N.
void SpectralDenoiser::forwardTransform (float* buffer, std::complex<float>* scratch) noexcept
{

    for (int i = 0; i < fftSize; ++i)
        scratch[i] = { buffer[i], 0.0f };

    fft->perform (scratch, reinterpret_cast<std::complex<float>*> (buffer), false);
}

void SpectralDenoiser::inverseTransform (float* buffer, std::complex<float>* scratch) noexcept
{
    const auto* bins = reinterpret_cast<const std::complex<float>*> (buffer);
    const int half = fftSize / 2;

    // The spectrum of a real frame is conjugate-symmetric.
    for (int b = 0; b <= half; ++b)
        scratch[b] = bins[b];

    for (int b = 1; b < half; ++b)
        scratch[fftSize - b] = std::conj (bins[b]);

    auto* result = reinterpret_cast<std::complex<float>*> (buffer);
    fft->perform (scratch, result, true);

    for (int m = 0; m < fftSize; ++m)
        buffer[m] = result[m].real();
}

//==============================================================================
void SpectralDenoiser::computeGains (int channelsInFrame) noexcept
{
    if (channelsInFrame <= 0)
        return;

    measureFramePower (channelsInFrame);
    computeGainsFromPower();
}

void SpectralDenoiser::computeGainsFromPower() noexcept
{
    if (adaptiveTracking)
        trackNoiseAdaptively();
    else
        readLearnedNoise();

    computeLsaGains();

    const float gainFloor = gainFloorForFrame();
    const float frameSpeechPresence = computePresenceEvidence();
    computeRawGains (gainFloor, frameSpeechPresence);

    const float voice = voiceMap[(size_t) (fftSize / 2)];
    const bool strongSpeech = frameSpeechPresence >= 0.5f && (voice < 0.0f || voice >= 0.5f);
    smoothGains (gainFloor, strongSpeech);
}

void SpectralDenoiser::measureFramePower (int channelsInFrame) noexcept
{
    const float scale = 1.0f / (float) channelsInFrame;

    for (int b = 0; b < numBins; ++b)
    {
        float re = 0.0f, im = 0.0f;

        for (int ch = 0; ch < channelsInFrame; ++ch)
        {
            re += fftBuffers[(size_t) ch][(size_t) (2 * b)];
            im += fftBuffers[(size_t) ch][(size_t) (2 * b + 1)];
        }

        re *= scale;
        im *= scale;
        framePower[(size_t) b] = re * re + im * im;
    }
}

bool SpectralDenoiser::frameIsNearSilent() const noexcept
{
    // Parseval over the one-sided spectrum gives N times the windowed frame's
    // energy; the square-root Hann window has a mean square of 0.5.
    const int nyquist = numBins - 1;
    double energy = (double) framePower[0] + (double) framePower[(size_t) nyquist];

    for (int b = 1; b < nyquist; ++b)
        energy += 2.0 * (double) framePower[(size_t) b];

    const double n = (double) fftSize;
    return 2.0 * energy / (n * n) < nearSilentMeanSquare;
}

void SpectralDenoiser::trackNoiseAdaptively() noexcept
{
    // Digital silence (a stopped transport, muted input) would drag the
    // minimum down to the floor, from where it can only climb 1 dB per
    // second. Hold the estimate instead, and learn it afresh from the first
    // frames of signal that follow.
    if (frameIsNearSilent())
    {
        adaptiveFrameCount = 0;
        return;
    }

    const bool initialising = adaptiveFrameCount <= 3;

    for (size_t b = 0; b < (size_t) numBins; ++b)
    {
        const float power = framePower[b];

        if (initialising)
        {
            smoothedPower[b] = std::max (power, powerFloor);
            noiseEstimate[b] = smoothedPower[b];
        }

        smoothedPower[b] = 0.8f * smoothedPower[b] + 0.2f * power;

        if (noiseEstimate[b] > smoothedPower[b])
            noiseEstimate[b] = 0.7f * noiseEstimate[b] + 0.3f * smoothedPower[b];
        else
            noiseEstimate[b] *= noiseRiseFactor;

        noiseEstimate[b] = std::max (noiseEstimate[b], powerFloor);
    }

    if (initialising)
        ++adaptiveFrameCount;
}

void SpectralDenoiser::readLearnedNoise() noexcept
{
    const float gain = gainHistory[(size_t) (fftSize / 2)];
    const float powerGain = gain * gain;

    if (noiseProfile != nullptr && noiseProfile->fits (numBins))
        noiseProfile->readAt ((double) (samplePosition - fftSize / 2), noiseEstimate.data());
    else
        std::copy (globalNoiseProfile.begin(), globalNoiseProfile.begin() + numBins, noiseEstimate.begin());

    for (auto& noise : noiseEstimate)
        noise = std::max (noise * powerGain, powerFloor);
}

float SpectralDenoiser::lsaFactor (float v) const noexcept
{
    const float t = (std::log (std::max (v, 1.0e-4f)) + 9.2103405f) / 12.206073f * 511.0f;
    const int i = juce::jlimit (0, lsaTableSize - 2, (int) t);
    const float f = juce::jlimit (0.0f, 1.0f, t - (float) i);
    return lsaTable[(size_t) i] + (lsaTable[(size_t) i + 1] - lsaTable[(size_t) i]) * f;
}

void SpectralDenoiser::computeLsaGains() noexcept
{
    computeLsaGains (0, numBins);
}

void SpectralDenoiser::computeLsaGains (int begin, int end) noexcept
{
    // Three sweeps with the same arithmetic per bin as one: the first has no
    // calls in it and runs vectorised; only the bins that need the table's
    // logarithm go through the second.
    const float overestimate = noiseOverestimate;
    float* const gains = lsaGains.data();

    for (int b = begin; b < end; ++b)
    {
        const float previousGain = rawGains[(size_t) b];
        const float gamma = std::min (framePower[(size_t) b] / (noiseEstimate[(size_t) b] * overestimate), maxPosteriorSnr);

        float xi = priorSnrMemory * prevPosteriorSnr[(size_t) b] * (previousGain * previousGain)
                 + (1.0f - priorSnrMemory) * std::max (gamma - 1.0f, 0.0f);
        xi = std::max (xi, minPriorSnr);
        priorSnr[(size_t) b] = xi;
        lsaArgument[(size_t) b] = xi * gamma / (1.0f + xi);
        gains[b] = xi / (1.0f + xi);
        prevPosteriorSnr[(size_t) b] = gamma;
        smoothedPriorSnr[(size_t) b] = 0.7f * smoothedPriorSnr[(size_t) b] + 0.3f * xi;
    }

    for (int b = begin; b < end; ++b)
        if (lsaArgument[(size_t) b] < 20.0f)
            gains[b] *= lsaFactor (lsaArgument[(size_t) b]);

    for (int b = begin; b < end; ++b)
        gains[b] = juce::jlimit (minLsaGain, 1.0f, gains[b]);
}

float SpectralDenoiser::gainFloorForFrame() const noexcept
{
    const float voice = voiceMap[(size_t) (fftSize / 2)];

    if (voice < 0.0f)
        return floorGain;

    return std::exp ((1.0f - voice) * std::log (floorGain) + voice * std::log (voiceFloorGain));
}

float SpectralDenoiser::computePresenceEvidence() noexcept
{
    boxMean (smoothedPriorSnr.data(), localSnr.data(), numBins, 1);
    boxMean (smoothedPriorSnr.data(), globalSnr.data(), numBins, 15);

    double bandSum = 0.0;

    for (int b = lowBin; b < highBin; ++b)
        bandSum += (double) smoothedPriorSnr[(size_t) b];

    const float frameSnr = highBin > lowBin ? (float) (bandSum / (double) (highBin - lowBin)) : 0.0f;
    return presenceRamp (frameSnr);
}

void SpectralDenoiser::computeRawGains (float gainFloor, float frameSpeechPresence) noexcept
{
    computeRawGains (gainFloor, frameSpeechPresence, 0, numBins);
}

void SpectralDenoiser::computeRawGains (float gainFloor, float frameSpeechPresence, int begin, int end) noexcept
{
    for (size_t b = (size_t) begin; b < (size_t) end; ++b)
    {
        if ((int) b < bassBins)
        {
            rawGains[b] = gainFloor;
            continue;
        }

        const float absence = std::min (0.98f, 1.0f - presenceRamp (localSnr[b]) * presenceRamp (globalSnr[b])
                                                         * frameSpeechPresence);
        const float xi = priorSnr[b];
        const float presence = 1.0f / (1.0f + (1.0f + xi) * absence / (1.0f - absence)
                                                  * std::exp (-std::min (lsaArgument[b], 60.0f)));

        rawGains[b] = std::pow (lsaGains[b], presence) * std::pow (gainFloor, 1.0f - presence);
    }
}

void SpectralDenoiser::smoothGains (float gainFloor, bool strongSpeech) noexcept
{
    // Narrow frequency smoothing keeps the harmonics of strong speech; wide
    // smoothing elsewhere suppresses musical noise.
    boxMean (rawGains.data(), globalSnr.data(), numBins, strongSpeech ? 1 : 8);

    for (size_t b = 0; b < (size_t) numBins; ++b)
    {
        const float target = std::max (globalSnr[b], gainFloor);
        const float previous = appliedGains[b];

        if (previous > target)
            localSnr[b] = target * (1.0f - gainFallWeight) + gainFallWeight * previous;
        else
            localSnr[b] = strongSpeech ? target : 0.8f * previous + (1.0f - 0.8f) * target;
    }

    std::swap (localSnr, appliedGains);
}
