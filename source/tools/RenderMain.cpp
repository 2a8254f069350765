// veldra-render: enhances one recording from the command line. Progress goes
// to stderr, the result as one line of JSON to stdout; the exit status is 0
// when the file was written, 1 when the input is missing or the engine failed,
// and 2 on a usage error.

#include "engine/Enhancer.h"
#include "engine/OutputFile.h"
#include "engine/PathText.h"
#include "engine/SameFile.h"
#include "engine/UserChoices.h"

#include <csignal>
#include <cstdio>
#include <iostream>
#include <list>
#include <optional>
#include <string>
#include <thread>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

namespace
{
    const char* const usageLine =
        "usage: veldra-render [--target 0|-3|-6] [--quality normal|hq|ultra] [--output FILE]\n"
        "                     [--levelling-only] [--dump-speech-mask FILE] [--dump-gate FILE]\n"
        "                     [--block-samples N] [--] INPUT\n";

    const char* const helpText =
        "\n"
        "Enhances one recording (WAV/BWF, AIFF, FLAC, MP3, Ogg Vorbis) into a 24-bit WAV file\n"
        "(RF64 once it passes 4 GB).\n"
        "\n"
        "  INPUT                    the recording to enhance\n"
        "  --target 0|-3|-6         Target Output Level in dB: the true-peak ceiling is\n"
        "                           -0.3, -3 or -6 dBFS (default -3)\n"
        "  --quality normal|hq|ultra  oversampling of the clipper and limiter: 1x, 2x or 4x\n"
        "                           (default ultra)\n"
        "  --output FILE            where to write the result, a name ending in .wav (any case)\n"
        "                           (default: INPUT's name without its extension followed by\n"
        "                           _VELDRA.wav, beside INPUT, or in the VELDRA folder of your\n"
        "                           documents when that folder cannot be written). Folders on\n"
        "                           FILE's path that do not exist yet are created. When FILE\n"
        "                           cannot be written, a numbered sibling or the documents folder\n"
        "                           is used; the JSON's \"output\" says where.\n"
        "  --levelling-only         high-pass, stereo repair and levelling only, in one pass\n"
        "  --dump-speech-mask FILE  write the speech mask there: one byte (0 or 1) per 10-ms frame\n"
        "  --dump-gate FILE         write the gate curve there: one 32-bit float (dB) per frame\n"
        "                           (not with --levelling-only, which has no gate)\n"
        "                           The folder of a dump must exist already.\n"
        "  --block-samples N        samples read per block (default 32768, at most 1048576;\n"
        "                           rounded to whole 10-ms frames, at least 16 frames, and no\n"
        "                           longer than INPUT)\n"
        "  -h, --help               show this text\n"
        "\n"
        "The output is always a 24-bit WAV file, so --output must end in .wav. --output and the\n"
        "dumps may not name a folder; no output or dump may be a device, a socket or a FIFO,\n"
        "none may be INPUT, and no two of them may be one file, also through a link or another\n"
        "spelling of the path; the output's fallback in the documents folder counts too. Such a\n"
        "command line is refused before anything is read or written. Arguments after -- are\n"
        "not options: INPUT may then start with -.\n"
        "\n"
        "Progress is shown on stderr. The result is printed on stdout as one line of JSON.\n"
        "Ctrl-C, SIGTERM or SIGHUP (a closed terminal) cancels the run; a second one stops at\n"
        "once. Either way the unfinished file is removed, and an earlier file at the output\n"
        "name is replaced only when the new one is complete.\n"
        "\n"
        "Exit status: 0 the file was written; 1 INPUT does not exist or the engine failed (the\n"
        "reason on stderr); 2 the command line was wrong.\n";

    //==============================================================================
    // Stop signals (SIGINT, SIGTERM, SIGHUP). The first asks the engine to
    // cancel; it then removes its unfinished files itself. A second one stops
    // at once, and the handler removes the hidden files the output and the
    // dumps are written to, each handed over before that file was made (those
    // already put in place are no longer there). The handler only touches
    // lock-free atomics and calls unlinkat, signal and raise, which are safe
    // there.

    // The hidden file as its folder's descriptor and its name there: its
    // whole path may be longer than the system takes.
    struct TemporaryFile
    {
        int folder = AT_FDCWD;
        std::string name;
        const TemporaryFile* earlier = nullptr;
    };

