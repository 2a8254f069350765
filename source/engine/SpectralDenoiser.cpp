#include "SpectralDenoiser.h"

#include "DspMath.h"
#include "VectorMath.h"
#include "WorkerPool.h"

#include <juce_core/juce_core.h>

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

    constexpr int largestFftSize = 4096;

    // Calls step (k) for the frames k = 0 .. count - 1, shared out among the
    // helpers in chunks of a few frames when there are any.
    template <typename Step>
    void forEachFrame (int count, WorkerPool* workers, Step&& step)
    {
        auto range = [&step] (int begin, int end)
        {
            for (int k = begin; k < end; ++k)
                step (k);
        };

        if (workers != nullptr)
            workers->forEachChunk (count, 4, range);
        else
            range (0, count);
    }

    // Rows and per-bin vectors start on a cache line and hold whole vectors.
    size_t roundUpToCacheLine (size_t floats)    { return (floats + 15) / 16 * 16; }

    //==============================================================================
    // The gain rule's per-bin arithmetic, eight bins at a time (count is a
    // multiple of simd::lanes). Each lane does the scalar rule's float
    // operations in the scalar rule's order.

    // The decision-directed prior SNR, its argument v of the LSA gain and the
    // Wiener gain xi / (1 + xi) the LSA gain starts from.
    VELDRA_VECTOR_CLONES
    void priorSnrs (int count, const float* power, const float* noise, float overestimate, const float* previousGains,
                    float* previousPosteriorSnr, float* smoothedPriorSnr, float* priorSnr, float* lsaArgument,
                    float* wienerGains) noexcept
    {
        using namespace simd;

        for (int b = 0; b < count; b += lanes)
        {
            const auto previousGain = load (previousGains + b);
            const auto gamma = min (load (power + b) / (load (noise + b) * overestimate), splat (maxPosteriorSnr));

            auto xi = priorSnrMemory * load (previousPosteriorSnr + b) * (previousGain * previousGain)
                    + (1.0f - priorSnrMemory) * max (gamma - 1.0f, splat (0.0f));
            xi = max (xi, splat (minPriorSnr));

            store (priorSnr + b, xi);
            store (lsaArgument + b, xi * gamma / (1.0f + xi));
            store (wienerGains + b, xi / (1.0f + xi));
            store (previousPosteriorSnr + b, gamma);
            store (smoothedPriorSnr + b, 0.7f * load (smoothedPriorSnr + b) + 0.3f * xi);
        }
    }

    // The log-spectral-amplitude gain: below v = 20 the Wiener gain times
    // exp (E1 (v) / 2) from the table on its logarithmic grid of v, clamped.
    VELDRA_VECTOR_CLONES
    void logSpectralAmplitudeGains (int count, const float* lsaArgument, const float* lsaTable, float minLsaGain,
                                    float* gains) noexcept
    {
        using namespace simd;

        for (int b = 0; b < count; b += lanes)
        {
            const auto v = load (lsaArgument + b);
            auto gain = load (gains + b);
            const auto below = v < 20.0f;

            if (any (below))
            {
                const auto t = (log (max (v, splat (1.0e-4f))) + 9.2103405f) / 12.206073f * 511.0f;
                const auto i = limit (Ints {}, Ints {} + (lsaTableSize - 2), __builtin_convertvector (t, Ints));
                const auto f = limit (splat (0.0f), splat (1.0f), t - __builtin_convertvector (i, Floats));
                const auto low = gather (lsaTable, i);
                const auto factor = low + (gather (lsaTable, i + 1) - low) * f;
                gain = below ? gain * factor : gain;
            }

            store (gains + b, limit (splat (minLsaGain), splat (1.0f), gain));
        }
    }

    // The speech-presence ramp of a prior SNR: 0 at -10 dB, 1 at -5 dB,
    // linear in decibels between.
    VELDRA_VECTOR_INLINE simd::Floats presenceRamp (simd::Floats x) noexcept
    {
        using namespace simd;
        const auto inside = (x > 0.1f) & (x < 0.3162f);
        const auto ramp = any (inside) ? log (x / 0.1f) / 1.1512047f : splat (0.0f);
        return x <= 0.1f ? splat (0.0f) : (x >= 0.3162f ? splat (1.0f) : ramp);
    }

    // The speech-presence probability of each bin from the local, global and
    // frame evidence.
    VELDRA_VECTOR_CLONES
    void speechPresence (int count, const float* localSnr, const float* globalSnr, float framePresence,
                         const float* priorSnr, const float* lsaArgument, float* presence) noexcept
    {
        using namespace simd;

        for (int b = 0; b < count; b += lanes)
        {
            const auto absence = min (splat (0.98f), 1.0f - presenceRamp (load (localSnr + b))
                                                            * presenceRamp (load (globalSnr + b)) * framePresence);
            const auto xi = load (priorSnr + b);
            store (presence + b, 1.0f / (1.0f + (1.0f + xi) * absence / (1.0f - absence)
                                                  * exp (-min (load (lsaArgument + b), splat (60.0f)))));
        }
    }

    // The LSA gain weighted by the speech-presence probability against the
    // gain floor: lsa^p floor^(1 - p), each power as e^(power x ln base).
    VELDRA_VECTOR_CLONES
    void presenceWeightedGains (int count, const float* lsaGains, const float* presence, float logGainFloor,
                                float* rawGains) noexcept
    {
        using namespace simd;

        for (int b = 0; b < count; b += lanes)
        {
            const auto p = load (presence + b);
            store (rawGains + b, exp (p * log (load (lsaGains + b))) * exp ((1.0f - p) * logGainFloor));
        }
    }

    // Falling gains follow with some weight on the previous frame's; rising
    // ones more slowly, or at once in strong speech.
    VELDRA_VECTOR_CLONES
    void smoothOverTime (int count, const float* target, float gainFloor, float fallWeight, bool strongSpeech,
                         const float* previousGains, float* gains) noexcept
    {
        using namespace simd;

        for (int b = 0; b < count; b += lanes)
        {
            const auto wanted = max (load (target + b), splat (gainFloor));
            const auto previous = load (previousGains + b);
            const auto falling = wanted * (1.0f - fallWeight) + fallWeight * previous;
            const auto rising = strongSpeech ? wanted : 0.8f * previous + (1.0f - 0.8f) * wanted;
            store (gains + b, previous > wanted ? falling : rising);
        }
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
    fft = std::make_unique<RealFft> (fftOrder);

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

    const auto n = (size_t) fftSize;
    inputFifo.assign ((size_t) numChannels, SimdFloats (n, 0.0f));
    outputAccumulator.assign ((size_t) numChannels, SimdFloats (n, 0.0f));
    gainHistory.assign (n, 1.0f);
    voiceMap.assign (n, -1.0f);

    const auto bins = (size_t) numBins;
    gainsStride = roundUpToCacheLine (bins);
    noiseEstimate.assign (gainsStride, powerFloor);

    if (globalNoiseProfile.size() != bins)
        globalNoiseProfile.assign (bins, powerFloor);

    for (auto* v : { &framePower, &priorSnr, &lsaArgument, &lsaGains, &presence, &localSnr, &globalSnr,
                     &smoothedPriorSnr, &smoothedPower })
        v->assign (gainsStride, 0.0f);

    for (auto* v : { &rawGains, &appliedGains, &prevPosteriorSnr })
        v->assign (gainsStride, 1.0f);

    smoothingTarget.assign (gainsStride, 0.0f);
    smoothedGains.assign (gainsStride, 0.0f);
    windowSums.assign (bins + 4, 0.0);
    smoothingSums.assign (bins + 4, 0.0);
    windowWork.assign (bins + 48, 0.0);
    smoothingWork.assign (bins + 48, 0.0);

    adaptiveFrameCount = 0;
    fifoPosition = 0;
    outputPosition = 0;
    samplePosition = 0;

    // process works in pieces of a few frames, whatever its callers' blocks.
    streamFrames.allocate (*this, 8 * hopSize);
    streamChannels.assign ((size_t) numChannels, nullptr);
}

