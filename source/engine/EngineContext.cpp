#include "EngineContext.h"

#include "DspMath.h"
#include "InputFileStream.h"
#include "OutputFile.h"
#include "VectorMath.h"

#include <cmath>

Outcome PassEnding::after (bool ranEveryBlock, const EngineContext& ctx) const
{
    if (ranEveryBlock)
        return Outcome::done();

    return reason.has_value() ? *reason : ctx.stopped();
}

Outcome EngineContext::stopped() const
{
    return readFailed.load() ? Outcome::failed (readFailedText) : Outcome::cancelled();
}

void EngineContext::reportProgress (float value, const juce::String& stageText)
{
    if (progress)
        progress (juce::jlimit (0.0f, 1.0f, value), stageText);
}

void EngineContext::reportPassProgress (float base, float span, int64_t samplesDone, int64_t passLength,
                                        const juce::String& stageText)
{
    const auto fraction = (float) ((double) samplesDone / (double) std::max<int64_t> (1, passLength));
    reportProgress (base + span * fraction, stageText);
}

double EngineContext::secondsSince (double startMsReading)
{
    return (juce::Time::getMillisecondCounterHiRes() - startMsReading) * 0.001;
}

bool EngineContext::readBlock (int64_t pos, int n, juce::AudioBuffer<float>& into)
{
    for (int c = 0; c < numChannels; ++c)
        juce::FloatVectorOperations::clear (into.getWritePointer (c), blockSize);

    const auto inside = (int) std::min<int64_t> (n, std::max<int64_t> (0, length - pos));

    if (inside <= 0)
        return true;

    // The reader's length is what its file holds: coming back short means the
    // file is damaged or has changed, and silence must not stand in for it.
    // A file rewritten in place reads without a gap, as another recording:
    // its size or time shows it, looked at after the read so that whatever
    // the block holds was read before the look.
    if (! reader->read (into.getArrayOfWritePointers(), numChannels, pos, inside) || ! inputIsIntact())
    {
        readFailed = true;
        return false;
    }

    for (int c = 0; c < numChannels; ++c)
        silenceImpossibleSamples (into.getWritePointer (c), inside);

    return true;
}

Outcome EngineContext::forEachBlock (int64_t passLength, const std::vector<BlockStep>& steps, PassEnding& ending)
{
    const auto numStages = (int) steps.size() + 1;
    const int numSlots = WorkerPool::slotsFor (numStages);
    std::vector<juce::AudioBuffer<float>> blocks ((size_t) numSlots);
    for (auto& buffer : blocks)
        buffer.setSize (numChannels, blockSize, false, false, true);

    const auto numBlocks = (passLength + blockSize - 1) / blockSize;
    const auto lengthOf = [&] (int64_t b) { return (int) std::min<int64_t> (blockSize, passLength - b * blockSize); };

    std::vector<WorkerPool::Stage> stages;
    stages.push_back ([&] (int64_t b, int slot)
    {
        return ! stopRequested() && readBlock (b * blockSize, lengthOf (b), blocks[(size_t) slot]);
    });

    for (size_t s = 0; s < steps.size(); ++s)
    {
        const bool last = s + 1 == steps.size();
        stages.push_back ([&, s, last] (int64_t b, int slot)
        {
            if (last && stopRequested())
                return false;

            return steps[s] (b * blockSize, lengthOf (b), blocks[(size_t) slot]);
        });
    }

    return ending.after (workers.runPipeline (numBlocks, numSlots, stages), *this);
}

bool EngineContext::inputIsIntact() const
{
    return inputStream == nullptr || inputStream->isIntact();
}

Outcome EngineContext::openOutput (OutputWriter& output)
{
    if (! openOutputWriter (sampleRate, numChannels, result, requestedOutput, output))
        return Outcome::failed (cannotWriteText);

    return Outcome::done();
}

FileCalls& EngineContext::outputCalls() const
{
    return settings.outputCalls != nullptr ? *settings.outputCalls : FileCalls::system();
}