    std::atomic<bool> cancelRequested { false };
    std::atomic<int> stopSignalsSeen { 0 };
    std::atomic<const TemporaryFile*> newestTemporaryFile { nullptr };

    static_assert (std::atomic<int>::is_always_lock_free && std::atomic<const TemporaryFile*>::is_always_lock_free);

    extern "C" void onStopSignal (int signalNumber)
    {
        if (stopSignalsSeen.fetch_add (1) == 0)
        {
            cancelRequested.store (true);
            return;
        }

        for (const auto* hidden = newestTemporaryFile.load(); hidden != nullptr; hidden = hidden->earlier)
            ::unlinkat (hidden->folder, hidden->name.c_str(), 0);

        // End as this signal ends a program, so the caller sees which one it was.
        ::signal (signalNumber, SIG_DFL);
        ::raise (signalNumber);
    }

    // Installs the handler for the stop signals, and has them all taken by a
    // thread that does nothing else. A signal sent to the process goes to
    // its main thread first; while that thread waits in a call that cannot
    // be interrupted (forcing the output to disk takes seconds on a slow or
    // network disk), the signal would wait with it, and a second one of the
    // same kind sent meanwhile would be merged into the first and lost. The
    // main thread, and every thread it starts later, block them.
    void installStopSignals()
    {
        const int stopSignals[] = { SIGINT, SIGTERM, SIGHUP };
        sigset_t handled;
        sigemptyset (&handled);

        struct sigaction action {};
        action.sa_handler = onStopSignal;
        action.sa_flags = SA_RESTART;   // reads and writes go on until the engine sees the flag
        sigemptyset (&action.sa_mask);

        // While the handler runs for one signal the others wait, so a second
        // signal always finds the first one counted.
        for (const auto signalNumber : stopSignals)
            sigaddset (&action.sa_mask, signalNumber);

        for (const auto signalNumber : stopSignals)
        {
            struct sigaction previous {};
            sigaction (signalNumber, nullptr, &previous);

            // Started under nohup: a closed terminal is not meant to end the run.
            if (signalNumber == SIGHUP && previous.sa_handler == SIG_IGN)
                continue;

            sigaction (signalNumber, &action, nullptr);
            sigaddset (&handled, signalNumber);
        }

        // Started before the signals are blocked, the thread keeps them open.
        std::thread ([] { for (;;) ::pause(); }).detach();
        pthread_sigmask (SIG_BLOCK, &handled, nullptr);
    }

    // Hands one of the engine's hidden files to the signal handler, in front
    // of those handed over before. Every one stays in memory, its folder open,
    // for good, even while the program ends: the handler may be walking them
    // on another thread.
    void announceTemporaryFile (const juce::File& file)
    {
        static auto& files = *new std::list<TemporaryFile>();
        const auto path = file.getFullPathName().toStdString();
        const auto folder = ::open (folderBytesOf (path).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);

        const auto* earlier = newestTemporaryFile.load();
        files.push_back (folder >= 0 ? TemporaryFile { folder, nameBytesOf (path), earlier }
                                     : TemporaryFile { AT_FDCWD, path, earlier });
        newestTemporaryFile.store (&files.back());
    }

    //==============================================================================
    constexpr int maxReadBlockSamples = 1 << 20;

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

    // The option of a table whose command-line name is text.
    template <typename Choice, size_t size>
    const Choice* findChoice (const std::array<Choice, size>& choices, const juce::String& text)
    {
        for (const auto& choice : choices)
            if (text == choice.commandLineName)
                return &choice;

        return nullptr;
    }

    // "OPTION must be a, b or c, not "value""
    template <typename Choice, size_t size>
    UsageError notAChoice (const juce::String& option, const std::array<Choice, size>& choices, const juce::String& value)
    {
        auto names = namesOf (choices, &Choice::commandLineName);
        const auto last = names[names.size() - 1];
        names.remove (names.size() - 1);
        return { option + " must be " + names.joinIntoString (", ") + " or " + last + ", not " + value.quoted() };
    }

    std::optional<int> wholeNumber (const juce::String& text, int minimum, int maximum)
    {
        if (text.isEmpty() || ! text.containsOnly ("0123456789") || text.length() > 10)
            return {};

        const auto value = text.getLargeIntValue();

        if (value < minimum || value > maximum)
            return {};

        return (int) value;
    }