void SpectralDenoiser::Frames::allocate (const SpectralDenoiser& denoiser, int maxBlockSamples)
{
    const auto n = (size_t) denoiser.fftSize;
    const auto channels = (size_t) std::max (1, denoiser.numChannels);
    capacity = std::max (1, maxBlockSamples);

    // Up to fftSize - 1 samples of history come before the block, and with the
    // up to hopSize - 1 samples of the current hop the block completes at most
    // (capacity + hopSize - 1) / hopSize frames.
    const auto history = n - 1 + (size_t) capacity;
    const auto maxFrames = (size_t) ((capacity + denoiser.hopSize - 1) / denoiser.hopSize);

    inputStride = roundUpToCacheLine (history);
    input.assign (channels * inputStride, 0.0f);
    gainInput.assign (history, 1.0f);
    voiceInput.assign (history, -1.0f);

    spectrumStride = roundUpToCacheLine (n + 2);
    spectra.assign (maxFrames * channels * spectrumStride, 0.0f);
    power.assign (maxFrames * denoiser.gainsStride, 0.0f);
    gains.assign (maxFrames * denoiser.gainsStride, 0.0f);
    centreGain.assign (maxFrames, 1.0f);
    centreVoice.assign (maxFrames, -1.0f);
    centreTime.assign (maxFrames, 0.0);
    gainFloor.assign (maxFrames, 1.0f);
    strongSpeech.assign (maxFrames, 0);

    numSamples = numChannels = count = 0;
    startsStream = false;
}

