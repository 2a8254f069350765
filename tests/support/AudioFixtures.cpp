/*
 * Supplies tests with places to work in and audio to work on. Scratch folders and a replaced HOME
 * are undone by destructors, WAV files are written and read through JUCE or built by hand when
 * they must be huge, and ffmpeg and espeak-ng run as child processes for conversion and speech.
 * Speech passes through a scratch file, a reader and a resampler before it is cached. Where a file
 * or tool fails, the helpers that return a result give false or empty audio, so callers have to
 * check it.
 */
#include "AudioFixtures.h"

#include "engine/OutputFile.h"
#include "engine/PathText.h"

#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>

namespace fixtures
{
    ScratchFolder::ScratchFolder()
    {
        // CTest runs tests in parallel processes: a name picked by "first one
        // that does not exist yet" can be picked by two of them at once, and
        // the first to finish deletes the other's files.
        folder = juce::File::getSpecialLocation (juce::File::tempDirectory)
                     .getChildFile ("veldra-test-" + juce::Uuid().toDashedString());
        folder.createDirectory();
    }

    ScratchFolder::~ScratchFolder()
    {
        // By the system's own listing: juce::File takes a socket for a folder
        // and leaves it, and the scratch folder with it.
        deleteTree (folder);
    }

    // The pattern is a wildcard, not a regular expression: a dot followed by anything. Subfolders
    // are not searched.
    int countHiddenFiles (const juce::File& folder)
    {
        return (int) folder.findChildFiles (juce::File::findFiles, false, ".*").size();
    }

    // Adds whole pieces only, so a multi-byte character is never cut. With a 1-byte start, a
    // 2-byte piece and a limit of 6 the length goes 1, 3, 5 and stops, as 7 would be too long. A
    // start already over the limit comes back unchanged. The piece must not be empty, or the loop
    // could not end.
    juce::String repeatToBytes (const juce::String& start, const juce::String& piece, size_t maxBytes)
    {
        auto text = start;

        while (text.getNumBytesAsUTF8() + piece.getNumBytesAsUTF8() <= maxBytes)
            text << piece;

        return text;
    }

    ScopedHome::ScopedHome (const juce::File& home)
    {
        if (const char* value = std::getenv ("HOME"))
        {
            // Copied before setenv runs, which may invalidate the string getenv returned.
            previous = value;
            hadPrevious = true;
        }

        home.createDirectory();
        // The environment belongs to the whole process, so other threads see the new HOME as well.
        setenv ("HOME", home.getFullPathName().toRawUTF8(), 1);
    }

    ScopedHome::~ScopedHome()
    {
        // An unset HOME and an empty one differ, hence the separate flag: a variable that was not
        // there is removed again.
        if (hadPrevious)
            setenv ("HOME", previous.toRawUTF8(), 1);
        else
            unsetenv ("HOME");
    }

    bool writeWav (const juce::File& file, const juce::AudioBuffer<float>& buffer, double sampleRate, int bits)
    {
        // FileOutputStream appends to an existing file, so an old one has to go first.
        file.deleteFile();
        auto stream = std::make_unique<juce::FileOutputStream> (file);

        if (! stream->openedOk())
            return false;

        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (stream.get(), sampleRate,
                                                                              (unsigned int) buffer.getNumChannels(),
                                                                              bits, {}, 0));
        if (writer == nullptr)
            return false;