    // A path that can only name a folder: it ends in a separator, "." or "..".
    bool namesAFolder (const juce::String& path)
    {
        const auto last = path.fromLastOccurrenceOf ("/", false, false);
        return last.isEmpty() || last == "." || last == "..";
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
            if (arg == "--levelling-only")        { options.settings.engineMode = EngineMode::levellingOnly; continue; }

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
                // "-0" is 0 dB too.
                const auto* target = findChoice (targetChoices, value == "-0" ? juce::String ("0") : value);
                if (target == nullptr)
                    return notAChoice (arg, targetChoices, value);
                options.settings.ceilingDb = target->ceilingDb;
            }
            else if (arg == "--quality")
            {
                const auto* quality = findChoice (qualityChoices, value.toLowerCase());
                if (quality == nullptr)
                    return notAChoice (arg, qualityChoices, value);
                options.settings.oversamplingFactor = quality->oversamplingFactor;
            }
            else if (arg == "--block-samples")
            {
                const auto samples = wholeNumber (value, 1, maxReadBlockSamples);
                if (! samples)
                    return UsageError { "--block-samples must be a whole number from 1 to "
                                        + juce::String (maxReadBlockSamples) + ", not " + value.quoted() };
                options.settings.readBlockSamples = *samples;
            }
            else if (value.isEmpty())
            {
                return UsageError { arg + " needs a file name" };
            }
            else if (namesAFolder (value))
            {
                return UsageError { arg + " names a folder, not a file: " + value };
            }
            else if (arg == "--output")
            {
                options.output = value;
            }
            else if (arg == "--dump-speech-mask")
            {
                options.settings.speechMaskDumpPath = childOf (juce::File::getCurrentWorkingDirectory(), value);
            }
            else if (arg == "--dump-gate")
            {
                options.settings.gateCurveDumpPath = childOf (juce::File::getCurrentWorkingDirectory(), value);
            }
        }

        if (! options.help && options.input.isEmpty())
            return UsageError { "no INPUT file given" };

        if (options.settings.engineMode == EngineMode::levellingOnly && options.settings.gateCurveDumpPath != juce::File())
            return UsageError { "--dump-gate cannot be used with --levelling-only, which has no gate" };

        return {};
    }

    //==============================================================================
    // "a", or "a (as b)" when the second path spells the same file otherwise.
    juce::String describeSameFile (const juce::File& first, const juce::File& second)
    {
        const auto text = pathText (first);
        return first == second ? text : text + " (as " + pathText (second) + ")";
    }

    struct WrittenFile
    {
        juce::String name;   // how the command line named it
        juce::File file;
        bool named = true;   // false for the default output and the fallback
    };

    // Refuses any written file that is the input, or two written files that
    // are one file: either would destroy the recording or one of the results.
    std::optional<UsageError> findPathClash (const juce::File& input, const std::vector<WrittenFile>& written)
    {
        for (size_t i = 0; i < written.size(); ++i)
        {
            const auto& each = written[i];

            if (isSameFile (each.file, input))
                return UsageError { each.name + " would overwrite the INPUT file " + describeSameFile (input, each.file) };

            for (size_t earlier = 0; earlier < i; ++earlier)
                if (isSameFile (written[earlier].file, each.file))
                    return UsageError { written[earlier].name + " and " + each.name + " name the same file "
                                        + describeSameFile (written[earlier].file, each.file) };
        }

        return {};
    }

    // Refuses a written path where something other than a regular file is:
    // the output would be renamed over it and a dump would replace it, a
    // device node included. A new file is fine. A folder where the default
    // output or its fallback would go is no mistake of the command line: the
    // engine then writes a numbered sibling beside it.
    std::optional<UsageError> findWhatIsNotAFile (const std::vector<WrittenFile>& written)
    {
        for (const auto& [name, file, named] : written)
        {
            const auto* kind = nonRegularKindAt (file);

            if (kind == nullptr)
                continue;

            const auto path = pathText (file);

            if (isFolderAt (file))
            {
                if (! named)
                    continue;

                return UsageError { name + " names a folder, not a file: " + path };
            }

            return UsageError { name + " names " + kind + ", not a regular file: " + path };
        }

        return {};
    }

    // A dump is written only once the whole render is done: a folder that is
    // not there is refused before the work starts, not after it.
    std::optional<UsageError> findDumpWithoutFolder (const Options& options)
    {
        const std::pair<const char*, juce::File> dumps[] = { { "--dump-speech-mask", options.settings.speechMaskDumpPath },
                                                             { "--dump-gate", options.settings.gateCurveDumpPath } };

        for (const auto& [name, file] : dumps)
            if (file != juce::File() && ! parentOf (file).isDirectory())
                return UsageError { juce::String (name) + " is in a folder that does not exist: " + pathText (parentOf (file)) };

        return {};
    }

    // The output is always a WAV file, and its name says so.
    std::optional<UsageError> findOutputNotNamedWav (const Options& options, const juce::File& output)
    {
        if (options.output.isNotEmpty() && ! hasExtension (output, ".wav"))
            return UsageError { "--output must be a .wav file (the output is always a 24-bit WAV), not "
                                + options.output.quoted() };

        return {};
    }

    std::vector<WrittenFile> writtenFiles (const Options& options, const juce::File& output)
    {
        std::vector<WrittenFile> written { options.output.isNotEmpty() ? WrittenFile { "--output", output }
                                                                          : WrittenFile { "the default output", output, false } };

        if (options.settings.speechMaskDumpPath != juce::File())
            written.push_back ({ "--dump-speech-mask", options.settings.speechMaskDumpPath });

        if (options.settings.gateCurveDumpPath != juce::File())
            written.push_back ({ "--dump-gate", options.settings.gateCurveDumpPath });

        // When the output's folder cannot be written, the engine writes a file
        // of the same name in the documents folder instead, replacing whatever
        // is there: with an --output named like INPUT, that can be INPUT.
        const auto fallback = childOf (getOutputFallbackFolder(), nameOf (output));

        if (! isSameFile (fallback, output))
            written.push_back ({ "the output's fallback in the documents folder", fallback, false });

        return written;
    }

    //==============================================================================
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

    int usageFailure (const UsageError& error)
    {
        std::cerr << "veldra-render: " << printableText (error.message) << "\n" << usageLine
                  << "Try 'veldra-render --help' for more.\n";
        return 2;
    }

    // Like an input the engine cannot open: a result on stdout, the reason on stderr.
    int engineFailure (const EnhanceResult& result, const juce::String& detail = {})
    {
        std::cout << resultToJson (result) << std::endl;
        std::cerr << "veldra-render: " << printableText (result.error + detail) << "\n";
        return 1;
    }
}