//==============================================================================
void SpectralDenoiser::process (float* const* channels, int channelsToProcess, int numSamples,
                                const float* gainBefore, const float* voiceValues) noexcept
{
    auto& frames = streamFrames;
    const int chans = std::min (channelsToProcess, numChannels);

    if (chans <= 0 || numSamples <= 0 || fft == nullptr)
        return;

    float** piece = streamChannels.data();

    for (int done = 0; done < numSamples;)
    {
        const int n = std::min (numSamples - done, frames.capacity);

        for (int ch = 0; ch < chans; ++ch)
            piece[ch] = channels[ch] + done;

        analyse (piece, chans, n, gainBefore != nullptr ? gainBefore + done : nullptr,
                 voiceValues != nullptr ? voiceValues + done : nullptr, frames);
        computeGains (frames);
        synthesise (frames, piece);
        done += n;
    }
}

//==============================================================================
void SpectralDenoiser::analyse (const float* const* channels, int channelsToProcess, int numSamples,
                                const float* gainBefore, const float* voiceValues, Frames& frames,
                                WorkerPool* workers) noexcept
{
    const int chans = std::min (channelsToProcess, numChannels);
    frames.numChannels = std::max (0, chans);
    frames.numSamples = 0;
    frames.count = 0;
    frames.startsStream = false;

    if (chans <= 0 || numSamples <= 0 || fft == nullptr)
        return;

    jassert (numSamples <= frames.capacity);
    const int n = std::min (numSamples, frames.capacity);

    if (samplePosition == 0)
    {
        // The first frames reach back before the first sample. Their
        // levelling gain and voice value are the first sample's, as every
        // per-frame curve is held flat before its first frame: a gain of 1
        // there would read the learned noise far below what the levelled
        // signal carries.
        frames.startsStream = true;
        frames.firstVoiceValue = voiceValues != nullptr ? voiceValues[0] : -1.0f;
        std::fill (gainHistory.begin(), gainHistory.end(), gainBefore != nullptr ? gainBefore[0] : 1.0f);
        std::fill (voiceMap.begin(), voiceMap.end(), frames.firstVoiceValue);
    }

    // The samples not yet in a whole frame, then the block's.
    const auto kept = (size_t) (fftSize - hopSize + fifoPosition);

    for (int ch = 0; ch < chans; ++ch)
    {
        float* line = frames.input.data() + (size_t) ch * frames.inputStride;
        std::copy (inputFifo[(size_t) ch].begin(), inputFifo[(size_t) ch].begin() + (ptrdiff_t) kept, line);
        std::copy (channels[ch], channels[ch] + n, line + kept);
    }

    std::copy (gainHistory.begin(), gainHistory.begin() + (ptrdiff_t) kept, frames.gainInput.begin());
    std::copy (voiceMap.begin(), voiceMap.begin() + (ptrdiff_t) kept, frames.voiceInput.begin());
    float* gains = frames.gainInput.data() + kept;
    float* voices = frames.voiceInput.data() + kept;

    if (gainBefore != nullptr)
        std::copy (gainBefore, gainBefore + n, gains);
    else
        std::fill (gains, gains + n, 1.0f);

    if (voiceValues != nullptr)
        std::copy (voiceValues, voiceValues + n, voices);
    else
        std::fill (voices, voices + n, -1.0f);

    // Frame k is the fftSize samples from k x hop on; it ends hop - fifoPosition
    // + k x hop samples into the block.
    frames.count = (fifoPosition + n) / hopSize;
    const int64_t firstEnd = samplePosition + hopSize - fifoPosition;

    for (int k = 0; k < frames.count; ++k)
    {
        const auto centre = (size_t) (k * hopSize + fftSize / 2);
        frames.centreGain[(size_t) k] = frames.gainInput[centre];
        frames.centreVoice[(size_t) k] = frames.voiceInput[centre];
        frames.centreTime[(size_t) k] = (double) (firstEnd + (int64_t) k * hopSize - fftSize / 2);
    }

    forEachFrame (frames.count, workers, [&] (int k) { analyseFrame (frames, k); });

    // What is left for the next block: the samples after the last whole
    // frame's first hop.
    fifoPosition = (fifoPosition + n) % hopSize;
    const auto from = (size_t) frames.count * (size_t) hopSize;
    const auto keep = (size_t) (fftSize - hopSize + fifoPosition);

    for (int ch = 0; ch < chans; ++ch)
    {
        const float* line = frames.input.data() + (size_t) ch * frames.inputStride + from;
        std::copy (line, line + keep, inputFifo[(size_t) ch].begin());
    }

    std::copy (frames.gainInput.begin() + (ptrdiff_t) from, frames.gainInput.begin() + (ptrdiff_t) (from + keep), gainHistory.begin());
    std::copy (frames.voiceInput.begin() + (ptrdiff_t) from, frames.voiceInput.begin() + (ptrdiff_t) (from + keep), voiceMap.begin());

    samplePosition += n;
    frames.numSamples = n;
}

