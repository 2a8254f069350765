// veldra-render: enhances one recording from the command line. Progress goes
// to stderr, the result as one line of JSON to stdout; the exit status is 0
// when the file was written, 1 when the engine failed and 2 on a usage error.

#include "engine/Enhancer.h"
#include "engine/OutputFile.h"

#include <csignal>
#include <cstdio>
#include <iostream>
#include <optional>

#include <unistd.h>

namespace
{
    const char* const usageLine =
        "usage: veldra-render [--target 0|-3|-6] [--quality normal|hq|ultra] [--output FILE]\n"
        "                     [--levelling-only] [--dump-speech-mask FILE] [--dump-gate FILE]\n"
        "                     [--block-samples N] INPUT\n";

    const char* const helpText =
        "\n"
        "Enhances one recording (WAV/BWF, AIFF, FLAC, MP3, Ogg Vorbis) into a 24-bit WAV file.\n"
        "\n"
        "  INPUT                    the recording to enhance\n"
        "  --target 0|-3|-6         Target Output Level in dB: the true-peak ceiling is\n"
        "                           -0.3, -3 or -6 dBFS (default -3)\n"
        "  --quality normal|hq|ultra  oversampling of the clipper and limiter: 1x, 2x or 4x\n"
        "                           (default ultra)\n"
        "  --output FILE            where to write the result (default: INPUT's name without\n"
        "                           its extension followed by _VELDRA.wav, beside INPUT, or in\n"
        "                           the VELDRA folder of your documents when that folder cannot\n"
        "                           be written). When FILE cannot be written, a numbered sibling\n"
        "                           or the documents folder is used; the JSON's \"output\" says where.\n"
        "  --levelling-only         high-pass, stereo repair and levelling only, in one pass\n"
        "  --dump-speech-mask FILE  write the speech mask there: one byte (0 or 1) per 10-ms frame\n"
        "  --dump-gate FILE         write the gate curve there: one 32-bit float (dB) per frame\n"
        "  --block-samples N        samples read per block (default 32768; rounded to whole\n"
        "                           10-ms frames, at least 16 frames)\n"
        "  -h, --help               show this text\n"
        "\n"
        "Progress is shown on stderr. The result is printed on stdout as one line of JSON.\n"
        "Ctrl-C cancels the run (a second Ctrl-C stops at once). An earlier file at the output\n"
        "name is replaced only when the new one is complete.\n"
        "\n"
        "Exit status: 0 the file was written; 1 the engine failed (the reason on stderr);\n"
        "2 the command line was wrong.\n";

    std::atomic<bool> cancelRequested { false };

    extern "C" void requestCancel (int signalNumber)
    {
        cancelRequested.store (true);
        // A second signal ends the program the ordinary way.
        std::signal (signalNumber, SIG_DFL);
    }

    struct Options
    {
        EnhanceSettings settings;
        juce::String input;
        juce::String output;
        bool help = false;
    };

    struct UsageError
    {
        juce::String message;
    };

    std::optional<float> ceilingForTarget (const juce::String& text)
    {
        if (text == "0" || text == "-0")   return -0.3f;
        if (text == "-3")                  return -3.0f;
        if (text == "-6")                  return -6.0f;
        return {};
    }

    std::optional<int> factorForQuality (const juce::String& text)
    {
        const auto name = text.toLowerCase();
        if (name == "normal")   return 1;
        if (name == "hq")       return 2;
        if (name == "ultra")    return 4;
        return {};
    }

    std::optional<int> positiveInt (const juce::String& text)
    {
        if (text.isEmpty() || ! text.containsOnly ("0123456789") || text.length() > 10)
            return {};

        const auto value = text.getLargeIntValue();

        if (value < 1 || value > std::numeric_limits<int32_t>::max())
            return {};

        return (int) value;
    }