Outcome EngineContext::finishOutput (OutputWriter& output)
{
    if (! inputIsIntact())
        return Outcome::failed (readFailedText);

    if (! output.complete())
        return Outcome::failed (output.getErrorText());

    // Forcing the file to disk takes a while on a slow or network disk, and
    // the user may cancel meanwhile: then it is not put in place, and an
    // earlier file at its name stays.
    if (stopRequested())
    {
        output.discard();
        return stopped();
    }

    if (! output.place (result))
        return Outcome::failed (output.getErrorText());

    return Outcome::done();
}

Outcome EngineContext::writeDump (const juce::File& file, const void* data, size_t numBytes) const
{
    juce::String error;

    if (file == juce::File() || replaceFileWithBytes (file, data, numBytes, &error, settings.onTemporaryFile))
        return Outcome::done();

    return Outcome::failed (error);
}

void EngineContext::applyPlainStereoMatrix (int n, juce::AudioBuffer<float>& into) const
{
    // a copy: the samples written below cannot change it, so the loop runs on vectors
    const auto m = result.stereoMatrix;

    if (numChannels != 2 || (m[0] == 1.0f && m[1] == 0.0f && m[2] == 0.0f && m[3] == 1.0f))
        return;

    auto* left = into.getWritePointer (0);
    auto* right = into.getWritePointer (1);

    for (int i = 0; i < n; ++i)
    {
        const auto l = left[i];
        const auto r = right[i];
        left[i] = m[0] * l + m[1] * r;
        right[i] = m[2] * l + m[3] * r;
    }
}

FrameGrid makeFrameGrid (double sampleRate, int64_t length, int readBlockSamples)
{
    FrameGrid grid;
    grid.hop = (int) std::max<int64_t> (1, roundHalfAway (0.01 * sampleRate));
    grid.frameCount = length / grid.hop + (length % grid.hop != 0 ? 1 : 0);   // no overflow near the int64 limit

    // The passes give the same samples at any block size, so a block longer
    // than the input would only cost memory and time: it ends at the input's
    // last whole frame.
    const auto wholeInput = (int64_t) grid.hop * grid.frameCount;
    const auto asked = std::min<int64_t> (grid.hop * (readBlockSamples / grid.hop), wholeInput);
    grid.blockSize = (int) std::max<int64_t> (asked, 16 * grid.hop);
    return grid;
}

namespace
{
    // floor (numerator / denominator) for a positive denominator
    int64_t floorDivide (int64_t numerator, int64_t denominator) noexcept
    {
        const auto quotient = numerator / denominator;
        return quotient * denominator > numerator ? quotient - 1 : quotient;
    }

    // The curve between the centres of frames k and k + 1 (a to b) at the
    // positions first .. first + n - 1, all of them in that stretch.
    VELDRA_VECTOR_CLONES
    void interpolateStretch (float a, float b, int64_t k, double first, double hop, int n, float* dest) noexcept
    {
        const double half = 0.5 * hop;
        const double frame = (double) k;

        for (int j = 0; j < n; ++j)
        {
            const auto t = (float) (((first + (double) j) - half) / hop - frame);
            dest[j] = a + (b - a) * t;
        }
    }
}

void fillCurveSamples (const std::vector<float>& curve, int hop, int64_t startSample, int n, float* dest)
{
    if (curve.empty())
    {
        juce::FloatVectorOperations::fill (dest, 1.0f, n);
        return;
    }

    const auto last = (int64_t) curve.size() - 1;

    // Position p lies t = (p - hop / 2) / hop frames on, between the centres
    // of frames floor (t) and floor (t) + 1. That frame number, and where the
    // next one starts, follow exactly from integers: t = (2p - hop) / (2 hop).
    for (int i = 0; i < n;)
    {
        const auto p = startSample + i;
        const auto k = floorDivide (2 * p - hop, 2 * (int64_t) hop);
        const auto nextFrameStart = floorDivide (2 * (int64_t) hop * (k + 1) + hop + 1, 2);
        const int count = (int) std::min<int64_t> (n - i, nextFrameStart - p);

        if (k < 0)
            std::fill (dest + i, dest + i + count, curve[0]);
        else
            interpolateStretch (curve[(size_t) std::min (k, last)], curve[(size_t) std::min (k + 1, last)],
                                k, (double) p, (double) hop, count, dest + i);

        i += count;
    }
}