void SpectralDenoiser::analyseFrame (Frames& frames, int frame) const noexcept
{
    alignas (64) float windowed[largestFftSize];
    const int chans = frames.numChannels;

    for (int ch = 0; ch < chans; ++ch)
    {
        const float* samples = frames.input.data() + (size_t) ch * frames.inputStride + (size_t) (frame * hopSize);

        for (int i = 0; i < fftSize; ++i)
            windowed[i] = window[(size_t) i] * samples[i];

        fft->forward (windowed, frames.spectrum (frame, ch));
    }

    // The power of the channels' mean spectrum: the real and imaginary
    // parts of all bins summed over the channels, scaled and squared in
    // place, then each bin's two squares added.
    const float scale = 1.0f / (float) chans;
    float* power = frames.power.data() + (size_t) frame * gainsStride;
    alignas (64) float parts[largestFftSize + 2];
    const int numParts = 2 * numBins;
    std::fill (parts, parts + numParts, 0.0f);

    for (int ch = 0; ch < chans; ++ch)
    {
        const float* bins = frames.spectrum (frame, ch);

        for (int j = 0; j < numParts; ++j)
            parts[j] += bins[j];
    }

    for (int j = 0; j < numParts; ++j)
    {
        const float mean = parts[j] * scale;
        parts[j] = mean * mean;
    }

    for (int b = 0; b < numBins; ++b)
        power[b] = parts[2 * b] + parts[2 * b + 1];
}