    // Parses the command line; returns a usage error text, or nothing.
    std::optional<UsageError> parse (const juce::StringArray& args, Options& options)
    {
        const juce::StringArray valueOptions { "--target", "--quality", "--output", "--dump-speech-mask",
                                               "--dump-gate", "--block-samples" };
        bool optionsEnded = false;

        for (int i = 0; i < args.size(); ++i)
        {
            auto arg = args[i];

            if (optionsEnded || ! arg.startsWith ("-") || arg == "-")
            {
                if (options.input.isNotEmpty())
                    return UsageError { "only one INPUT file can be given" };

                options.input = arg;
                continue;
            }

            if (arg == "--")       { optionsEnded = true; continue; }
            if (arg == "-h" || arg == "--help")   { options.help = true; continue; }
            if (arg == "--levelling-only")        { options.settings.engineMode = 1; continue; }

            juce::String value;
            const auto equals = arg.indexOfChar ('=');

            if (equals > 0)
            {
                value = arg.substring (equals + 1);
                arg = arg.substring (0, equals);
            }
            else if (valueOptions.contains (arg))
            {
                if (i + 1 >= args.size())
                    return UsageError { arg + " needs a value" };

                value = args[++i];
            }

            if (! valueOptions.contains (arg))
                return UsageError { "unknown option " + args[i] };

            if (arg == "--target")
            {
                const auto ceiling = ceilingForTarget (value);
                if (! ceiling)
                    return UsageError { "--target must be 0, -3 or -6, not " + value.quoted() };
                options.settings.ceilingDb = *ceiling;
            }
            else if (arg == "--quality")
            {
                const auto factor = factorForQuality (value);
                if (! factor)
                    return UsageError { "--quality must be normal, hq or ultra, not " + value.quoted() };
                options.settings.oversamplingFactor = *factor;
            }
            else if (arg == "--block-samples")
            {
                const auto samples = positiveInt (value);
                if (! samples)
                    return UsageError { "--block-samples must be a whole number from 1 to 2147483647, not " + value.quoted() };
                options.settings.readBlockSamples = *samples;
            }
            else if (value.isEmpty())
            {
                return UsageError { arg + " needs a file name" };
            }
            else if (arg == "--output")
            {
                options.output = value;
            }
            else if (arg == "--dump-speech-mask")
            {
                options.settings.speechMaskDumpPath = juce::File::getCurrentWorkingDirectory().getChildFile (value);
            }
            else if (arg == "--dump-gate")
            {
                options.settings.gateCurveDumpPath = juce::File::getCurrentWorkingDirectory().getChildFile (value);
            }
        }

        if (! options.help && options.input.isEmpty())
            return UsageError { "no INPUT file given" };

        return {};
    }

    // Stage and percent on stderr: one line rewritten in place on a terminal,
    // otherwise a plain line whenever the stage or the whole percent changes.
    class ProgressPrinter
    {
    public:
        ProgressPrinter() : onTerminal (isatty (STDERR_FILENO) != 0) {}

        void show (float progress, const juce::String& stage)
        {
            // The small allowance keeps a value like 0.19999999 from showing as 19 %.
            const auto percent = (int) std::floor (progress * 100.0f + 0.001f);

            if (percent == lastPercent && stage == lastStage)
                return;

            lastPercent = percent;
            lastStage = stage;
            const auto line = stage + " " + juce::String (percent) + "%";

            if (onTerminal)
                std::cerr << "\r\x1b[K" << line << std::flush;
            else
                std::cerr << line << "\n" << std::flush;

            lineOpen = onTerminal;
        }

        void finish()
        {
            if (lineOpen)
                std::cerr << "\n" << std::flush;

            lineOpen = false;
        }

    private:
        const bool onTerminal;
        bool lineOpen = false;
        int lastPercent = -1;
        juce::String lastStage;
    };
}

int main (int argc, char* argv[])
{
    juce::StringArray args;

    for (int i = 1; i < argc; ++i)
        args.add (juce::String::fromUTF8 (argv[i]));

    Options options;

    if (const auto error = parse (args, options))
    {
        std::cerr << "veldra-render: " << error->message << "\n" << usageLine
                  << "Try 'veldra-render --help' for more.\n";
        return 2;
    }

    if (options.help)
    {
        std::cout << usageLine << helpText;
        return 0;
    }

    std::signal (SIGINT, requestCancel);
    std::signal (SIGTERM, requestCancel);

    const auto cwd = juce::File::getCurrentWorkingDirectory();
    const auto input = cwd.getChildFile (options.input);
    const auto output = options.output.isNotEmpty() ? cwd.getChildFile (options.output) : makeOutputFile (input);

    ProgressPrinter printer;
    ProgressCallback progress = [&printer] (float value, const juce::String& stage) { printer.show (value, stage); };
    LevelCallback level;

    const auto result = renderEnhancedFile (input, output, options.settings, progress, cancelRequested, level);
    printer.finish();

    std::cout << resultToJson (result) << std::endl;

    if (! result.ok)
    {
        std::cerr << "veldra-render: " << result.error << "\n";
        return 1;
    }

    std::cerr << "Written: " << result.output.getFullPathName() << "\n";
    return 0;
}