        // The writer owns the stream once it has been created. Releasing only after the null check
        // lets the unique_ptr still delete the stream when creation fails.
        stream.release();
        return writer->writeFromAudioSampleBuffer (buffer, 0, buffer.getNumSamples());
    }

    // Makes a mono, 16-bit, 8 kHz file of any length without writing its audio: only the header
    // and the opening are written, and the rest is added by extending the file.
    void writeSparseWav (const juce::File& file, double seconds, const juce::AudioBuffer<float>& opening)
    {
        // Two bytes per sample: 10 seconds make 160000 bytes.
        const int64_t dataBytes = 2 * (int64_t) (8000 * seconds);
        // RIFF sizes have 32 bits and count the 36 header bytes after the first 8 too. A file of
        // 268435 seconds still fits, one of 268436 needs RF64.
        const bool rf64 = 36 + dataBytes > (int64_t) 0xffffffffLL;
        // The ds64 chunk adds 36 bytes to the plain 44: 8 for its name and size, 28 for its
        // content.
        const int64_t headerBytes = rf64 ? 80 : 44;
        juce::MemoryOutputStream head;
        head.write (rf64 ? "RF64" : "RIFF", 4);
        // In RF64, all bits set in a 32-bit size tells the reader to take it from ds64.
        head.writeInt (rf64 ? -1 : (int) (36 + dataBytes));
        head.write ("WAVE", 4);

        // RF64 states the sizes in a ds64 chunk: the file's less 8, the
        // data's, and the sample count.
        if (rf64)
        {
            head.write ("ds64", 4);
            head.writeInt (28);
            head.writeInt64 (headerBytes - 8 + dataBytes);
            head.writeInt64 (dataBytes);
            head.writeInt64 (dataBytes / 2);
            head.writeInt (0);
        }

        head.write ("fmt ", 4);
        head.writeInt (16);
        // In order: PCM, one channel, 8000 samples and 16000 bytes per second, 2 bytes per frame,
        // 16 bits per sample.
        head.writeShort (1);
        head.writeShort (1);
        head.writeInt (8000);
        head.writeInt (16000);
        head.writeShort (2);
        head.writeShort (16);
        head.write ("data", 4);
        head.writeInt (rf64 ? -1 : (int) dataBytes);

        // Takes the first channel as 8 kHz samples within -1 to 1. An opening longer than the file
        // would be cut by the resize below.
        for (int i = 0; i < opening.getNumSamples(); ++i)
            head.writeShort ((short) juce::roundToInt (32767.0f * opening.getSample (0, i)));

        file.replaceWithData (head.getData(), head.getDataSize());
        // The added bytes read as zeros, which is silence in 16-bit PCM. File systems with sparse
        // files need not store them.
        std::filesystem::resize_file (file.getFullPathName().toStdString(), (uintmax_t) (headerBytes + dataBytes));
    }

    namespace
    {
        // A file that no registered format can open gives the default Audio, whose buffer is left
        // unset.
        Audio readWith (juce::AudioFormatManager& manager, const juce::File& file)
        {
            std::unique_ptr<juce::AudioFormatReader> reader (manager.createReaderFor (file));
            Audio audio;

            if (reader == nullptr)
                return audio;

            audio.sampleRate = reader->sampleRate;
            audio.bitsPerSample = (int) reader->bitsPerSample;
            audio.isFloat = reader->usesFloatingPointData;
            audio.buffer.setSize ((int) reader->numChannels, (int) reader->lengthInSamples);
            reader->read (&audio.buffer, 0, (int) reader->lengthInSamples, 0, true, true);
            return audio;
        }
    }

    Audio readAudio (const juce::File& file)
    {
        juce::AudioFormatManager manager;
        manager.registerBasicFormats();
        return readWith (manager, file);
    }

    // Differs from readAudio only in the formats: registerFormats decides what can be opened here,
    // JUCE's basic set there.
    Audio readInput (const juce::File& file)
    {
        juce::AudioFormatManager manager;
        registerFormats (manager);
        return readWith (manager, file);
    }

    bool runCommand (const juce::StringArray& command)
    {
        juce::ChildProcess process;

        if (! process.start (command, 0))
            return false;

        // A command still running after 60 seconds counts as failed, as does a non-zero exit code.
        return process.waitForProcessToFinish (60000) && process.getExitCode() == 0;
    }

    // The arguments stand between input and output, so ffmpeg applies them to the output. An
    // existing output is overwritten, and -nostdin keeps ffmpeg from waiting for the terminal.
    bool convertWithFfmpeg (const juce::File& input, const juce::File& output, const juce::StringArray& arguments)
    {
        juce::StringArray command { "ffmpeg", "-nostdin", "-v", "error", "-y", "-i", input.getFullPathName() };
        command.addArray (arguments);
        command.add (output.getFullPathName());
        return runCommand (command);
    }

    // Goes through a raw file beside the input, so that folder must be writable. ffmpeg mixes to
    // numChannels, which must be at least 1.
    juce::AudioBuffer<float> decodeWithFfmpeg (const juce::File& file, int numChannels)
    {
        const auto raw = file.getSiblingFile (file.getFileName() + ".f32");
        juce::MemoryBlock bytes;

        if (! convertWithFfmpeg (file, raw, { "-ac", juce::String (numChannels), "-f", "f32le" })
            || ! raw.loadFileAsData (bytes))
            return {};

        raw.deleteFile();
        const auto* interleaved = static_cast<const float*> (bytes.getData());
        // Four bytes per sample: 80 bytes in 2 channels are 10 frames. Samples are interleaved, so
        // channel 1 of frame 3 is at index 3 * 2 + 1 = 7.
        const auto frames = (int) (bytes.getSize() / sizeof (float) / (size_t) numChannels);
        juce::AudioBuffer<float> decoded (numChannels, frames);

        for (int c = 0; c < numChannels; ++c)
            for (int i = 0; i < frames; ++i)
                decoded.setSample (c, i, interleaved[(size_t) (i * numChannels + c)]);

        return decoded;
    }

    namespace
    {
        juce::AudioBuffer<float> speakAt (const juce::String& text, double sampleRate)
        {
            ScratchFolder scratch;
            const auto wav = scratch.file ("speech.wav");
            juce::ChildProcess espeak;
            const juce::StringArray command { "espeak-ng", "-w", wav.getFullPathName(), text };

            // The exit code is not looked at; whether a readable file came out decides below.
            if (! espeak.start (command, 0) || ! espeak.waitForProcessToFinish (30000))
                return {};

            const auto spoken = readAudio (wav);

            if (spoken.buffer.getNumSamples() == 0)
                return {};

            // Resample with a windowed sinc interpolator to the rate asked for.
            const auto ratio = spoken.sampleRate / sampleRate;
            // The ratio is input samples per output sample: from 22050 to 44100 Hz it is 0.5, and
            // 1000 samples become 2000.
            const auto outSamples = (int) std::floor (spoken.buffer.getNumSamples() / ratio);
            juce::AudioBuffer<float> result (1, outSamples);
            juce::WindowedSincInterpolator interpolator;
            // The interpolator reads ahead of its position and is not told where the input ends.
            // The 256 zeros give it silence to read past the last sample.
            juce::AudioBuffer<float> padded (1, spoken.buffer.getNumSamples() + 256);
            padded.clear();
            padded.copyFrom (0, 0, spoken.buffer, 0, 0, spoken.buffer.getNumSamples());
            interpolator.process (ratio, padded.getReadPointer (0), result.getWritePointer (0), outSamples);
            return result;
        }
    }

    // The cache holds speech at its original level, so one entry serves every peakGain and only
    // the copy is scaled.
    juce::AudioBuffer<float> speech (const juce::String& text, double sampleRate, float peakGain)
    {
        static std::mutex lock;
        static std::map<std::pair<juce::String, double>, juce::AudioBuffer<float>> cache;

        juce::AudioBuffer<float> spoken;
        {
            // Held during synthesis, so two threads asking for the same text do not both run
            // espeak-ng. A failed attempt leaves an empty entry, which the next call tries again.
            std::lock_guard<std::mutex> guard (lock);
            auto& cached = cache[{ text, sampleRate }];

            if (cached.getNumSamples() == 0)
                cached = speakAt (text, sampleRate);

            spoken.makeCopyOf (cached);
        }

        const auto peak = spoken.getMagnitude (0, spoken.getNumSamples());

        // Empty or silent speech has a peak of 0 and must not be divided by it.
        if (peak > 0.0f)
            spoken.applyGain (peakGain / peak);

        return spoken;
    }

    // The amplitude is the peak, so the RMS over whole periods is lower by a factor of sqrt 2. All
    // channels get the same samples.
    juce::AudioBuffer<float> tone (double sampleRate, int numChannels, int numSamples, double frequency, float amplitude)
    {
        juce::AudioBuffer<float> buffer (numChannels, numSamples);

        for (int i = 0; i < numSamples; ++i)
        {
            const auto value = amplitude * (float) std::sin (juce::MathConstants<double>::twoPi * frequency * i / sampleRate);

            for (int c = 0; c < numChannels; ++c)
                buffer.setSample (c, i, value);
        }

        return buffer;
    }

    // Adds to what the buffer holds. The same seed and shape repeat the same noise, while the
    // channels differ because they draw from one sequence in turn. For an RMS of 0.1 the amplitude
    // is about 0.173.
    void addNoise (juce::AudioBuffer<float>& buffer, float rmsDb, int seed)
    {
        juce::Random random (seed);
        // Uniform noise in [-a, a] has an RMS of a / sqrt 3.
        const auto amplitude = dbToGain (rmsDb) * std::sqrt (3.0f);

        for (int c = 0; c < buffer.getNumChannels(); ++c)
            for (int i = 0; i < buffer.getNumSamples(); ++i)
                buffer.addSample (c, i, amplitude * (2.0f * random.nextFloat() - 1.0f));
    }

    // Source audio running past the end of dest is dropped; offset must lie within dest. Missing
    // source channels are filled from its last one, so mono goes to both sides of a stereo dest.
    void mixIn (juce::AudioBuffer<float>& dest, const juce::AudioBuffer<float>& source, int offset, float gain)
    {
        const auto n = std::min (source.getNumSamples(), dest.getNumSamples() - offset);

        for (int c = 0; c < dest.getNumChannels(); ++c)
            dest.addFrom (c, offset, source, std::min (c, source.getNumChannels() - 1), 0, n, gain);
    }

    // A negative channel measures all of them, pooling the squares before the logarithm instead of
    // averaging decibels. The range must lie inside the buffer.
    float rmsDb (const juce::AudioBuffer<float>& buffer, int start, int numSamples, int channel)
    {
        double sum = 0.0;
        int count = 0;

        for (int c = 0; c < buffer.getNumChannels(); ++c)
        {
            if (channel >= 0 && c != channel)
                continue;

            for (int i = start; i < start + numSamples; ++i)
                sum += (double) buffer.getSample (c, i) * buffer.getSample (c, i);

            count += numSamples;
        }

        // The floor of 1e-20 makes silence -200 dB instead of minus infinity, and a count of at
        // least 1 avoids 0 / 0. A steady 0.5 has a mean square of 0.25, about -6 dB.
        return (float) (10.0 * std::log10 (std::max (1e-20, sum / std::max (1, count))));
    }

    // Looks at the sample values of all channels, not at peaks between samples. Silence gives -240
    // dB.
    float peakDb (const juce::AudioBuffer<float>& buffer)
    {
        return 20.0f * std::log10 (std::max (1e-12f, buffer.getMagnitude (0, buffer.getNumSamples())));
    }
}