int main (int argc, char* argv[])
{
    juce::StringArray args;

    for (int i = 1; i < argc; ++i)
        args.add (textOfPathBytes (argv[i]));

    Options options;

    if (const auto error = parse (args, options))
        return usageFailure (*error);

    if (options.help)
    {
        std::cout << usageLine << helpText;
        return 0;
    }

    installStopSignals();
    options.settings.onTemporaryFile = announceTemporaryFile;

    const auto cwd = juce::File::getCurrentWorkingDirectory();
    const auto input = childOf (cwd, options.input);
    const auto output = options.output.isNotEmpty() ? childOf (cwd, options.output) : makeOutputFile (input);

    const auto written = writtenFiles (options, output);

    if (const auto notAFile = findWhatIsNotAFile (written))
        return usageFailure (*notAFile);

    if (const auto notWav = findOutputNotNamedWav (options, output))
        return usageFailure (*notWav);

    if (const auto noFolder = findDumpWithoutFolder (options))
        return usageFailure (*noFolder);

    if (const auto clash = findPathClash (input, written))
        return usageFailure (*clash);

    if (! input.exists())
    {
        EnhanceResult missing;
        missing.error = EnhanceResult::inputMissingText;
        return engineFailure (missing, ": " + pathText (input));
    }

    ProgressPrinter printer;
    ProgressCallback progress = [&printer] (float value, const juce::String& stage) { printer.show (value, stage); };
    LevelCallback level;

    const auto result = renderEnhancedFile (input, output, options.settings, progress, cancelRequested, level);
    printer.finish();

    if (! result.ok)
        return engineFailure (result);

    std::cout << resultToJson (result) << std::endl;
    std::cerr << "Written: " << printablePath (result.output) << "\n";
    return 0;
}