//==============================================================================
void SpectralDenoiser::computeGains (Frames& frames) noexcept
{
    if (frames.startsStream)
        startAsInAPause (frames.firstVoiceValue, rawGains);

    frames.enabled = enabled;

    if (enabled)
        for (int k = 0; k < frames.count; ++k)
            computeFrameGains (frames, k);
}

void SpectralDenoiser::computeFrameGains (Frames& frames, int frame) noexcept
{
    const auto row = (size_t) frame * gainsStride;
    std::copy (frames.power.begin() + (ptrdiff_t) row, frames.power.begin() + (ptrdiff_t) (row + gainsStride), framePower.begin());

    if (adaptiveTracking)
        trackNoiseAdaptively();
    else
        readLearnedNoise (frames.centreGain[(size_t) frame], frames.centreTime[(size_t) frame]);

    const int count = (int) gainsStride;
    priorSnrs (count, framePower.data(), noiseEstimate.data(), noiseOverestimate, rawGains.data(),
               prevPosteriorSnr.data(), smoothedPriorSnr.data(), priorSnr.data(), lsaArgument.data(), lsaGains.data());
    logSpectralAmplitudeGains (count, lsaArgument.data(), lsaTable.data(), minLsaGain, lsaGains.data());

    const float voice = frames.centreVoice[(size_t) frame];
    const float gainFloor = gainFloorFor (voice);
    const float frameSpeechPresence = computePresenceEvidence();

    speechPresence (count, localSnr.data(), globalSnr.data(), frameSpeechPresence, priorSnr.data(),
                    lsaArgument.data(), presence.data());
    presenceWeightedGains (count, lsaGains.data(), presence.data(), std::log (gainFloor), rawGains.data());

    // the bass below 60 Hz always gets the floor
    std::fill (rawGains.begin(), rawGains.begin() + bassBins, gainFloor);

    std::copy (rawGains.begin(), rawGains.begin() + numBins, frames.gains.begin() + (ptrdiff_t) row);
    frames.gainFloor[(size_t) frame] = gainFloor;
    frames.strongSpeech[(size_t) frame] = frameSpeechPresence >= 0.5f && (voice < 0.0f || voice >= 0.5f);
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

void SpectralDenoiser::readLearnedNoise (float centreGain, double centreTime) noexcept
{
    const float powerGain = centreGain * centreGain;

    if (noiseProfile != nullptr && noiseProfile->fits (numBins))
        noiseProfile->readAt (centreTime, noiseEstimate.data());
    else
        std::copy (globalNoiseProfile.begin(), globalNoiseProfile.begin() + numBins, noiseEstimate.begin());

    for (int b = 0; b < numBins; ++b)
        noiseEstimate[(size_t) b] = std::max (noiseEstimate[(size_t) b] * powerGain, powerFloor);
}

float SpectralDenoiser::gainFloorFor (float voiceValue) const noexcept
{
    if (voiceValue < 0.0f)
        return floorGain;

    return std::exp ((1.0f - voiceValue) * std::log (floorGain) + voiceValue * std::log (voiceFloorGain));
}

float SpectralDenoiser::computePresenceEvidence() noexcept
{
    centredMeans (smoothedPriorSnr.data(), localSnr.data(), numBins, 1, windowWork.data(), windowSums.data());
    centredMeans (smoothedPriorSnr.data(), globalSnr.data(), numBins, 15, windowWork.data(), windowSums.data());

    double bandSum = 0.0;

    for (int b = lowBin; b < highBin; ++b)
        bandSum += (double) smoothedPriorSnr[(size_t) b];

    const float frameSnr = highBin > lowBin ? (float) (bandSum / (double) (highBin - lowBin)) : 0.0f;
    return presenceRamp (frameSnr);
}

void SpectralDenoiser::startAsInAPause (float firstVoiceValue, SimdFloats& gains) const noexcept
{
    // With learned noise the gains start where a pause leaves them, at the
    // floor. Starting them open would let the opening's noise through almost
    // unreduced while the time smoothing brings them down, a burst of tens of
    // dB in the first 50 ms; speech that starts at once opens them as it
    // does after any pause. The adaptive tracker learns its noise from these
    // very frames, so it keeps the open start.
    if (! adaptiveTracking)
        std::fill (gains.begin(), gains.end(), gainFloorFor (firstVoiceValue));
}

void SpectralDenoiser::smoothGains (Frames& frames) noexcept
{
    if (frames.startsStream)
        startAsInAPause (frames.firstVoiceValue, appliedGains);

    for (int k = 0; k < frames.count; ++k)
    {
        float* gains = frames.gains.data() + (size_t) k * gainsStride;

        if (! frames.enabled)
        {
            std::fill (appliedGains.begin(), appliedGains.begin() + numBins, 1.0f);
        }
        else
        {
            // Narrow frequency smoothing keeps the harmonics of strong speech;
            // wide smoothing elsewhere suppresses musical noise.
            const bool strongSpeech = frames.strongSpeech[(size_t) k] != 0;
            centredMeans (gains, smoothingTarget.data(), numBins, strongSpeech ? 1 : 8, smoothingWork.data(), smoothingSums.data());
            smoothOverTime ((int) gainsStride, smoothingTarget.data(), frames.gainFloor[(size_t) k], gainFallWeight,
                            strongSpeech, appliedGains.data(), smoothedGains.data());
            std::swap (smoothedGains, appliedGains);
        }

        std::copy (appliedGains.begin(), appliedGains.begin() + numBins, gains);
    }
}

//==============================================================================
void SpectralDenoiser::synthesise (Frames& frames, float* const* channels, WorkerPool* workers) noexcept
{
    if (frames.numSamples <= 0)
        return;

    smoothGains (frames);

    forEachFrame (frames.count, workers, [&] (int k) { synthesiseFrame (frames, k); });

    // Overlap-add: each output sample comes from the front hop of the sums,
    // and every frame the block completed joins them at its hop's end.
    const auto n = (size_t) fftSize;
    const auto hop = (size_t) hopSize;
    const int chans = frames.numChannels;
    int frame = 0;

    for (int done = 0; done < frames.numSamples;)
    {
        const int count = std::min (frames.numSamples - done, hopSize - outputPosition);

        for (int ch = 0; ch < chans; ++ch)
        {
            const float* sums = outputAccumulator[(size_t) ch].data() + outputPosition;
            std::copy (sums, sums + count, channels[ch] + done);
        }

        outputPosition += count;
        done += count;

        if (outputPosition < hopSize)
            break;

        for (int ch = 0; ch < chans; ++ch)
        {
            float* sums = outputAccumulator[(size_t) ch].data();
            const float* windowedFrame = frames.spectrum (frame, ch);
            std::copy (sums + hop, sums + n, sums);
            std::fill (sums + n - hop, sums + n, 0.0f);

            for (size_t m = 0; m < n; ++m)
                sums[m] += windowedFrame[m];
        }

        ++frame;
        outputPosition = 0;
    }
}

void SpectralDenoiser::synthesiseFrame (Frames& frames, int frame) const noexcept
{
    alignas (64) float samples[largestFftSize];
    const float* gains = frames.gains.data() + (size_t) frame * gainsStride;

    for (int ch = 0; ch < frames.numChannels; ++ch)
    {
        float* bins = frames.spectrum (frame, ch);

        for (int b = 0; b < numBins; ++b)
        {
            bins[2 * b] *= gains[b];
            bins[2 * b + 1] *= gains[b];
        }

        fft->inverse (bins, samples);

        // the frame, windowed and scaled for overlap-add, replaces its spectrum
        for (int m = 0; m < fftSize; ++m)
            bins[m] = window[(size_t) m] * samples[m] * overlapAddScale;
    }
}
