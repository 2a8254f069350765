#include "engine/PathText.h"
#include "support/AudioFixtures.h"
#include "support/CaseFoldingDisk.h"
#include "support/DamagedFiles.h"
#include "support/FuseMount.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

using namespace fixtures;

namespace
{
    struct ToolRun
    {
        int exitCode = -1;
        juce::String out, err;
    };

    // Runs veldra-render in the folder with the arguments; stdout and stderr
    // are kept apart. script, when given, replaces the plain call: a bash
    // script that sees the tool as "$0" and the arguments as "$@".
    //
    // The stop signals start at their defaults, as from a terminal, however
    // this test program was started: a signal ignored here (nohup ignores
    // SIGHUP) would be ignored by the renderer too, and a shell cannot undo
    // that for what it starts. A script that wants one ignored says so.
    ToolRun runTool (const juce::File& folder, const juce::StringArray& args, const juce::String& script = {})
    {
        const auto errFile = folder.getChildFile ("stderr.txt");
        const auto outFile = folder.getChildFile ("stdout.txt");
        const auto call = script.isNotEmpty() ? script : juce::String ("\"$0\" \"$@\"");
        juce::StringArray command { "/usr/bin/env", "--default-signal=HUP,INT,TERM", "/bin/bash", "-c",
                                    "cd " + folder.getFullPathName().quoted ('\'') + " && { " + call + "; } >"
                                        + outFile.getFullPathName().quoted ('\'') + " 2>"
                                        + errFile.getFullPathName().quoted ('\''),
                                    VELDRA_RENDER_PATH };
        command.addArray (args);

        ToolRun run;
        juce::ChildProcess process;

        if (process.start (command, 0) && process.waitForProcessToFinish (120000))
            run.exitCode = (int) process.getExitCode();

        run.out = outFile.loadFileAsString();
        run.err = errFile.loadFileAsString();
        return run;
    }

    const juce::String sentence = "Every option of the renderer is checked with a short recording.";

    juce::File writeSpeechFile (const ScratchFolder& scratch, const juce::String& name, double rate = 48000)
    {
        const auto spoken = speech (sentence, rate);
        juce::AudioBuffer<float> audio (2, spoken.getNumSamples() + (int) rate);
        audio.clear();
        addNoise (audio, -66.0f);
        mixIn (audio, spoken, (int) (0.5 * rate));
        audio.applyGain (1, 0, audio.getNumSamples(), 0.5f);   // the right channel quieter
        const auto file = scratch.file (name);
        writeWav (file, audio, rate);
        return file;
    }

    // The script lines that wait until condition (a shell command) holds, or
    // until a minute has passed by the clock. A machine whose CPUs are all
    // busy may give the renderer only a sliver of time, so the wait starts no
    // process per look (a forked sleep would take its share as well): read
    // times out on a pipe that this shell holds open at both ends.
    juce::String waitUntil (const juce::String& condition)
    {
        return "exec 7<> <(:); end=$((SECONDS + 60)); "
               "until " + condition + " || [ $SECONDS -ge $end ]; do read -t 0.01 -u 7; done; ";
    }

    // The script lines that wait until the renderer started as $pid is
    // writing its hidden temporary file, and note on stderr that it was.
    const juce::String waitForTemporaryFile =
        waitUntil ("{ set -- .*.part; [ -e \"$1\" ]; }") + "[ -e \"$1\" ] && echo 'temporary file seen' >&2; ";

    // A folder on a file system whose fsync waits until the test lets it go
    // (support/held-sync-fs.py), as a slow or network disk keeps a program
    // waiting there: the file control/syncing shows that it waits, and a
    // file control/release lets it go.
    class HeldSyncDisk
    {
    public:
        explicit HeldSyncDisk (const ScratchFolder& scratch)
            : folder (scratch.file ("disk")), control (madeFolder (scratch.file ("control"))),
              mount ("held-sync-fs.py", { madeFolder (scratch.file ("disk-root")).getFullPathName(), control.getFullPathName() },
                     folder)
        {
        }

        // A held fsync goes before the disk is unmounted.
        ~HeldSyncDisk()     { control.getChildFile ("release").create(); }

        /** Lets a held fsync go, and holds the next one again. */
        void reset()
        {
            control.getChildFile ("syncing").deleteFile();
            control.getChildFile ("release").deleteFile();
        }

        const juce::File folder, control;
        const FuseMount mount;

    private:
        static juce::File madeFolder (const juce::File& folder)
        {
            folder.createDirectory();
            return folder;
        }
    };
}

TEST (RenderTool, HelpDescribesEveryOption)
{
    ScratchFolder scratch;
    const auto run = runTool (scratch.getFolder(), { "--help" });
    EXPECT_EQ (run.exitCode, 0);

    for (auto option : { "--target", "--quality", "--output", "--levelling-only", "--dump-speech-mask",
                         "--dump-gate", "--block-samples", "1048576", "INPUT", "Ctrl-C", "SIGHUP", "Exit status",
                         "24-bit WAV", "RF64", "must end in .wav", "The folder of a dump must exist already.", "Folders on\n"
                         "                           FILE's path that do not exist yet are created." })
        EXPECT_TRUE (run.out.contains (option)) << option;
}

TEST (RenderTool, UsageErrorsExitWithTwoAndPrintNoResult)
{
    ScratchFolder scratch;
    writeSpeechFile (scratch, "talk.wav");

    const std::vector<juce::StringArray> cases {
        {},
        { "talk.wav", "other.wav" },
        { "--target", "5", "talk.wav" },
        { "--target=-2", "talk.wav" },
        { "--quality", "best", "talk.wav" },
        { "--block-samples", "abc", "talk.wav" },
        { "--block-samples", "0", "talk.wav" },
        { "--block-samples", "99999999999", "talk.wav" },
        { "--block-samples", "1048577", "talk.wav" },
        { "--frobnicate", "talk.wav" },
        { "talk.wav", "--output" },
        { "--dump-gate=", "talk.wav" },
    };

    for (const auto& args : cases)
    {
        const auto run = runTool (scratch.getFolder(), args);
        EXPECT_EQ (run.exitCode, 2) << args.joinIntoString (" ");
        EXPECT_EQ (run.out, "") << args.joinIntoString (" ");
        EXPECT_TRUE (run.err.contains ("usage: veldra-render")) << args.joinIntoString (" ");
    }
}

TEST (RenderTool, EngineFailuresExitWithOneAndTheErrorText)
{
    ScratchFolder scratch;
    scratch.file ("notes.wav").replaceWithText ("not audio");
    juce::AudioBuffer<float> zeros (1, 48000);
    zeros.clear();
    writeWav (scratch.file ("zeros.wav"), zeros, 48000);
    writeWav (scratch.file ("rate.wav"), tone (7999, 1, 8000, 440, 0.5f), 7999);
    writeWav (scratch.file ("tone.wav"), tone (48000, 1, 144000, 1000, 0.3f), 48000);
    writeWav (scratch.file ("empty.wav"), juce::AudioBuffer<float> (1, 0), 48000);
    writeSpeechFile (scratch, "talk.wave");

    // Its result's name, 246 bytes + "_VELDRA.wav", is longer than a file
    // system takes: refused before any audio is read.
    const auto longName = repeatToBytes ({}, "a", 246) + ".wav";
    writeSpeechFile (scratch, longName);

    // No regular files: refused at once, as what they are (a FIFO with no
    // writer is not waited on).
    ASSERT_EQ (::mkfifo (scratch.file ("stream.wav").getFullPathName().toRawUTF8(), 0600), 0);
    ASSERT_TRUE (juce::File ("/dev/zero").createSymbolicLink (scratch.file ("zero.wav"), false));

    // A recording this user may not read. Root reads it anyway, so as root
    // the renderer runs as the ordinary user nobody.
    const auto locked = writeSpeechFile (scratch, "locked.wav");
    ASSERT_EQ (::chmod (locked.getFullPathName().toRawUTF8(), 0), 0);
    const bool asRoot = ::geteuid() == 0;
    const juce::String asNobody = "runuser -u nobody -- \"$0\" \"$@\"";
    const bool nobodyCanRun = asRoot && runTool (scratch.getFolder(), {}, "runuser -u nobody -- test -x \"$0\"").exitCode == 0;

    struct Case { juce::String name; const char* error; bool byOrdinaryUser = false; bool analysed = false; };
    const Case cases[] = {
        { "notes.wav", "Could not open this audio file (unsupported format?)" },
        { "talk.wave", "Could not open this audio file (unsupported format?)" },
        { "locked.wav", "Could not open this audio file (permission denied)", true },
        { "stream.wav", "Could not open this audio file (a FIFO, not a regular file)" },
        { "zero.wav", "Could not open this audio file (a device, not a regular file)" },
        { "rate.wav", "The file is empty or has an unsupported sample rate" },
        { "empty.wav", "The file is empty or has an unsupported sample rate" },
        { "zeros.wav", "The file is (almost) silent", false, true },
        { "tone.wav", "No speech found in this file", false, true },
        { "missing.wav", "The file does not exist" },
        { longName, "Cannot write the output file (its name is too long)" },
    };

    for (const auto& [name, error, byOrdinaryUser, analysed] : cases)
    {
        if (byOrdinaryUser && asRoot && ! nobodyCanRun)
            continue;

        const auto script = byOrdinaryUser && asRoot ? asNobody : juce::String();
        const auto run = runTool (scratch.getFolder(), { "--levelling-only", name }, script);
        EXPECT_EQ (run.exitCode, 1) << name;
        EXPECT_TRUE (run.err.contains (error)) << name << ": " << run.err;
        EXPECT_EQ (run.err.contains ("Analysing"), analysed) << name << ": " << run.err;

        const auto json = juce::JSON::parse (run.out);
        EXPECT_FALSE ((bool) json["ok"]) << name;
        EXPECT_EQ (json["error"].toString(), error) << name;
    }

    if (asRoot && ! nobodyCanRun)
        GTEST_SKIP() << "running as root, and the user nobody cannot run " << VELDRA_RENDER_PATH
                     << " (runuser -u nobody): the unreadable file was not checked";
}

TEST (RenderTool, LevellingOnlyRenderPrintsTheResultAsJson)
{
    ScratchFolder scratch;
    const auto input = writeSpeechFile (scratch, "talk.wav");
    const auto run = runTool (scratch.getFolder(), { "--levelling-only", "--dump-speech-mask", "mask.bin", "talk.wav" });

    ASSERT_EQ (run.exitCode, 0) << run.err;
    EXPECT_EQ (run.out.trimEnd().indexOfChar ('\n'), -1);   // one line

    const auto json = juce::JSON::parse (run.out);
    ASSERT_NE (json.getDynamicObject(), nullptr);
    EXPECT_EQ (json.getDynamicObject()->getProperties().size(), 45);
    EXPECT_TRUE ((bool) json["ok"]);
    EXPECT_EQ (json["output"].toString(), scratch.file ("talk_VELDRA.wav").getFullPathName());
    EXPECT_EQ ((int) json["channels"], 2);
    EXPECT_EQ ((double) json["sampleRate"], 48000.0);

    const auto out = readAudio (scratch.file ("talk_VELDRA.wav"));
    EXPECT_EQ (out.bitsPerSample, 24);
    EXPECT_EQ (out.buffer.getNumSamples(), readAudio (input).buffer.getNumSamples());
    EXPECT_TRUE (scratch.file ("mask.bin").existsAsFile());

    // Progress as plain lines when stderr is no terminal.
    EXPECT_TRUE (run.err.contains ("Analysing 0%\n"));
    EXPECT_TRUE (run.err.contains ("Analysing 20%\n"));
}

namespace
{
    // A 2-MB tmpfs on a folder, filled to its last byte by fill(): a file
    // written there comes out short, as on a full disk. Unmounted when this
    // goes. Mounting needs root; without it isMounted() is false.
    class FullDisk
    {
    public:
        explicit FullDisk (const juce::File& folderToUse) : folder (folderToUse)
        {
            folder.createDirectory();
            mounted = ::mount ("tmpfs", folder.getFullPathName().toRawUTF8(), "tmpfs", 0, "size=2m") == 0;
        }

        ~FullDisk()
        {
            if (mounted)
                ::umount2 (folder.getFullPathName().toRawUTF8(), MNT_DETACH);
        }

        bool isMounted() const noexcept { return mounted; }

        void fill() const
        {
            juce::FileOutputStream filler (folder.getChildFile ("filler"), 4096);
            const std::vector<char> page (4096, 'x');

            while (filler.write (page.data(), page.size()))
            {
            }
        }

        const juce::File folder;

    private:
        bool mounted = false;
    };
}

TEST (RenderTool, ADumpThatCannotBeWrittenFailsAndKeepsTheEarlierFiles)
{
    ScratchFolder scratch;
    writeSpeechFile (scratch, "talk.wav");
    FullDisk disk (scratch.file ("full"));

    if (! disk.isMounted())
        GTEST_SKIP() << "mounting a tmpfs needs root";

    const auto dump = disk.folder.getChildFile ("dump.bin");
    dump.replaceWithText ("the earlier dump");
    disk.fill();

    for (const auto* option : { "--dump-speech-mask", "--dump-gate" })
    {
        const auto output = scratch.file ("talk_VELDRA.wav");
        output.replaceWithText ("the earlier result");

        const auto run = runTool (scratch.getFolder(), { option, "full/dump.bin", "talk.wav" });
        EXPECT_EQ (run.exitCode, 1) << option;
        EXPECT_TRUE (run.err.endsWith ("\nveldra-render: Write failed (disk full?)\n")) << option << ": " << run.err;

        const auto json = juce::JSON::parse (run.out);
        EXPECT_FALSE ((bool) json["ok"]) << option;
        EXPECT_EQ (json["error"].toString(), "Write failed (disk full?)") << option;

        EXPECT_EQ (dump.loadFileAsString(), "the earlier dump") << option;
        EXPECT_EQ (disk.folder.findChildFiles (juce::File::findFiles, false, "*").size(), 2) << option;   // dump, filler
        EXPECT_EQ (output.loadFileAsString(), "the earlier result") << option;
        EXPECT_EQ (countHiddenFiles (scratch.getFolder()), 0) << option;
    }
}

TEST (RenderTool, AFileSizeLimitEndsTheRunWithItsTextAndKeepsTheEarlierFile)
{
    // ulimit -f 1000: the result (1.5 MB) cannot be written whole. A write
    // past the limit would raise SIGXFSZ, which ends the renderer without a
    // word and leaves its hidden file.
    ScratchFolder scratch;
    writeSpeechFile (scratch, "talk.wav");
    const auto output = scratch.file ("talk_VELDRA.wav");
    output.replaceWithText ("the earlier result");

    const auto run = runTool (scratch.getFolder(), { "talk.wav" }, "ulimit -f 1000 && exec \"$0\" \"$@\"");
    EXPECT_EQ (run.exitCode, 1) << run.err;
    EXPECT_TRUE (run.err.endsWith ("\nveldra-render: Write failed (file too large)\n")) << run.err;
    EXPECT_EQ (juce::JSON::parse (run.out)["error"].toString(), "Write failed (file too large)") << run.out;
    EXPECT_EQ (output.loadFileAsString(), "the earlier result");
    EXPECT_EQ (countHiddenFiles (scratch.getFolder()), 0);
}

TEST (RenderTool, OutputOptionChoosesTheFile)
{
    ScratchFolder scratch;
    writeSpeechFile (scratch, "talk.wav");
    const auto run = runTool (scratch.getFolder(), { "--output=renders/mine.wav", "--levelling-only", "talk.wav" });

    ASSERT_EQ (run.exitCode, 0) << run.err;
    EXPECT_TRUE (scratch.file ("renders/mine.wav").existsAsFile());
    EXPECT_FALSE (scratch.file ("talk_VELDRA.wav").exists());
    EXPECT_EQ (juce::JSON::parse (run.out)["output"].toString(), scratch.file ("renders/mine.wav").getFullPathName());
}

TEST (RenderTool, AFolderAtTheDefaultNameGetsANumberedSibling)
{
    // Nobody named the folder on the command line: the result goes beside it.
    ScratchFolder scratch;
    writeSpeechFile (scratch, "talk.wav");
    scratch.file ("talk_VELDRA.wav").createDirectory();
    const auto run = runTool (scratch.getFolder(), { "--levelling-only", "talk.wav" });

    ASSERT_EQ (run.exitCode, 0) << run.err;
    EXPECT_EQ (juce::JSON::parse (run.out)["output"].toString(), scratch.file ("talk_VELDRA(2).wav").getFullPathName());
    EXPECT_TRUE (scratch.file ("talk_VELDRA(2).wav").existsAsFile());
    EXPECT_TRUE (scratch.file ("talk_VELDRA.wav").isDirectory());
}

TEST (RenderTool, RendersSideBySideThatNeedANumberedSiblingEachGetOneOfTheirOwn)
{
    // A folder stands at the default output name, so every run goes to a
    // numbered sibling of talk_VELDRA.wav. Five start at once, each on a
    // recording of its own length that shares the name talk: a minute of
    // silence after the sentence, and a second more for each.
    ScratchFolder scratch;
    scratch.file ("talk_VELDRA.wav").createDirectory();
    const auto opening = speech (sentence, 8000);
    const juce::StringArray inputs { "talk.wav", "talk.bwf", "talk.WAV", "talk.Wav", "talk.BWF" };
    std::map<juce::String, int64_t> lengthOf;

    for (int i = 0; i < inputs.size(); ++i)
    {
        writeSparseWav (scratch.file (inputs[i]), 60 + i, opening);
        lengthOf[inputs[i]] = readAudio (scratch.file (inputs[i])).buffer.getNumSamples();
    }

    const auto run = runTool (scratch.getFolder(), inputs,
                              "for input; do \"$0\" --levelling-only \"$input\" >\"$input.json\" 2>/dev/null & done; wait");
    ASSERT_EQ (run.exitCode, 0) << run.err;

    std::set<juce::String> outputs;

    for (const auto& input : inputs)
    {
        const auto json = juce::JSON::parse (scratch.file (input + ".json"));
        ASSERT_TRUE ((bool) json["ok"]) << input << ": " << json["error"].toString();

        const juce::File output (json["output"].toString());
        EXPECT_TRUE (output.getFileName().startsWith ("talk_VELDRA(")) << input << ": " << output.getFullPathName();
        EXPECT_EQ ((juce::int64) json["lengthSamples"], lengthOf[input]) << input;
        EXPECT_EQ (readAudio (output).buffer.getNumSamples(), lengthOf[input]) << input << ": " << output.getFileName();
        outputs.insert (output.getFullPathName());
    }

    EXPECT_EQ (outputs.size(), (size_t) inputs.size());
    EXPECT_TRUE (scratch.file ("talk_VELDRA.wav").isDirectory());
    EXPECT_EQ (countHiddenFiles (scratch.getFolder()), 0);
}

TEST (RenderTool, NamesThatAreNotUtf8AreWrittenAndReportedByTheirBytes)
{
    namespace fs = std::filesystem;

    // A juce::String that holds the bytes as they are, as argv gets them.
    const auto asArgument = [] (const std::string& bytes)
    {
        return juce::String (juce::CharPointer_UTF8 (bytes.data()), juce::CharPointer_UTF8 (bytes.data() + bytes.size()));
    };

    struct NameCase
    {
        const char* what;
        std::string argument;     // INPUT, or the --output name
        bool isOutput;
        std::string written;      // the name of the file written
        const char* jsonName;     // how the JSON's "output" writes it
        const char* printedName;  // how stderr writes it
    };

    const NameCase cases[] = {
        { "UTF-8 e acute", "caf\xC3\xA9.wav", false, "caf\xC3\xA9_VELDRA.wav", "caf\\u00e9_VELDRA.wav", "caf\xC3\xA9_VELDRA.wav" },
        { "Latin-1 e acute", "caf\xE9.wav", false, "caf\xE9_VELDRA.wav", "caf\\udce9_VELDRA.wav", "caf\\udce9_VELDRA.wav" },
        { "0xFF 0xFE", "x\xFF\xFE.wav", false, "x\xFF\xFE_VELDRA.wav", "x\\udcff\\udcfe_VELDRA.wav", "x\\udcff\\udcfe_VELDRA.wav" },
        { "mixed, with bytes juce::String reads as '.' and '/'", "m\xC3\xA9\xE9 \xAE\xAF.x.wav", false,
          "m\xC3\xA9\xE9 \xAE\xAF.x_VELDRA.wav", "m\\u00e9\\udce9 \\udcae\\udcaf.x_VELDRA.wav",
          "m\xC3\xA9\\udce9 \\udcae\\udcaf.x_VELDRA.wav" },
        { "--output in Latin-1", "out\xE9.wav", true, "out\xE9.wav", "out\\udce9.wav", "out\\udce9.wav" },
    };

    for (const auto& c : cases)
    {
        ScratchFolder scratch;
        const auto folder = scratch.getFolder().getFullPathName();
        const auto folderBytes = folder.toStdString();
        writeSpeechFile (scratch, "talk.wav");
        const auto input = c.isOutput ? std::string ("talk.wav") : c.argument;
        fs::rename (folderBytes + "/talk.wav", folderBytes + "/" + input);

        auto args = juce::StringArray { "--levelling-only" };
        args.addArray (c.isOutput ? juce::StringArray { "--output", asArgument (c.argument) } : juce::StringArray());
        args.add (asArgument (input));
        const auto run = runTool (scratch.getFolder(), args);

        ASSERT_EQ (run.exitCode, 0) << c.what << "\n" << run.err;
        EXPECT_TRUE (fs::is_regular_file (folderBytes + "/" + c.written)) << c.what;
        EXPECT_TRUE (run.out.contains ("\"output\": \"" + folder + "/" + c.jsonName + "\"")) << c.what << "\n" << run.out;
        EXPECT_TRUE (run.err.contains ("\nWritten: " + folder + "/" + juce::String::fromUTF8 (c.printedName) + "\n"))
            << c.what << "\n" << run.err;

        // Nothing else was written: the input, the result, stdout and stderr.
        EXPECT_EQ (std::distance (fs::directory_iterator (folderBytes), fs::directory_iterator()), 4) << c.what;
    }

    // The error texts write a path that way too.
    ScratchFolder scratch;
    const auto run = runTool (scratch.getFolder(), { "--levelling-only", asArgument ("gone\xE9.wav") });
    EXPECT_EQ (run.exitCode, 1);
    EXPECT_EQ (run.err, "veldra-render: The file does not exist: " + scratch.getFolder().getFullPathName() + "/gone\\udce9.wav\n");

    const auto notWav = runTool (scratch.getFolder(), { "--output", asArgument ("x\xE9.mp3"), "talk.wav" });
    EXPECT_EQ (notWav.exitCode, 2);
    EXPECT_TRUE (notWav.err.startsWith ("veldra-render: --output must be a .wav file (the output is always a 24-bit WAV), "
                                        "not \"x\\udce9.mp3\"\n")) << notWav.err;
}

TEST (RenderTool, InterruptCancelsTheRun)
{
    ScratchFolder scratch;

    // Eight hours of silence: the analysis pass is still reading it when the
    // interrupt arrives.
    writeSparseWav (scratch.file ("long.wav"), 8 * 3600);

    const auto run = runTool (scratch.getFolder(), { "--levelling-only", "long.wav" },
                              "\"$0\" \"$@\" 2>progress.txt & pid=$!; "
                              + waitUntil ("{ read -r -d '' progress 2>/dev/null < progress.txt; [[ $progress == *Analysing* ]]; }")
                              + "kill -INT $pid; wait $pid; code=$?; cat progress.txt >&2; exit $code");

    EXPECT_EQ (run.exitCode, 1) << run.err;
    EXPECT_TRUE (run.err.contains ("veldra-render: Cancelled")) << run.err;
    EXPECT_EQ (juce::JSON::parse (run.out)["error"].toString(), "Cancelled");
    EXPECT_FALSE (scratch.file ("long_VELDRA.wav").exists());
}

TEST (RenderTool, RefusesToWriteOverTheInputOrOneFileTwice)
{
    namespace fs = std::filesystem;
    ScratchFolder scratch;
    const auto input = writeSpeechFile (scratch, "talk.wav");
    const auto folder = scratch.getFolder().getFullPathName().toStdString();
    scratch.file ("sub").createDirectory();
    fs::create_symlink ("talk.wav", folder + "/link.wav");
    fs::create_hard_link (folder + "/talk.wav", folder + "/hard.wav");
    fs::create_directory_symlink ("sub", folder + "/subLink");

    juce::MemoryBlock recording;
    input.loadFileAsData (recording);

    const auto absoluteInput = input.getFullPathName();
    const std::pair<juce::StringArray, const char*> cases[] = {
        { { "--output", "talk.wav", "talk.wav" }, "--output would overwrite the INPUT file" },
        { { "--output", absoluteInput, "talk.wav" }, "--output would overwrite the INPUT file" },
        { { "--output", "./sub/../talk.wav", "talk.wav" }, "--output would overwrite the INPUT file" },
        { { "--output", ".//talk.wav", "talk.wav" }, "--output would overwrite the INPUT file" },
        { { "--output", "link.wav", "talk.wav" }, "--output would overwrite the INPUT file" },
        { { "--output", "hard.wav", "talk.wav" }, "--output would overwrite the INPUT file" },
        { { "--output", "talk.wav", "link.wav" }, "--output would overwrite the INPUT file" },
        { { "--dump-speech-mask", "talk.wav", "talk.wav" }, "--dump-speech-mask would overwrite the INPUT file" },
        { { "--dump-gate", "hard.wav", "sub/../talk.wav" }, "--dump-gate would overwrite the INPUT file" },
        { { "--output", "out.wav", "--dump-gate", "./out.wav", "talk.wav" }, "--output and --dump-gate name the same file" },
        { { "--dump-gate", "talk_VELDRA.wav", "talk.wav" }, "the default output and --dump-gate name the same file" },
        { { "--dump-speech-mask", "m.bin", "--dump-gate", "sub/../m.bin", "talk.wav" },
          "--dump-speech-mask and --dump-gate name the same file" },
        { { "--dump-speech-mask", "subLink/m.bin", "--dump-gate", "sub/m.bin", "talk.wav" },
          "--dump-speech-mask and --dump-gate name the same file" },
    };

    const auto filesBefore = scratch.getFolder().findChildFiles (juce::File::findFiles, true).size() + 2;   // + stdout, stderr

    for (const auto& [args, error] : cases)
    {
        const auto run = runTool (scratch.getFolder(), args);
        const auto call = args.joinIntoString (" ");
        EXPECT_EQ (run.exitCode, 2) << call;
        EXPECT_EQ (run.out, "") << call;
        EXPECT_TRUE (run.err.startsWith ("veldra-render: " + juce::String (error))) << call << ": " << run.err;

        juce::MemoryBlock after;
        EXPECT_TRUE (input.loadFileAsData (after) && after == recording) << call;
        EXPECT_EQ (scratch.getFolder().findChildFiles (juce::File::findFiles, true).size(), filesBefore) << call;
    }

    // Names that only look alike are different files and are written.
    const auto run = runTool (scratch.getFolder(), { "--levelling-only", "--output", "sub/talk.wav",
                                                     "--dump-speech-mask", "subLink/talk.bin", "talk.wav" });
    EXPECT_EQ (run.exitCode, 0) << run.err;
    EXPECT_TRUE (scratch.file ("sub/talk.wav").existsAsFile());
    EXPECT_TRUE (scratch.file ("sub/talk.bin").existsAsFile());
}

TEST (RenderTool, RefusesAnOutputWhoseFallbackIsTheInput)
{
    // A recording in the documents folder's VELDRA folder, and an --output of
    // the same name in a folder that cannot be made: the writer would fall
    // back to the documents folder, onto the recording.
    ScratchFolder scratch;
    ScopedHome home (scratch.file ("home"));
    scratch.file ("home/Documents/VELDRA").createDirectory();
    const auto input = writeSpeechFile (scratch, "home/Documents/VELDRA/talk.wav");
    scratch.file ("blocker").replaceWithText ("a file, not a folder");

    juce::MemoryBlock recording;
    input.loadFileAsData (recording);

    const auto run = runTool (scratch.getFolder(), { "--levelling-only", "--output", "blocker/talk.wav", input.getFullPathName() });
    EXPECT_EQ (run.exitCode, 2);
    EXPECT_TRUE (run.err.startsWith ("veldra-render: the output's fallback in the documents folder would overwrite the INPUT file"))
        << run.err;

    juce::MemoryBlock after;
    EXPECT_TRUE (input.loadFileAsData (after) && after == recording);
}

namespace
{
    // Every entry under the folder with its kind, hidden ones too; the tool's
    // own stdout.txt and stderr.txt left out.
    std::vector<std::string> listFolder (const juce::File& folder)
    {
        namespace fs = std::filesystem;
        std::vector<std::string> entries;

        for (const auto& entry : fs::recursive_directory_iterator (folder.getFullPathName().toStdString()))
        {
            const auto name = entry.path().filename().string();

            if (name != "stdout.txt" && name != "stderr.txt")
                entries.push_back (entry.path().string() + " " + std::to_string ((int) entry.symlink_status().type()));
        }

        std::sort (entries.begin(), entries.end());
        return entries;
    }
}

TEST (RenderTool, RefusesTheInputByAnyNameOnADiskThatIgnoresCase)
{
    namespace fs = std::filesystem;
    ScratchFolder scratch;
    ASSERT_TRUE (scratch.file ("stick-files/m").createDirectory());
    const CaseFoldingMount mount (scratch.file ("stick-files"), scratch.file ("stick"));

    if (! mount.isMounted())
        GTEST_SKIP() << mount.getProblem();

    const auto stick = scratch.file ("stick");
    const auto input = writeSpeechFile (scratch, "stick/m/Talk.wav");
    juce::MemoryBlock recording;
    ASSERT_TRUE (input.loadFileAsData (recording));

    // The renderer names files from its working folder, as the system gives it.
    const juce::String disk = fs::canonical (stick.getFullPathName().toStdString()).string();
    const auto as = [&] (const char* first, const char* second)
    {
        return disk + "/" + first + " (as " + disk + "/" + second + ")";
    };

    const std::pair<juce::StringArray, juce::String> cases[] = {
        { { "--output", "m/talk.wav", "--", "m/Talk.wav" }, "--output would overwrite the INPUT file " + as ("m/Talk.wav", "m/talk.wav") },
        { { "--output", "M/TALK.WAV", "m/Talk.wav" }, "--output would overwrite the INPUT file " + as ("m/Talk.wav", "M/TALK.WAV") },
        { { "--dump-gate", "m/talk.WAV", "m/Talk.wav" }, "--dump-gate would overwrite the INPUT file " + as ("m/Talk.wav", "m/talk.WAV") },
        { { "--output", "m/out.wav", "--dump-speech-mask", "M/OUT.wav", "m/Talk.wav" },
          "--output and --dump-speech-mask name the same file " + as ("m/out.wav", "M/OUT.wav") },
        { { "--dump-gate", "m/talk_veldra.wav", "m/Talk.wav" },
          "the default output and --dump-gate name the same file " + as ("m/Talk_VELDRA.wav", "m/talk_veldra.wav") },
    };

    const auto entriesBefore = listFolder (stick.getChildFile ("m"));

    for (const auto& [args, error] : cases)
    {
        const auto run = runTool (stick, args);
        const auto call = args.joinIntoString (" ");
        EXPECT_EQ (run.exitCode, 2) << call;
        EXPECT_EQ (run.out, "") << call;
        EXPECT_TRUE (run.err.startsWith ("veldra-render: " + error + "\n")) << call << ": " << run.err;

        juce::MemoryBlock after;
        EXPECT_TRUE (input.loadFileAsData (after) && after == recording) << call;
        EXPECT_EQ (listFolder (stick.getChildFile ("m")), entriesBefore) << call;
    }

    // A name of its own on the same disk is written beside the recording.
    const auto run = runTool (stick, { "--levelling-only", "--output", "m/Talk2.wav", "m/Talk.wav" });
    EXPECT_EQ (run.exitCode, 0) << run.err;
    EXPECT_TRUE (scratch.file ("stick-files/m/Talk2.wav").existsAsFile());

    juce::MemoryBlock after;
    EXPECT_TRUE (input.loadFileAsData (after) && after == recording);
}

namespace
{
    // A Unix socket bound at a path, as a server leaves one; closed when this goes.
    class SocketNode
    {
    public:
        explicit SocketNode (const juce::String& path) : fd (::socket (AF_UNIX, SOCK_STREAM, 0))
        {
            sockaddr_un address {};
            address.sun_family = AF_UNIX;
            path.copyToUTF8 (address.sun_path, sizeof (address.sun_path));
            bound = fd >= 0 && ::bind (fd, reinterpret_cast<const sockaddr*> (&address), sizeof (address)) == 0;
        }

        ~SocketNode()
        {
            if (fd >= 0)
                ::close (fd);
        }

        SocketNode (const SocketNode&) = delete;
        SocketNode& operator= (const SocketNode&) = delete;

        bool isBound() const noexcept   { return bound; }

    private:
        int fd = -1;
        bool bound = false;
    };
}

TEST (RenderTool, RefusesOutputsThatAreNoWavFile)
{
    ScratchFolder scratch;
    const auto input = writeSpeechFile (scratch, "talk.wav");
    scratch.file ("existing-folder").createDirectory();
    const auto path = [&scratch] (const char* name) { return scratch.file (name).getFullPathName(); };

    // Private nodes: a FIFO, a socket (also at the default output's name of
    // sock.wav), a character device like /dev/null and a block device like
    // /dev/loop0. A socket and a block device share the bit of their type
    // that juce::File::isDirectory tests.
    ASSERT_EQ (::mkfifo (path ("fifo.wav").toRawUTF8(), 0644), 0);
    const SocketNode sockets[] = { SocketNode (path ("socket.wav")), SocketNode (path ("sock_VELDRA.wav")) };
    ASSERT_TRUE (sockets[0].isBound() && sockets[1].isBound());
    const bool haveDevice = ::mknod (path ("device.wav").toRawUTF8(), S_IFCHR | 0644, makedev (1, 3)) == 0
                         && ::mknod (path ("block.wav").toRawUTF8(), S_IFBLK | 0644, makedev (7, 0)) == 0;

    juce::MemoryBlock recording;
    input.loadFileAsData (recording);

    struct Case { juce::StringArray args; juce::String error; };
    std::vector<Case> cases {
        { { "--output", "out/", "talk.wav" }, "--output names a folder, not a file: out/" },
        { { "--output", "existing-folder", "talk.wav" }, "--output names a folder, not a file: " + path ("existing-folder") },
        { { "--output", "existing-folder/.", "talk.wav" }, "--output names a folder, not a file: existing-folder/." },
        { { "--dump-speech-mask", "existing-folder", "talk.wav" },
          "--dump-speech-mask names a folder, not a file: " + path ("existing-folder") },
        { { "--output", "talk.mp3", "talk.wav" },
          "--output must be a .wav file (the output is always a 24-bit WAV), not \"talk.mp3\"" },
        { { "--output=talk.flac", "talk.wav" },
          "--output must be a .wav file (the output is always a 24-bit WAV), not \"talk.flac\"" },
        { { "--output", "talk", "talk.wav" }, "--output must be a .wav file (the output is always a 24-bit WAV), not \"talk\"" },
        { { "--levelling-only", "--dump-gate", "g.bin", "talk.wav" },
          "--dump-gate cannot be used with --levelling-only, which has no gate" },
        { { "--dump-gate", "g.bin", "talk.wav", "--levelling-only" },
          "--dump-gate cannot be used with --levelling-only, which has no gate" },
        { { "--output", "fifo.wav", "talk.wav" }, "--output names a FIFO, not a regular file: " + path ("fifo.wav") },
        { { "--output", "socket.wav", "talk.wav" }, "--output names a socket, not a regular file: " + path ("socket.wav") },
        { { "--dump-gate", "socket.wav", "talk.wav" }, "--dump-gate names a socket, not a regular file: " + path ("socket.wav") },
        { { "sock.wav" }, "the default output names a socket, not a regular file: " + path ("sock_VELDRA.wav") },
        { { "--dump-speech-mask", "fifo.wav", "talk.wav" },
          "--dump-speech-mask names a FIFO, not a regular file: " + path ("fifo.wav") },
        { { "--dump-gate", "missing/g.bin", "talk.wav" }, "--dump-gate is in a folder that does not exist: " + path ("missing") },
        { { "--dump-speech-mask", "talk.wav/m.bin", "talk.wav" },
          "--dump-speech-mask is in a folder that does not exist: " + path ("talk.wav") },
    };

    if (haveDevice)
    {
        cases.push_back ({ { "--output", "device.wav", "talk.wav" },
                           "--output names a device, not a regular file: " + path ("device.wav") });
        cases.push_back ({ { "--dump-gate", "device.wav", "talk.wav" },
                           "--dump-gate names a device, not a regular file: " + path ("device.wav") });
        cases.push_back ({ { "--dump-speech-mask", "device.wav", "talk.wav" },
                           "--dump-speech-mask names a device, not a regular file: " + path ("device.wav") });
        cases.push_back ({ { "--output", "block.wav", "talk.wav" },
                           "--output names a device, not a regular file: " + path ("block.wav") });
    }
    else
    {
        ADD_FAILURE() << "no device node could be made here; its cases did not run";
    }

    const auto listingBefore = listFolder (scratch.getFolder());

    for (const auto& [args, error] : cases)
    {
        const auto call = args.joinIntoString (" ");
        const auto run = runTool (scratch.getFolder(), args);
        EXPECT_EQ (run.exitCode, 2) << call;
        EXPECT_EQ (run.out, "") << call;

        const auto lines = juce::StringArray::fromLines (run.err);
        EXPECT_EQ (lines[0], "veldra-render: " + error) << call;
        EXPECT_TRUE (lines[1].startsWith ("usage: veldra-render")) << call << ": " << run.err;

        juce::MemoryBlock after;
        EXPECT_TRUE (input.loadFileAsData (after) && after == recording) << call;
        EXPECT_EQ (listFolder (scratch.getFolder()), listingBefore) << call;
    }
}

namespace
{
    // Folders under the scratch folder, of 200 bytes each and a shorter last
    // one, whose path is exactly pathBytes long: the path relative to it.
    juce::String deepFolder (const ScratchFolder& scratch, size_t pathBytes)
    {
        juce::String relative;

        while (scratch.getFolder().getFullPathName().getNumBytesAsUTF8() + relative.getNumBytesAsUTF8() + 202 < pathBytes)
            relative += "/" + repeatToBytes ({}, "d", 200);

        const auto last = pathBytes - scratch.getFolder().getFullPathName().getNumBytesAsUTF8() - relative.getNumBytesAsUTF8() - 1;
        return (relative + "/" + repeatToBytes ({}, "e", last)).substring (1);
    }
}

TEST (RenderTool, WritesEveryWavNameTheFileSystemTakes)
{
    // 255 bytes, the most one name may have: the hidden file it is written to
    // first must be no longer. One byte, then two-byte characters.
    const auto ascii = repeatToBytes ({}, "a", 251);
    const auto multiByte = repeatToBytes ("a", juce::String::fromUTF8 ("\xc3\xa9"), 251);

    // A source path of 4085 bytes (deep: its folder's path is 4076 bytes):
    // its result's path (4092 bytes) is one the system takes, but its hidden
    // file's (23 bytes longer) is not, so the file is made and put in place
    // by names relative to its folder.
    const auto source239 = repeatToBytes ({}, "a", 239);

    struct Case { const char* what; juce::String source; juce::String output; juce::String written; bool deep = false; };
    const Case cases[] = {
        { "capitals", "talk.wav", "TALK.WAV", "TALK.WAV" },
        { "255 bytes of ASCII", "talk.wav", ascii + ".wav", ascii + ".wav" },
        { "255 bytes of UTF-8", "talk.wav", multiByte + ".wav", multiByte + ".wav" },
        { "255 bytes, in the documents fallback", "talk.wav", "blocker/" + ascii + ".Wav", "home/Documents/VELDRA/" + ascii + ".Wav" },
        { "the default output, 250 bytes", source239 + ".wav", {}, source239 + "_VELDRA.wav" },
        { "a source path of 4085 bytes, the default output", "talk.wav", {}, "talk_VELDRA.wav", true },
    };

    for (const auto& c : cases)
    {
        ScratchFolder scratch;
        ScopedHome home (scratch.file ("home"));
        scratch.file ("blocker").replaceWithText ("a file, not a folder");
        const auto folder = c.deep ? deepFolder (scratch, 4076) + "/" : juce::String();
        createFolders (scratch.file (folder));
        const auto input = writeSpeechFile (scratch, folder + c.source);
        ASSERT_EQ (input.getFullPathName().getNumBytesAsUTF8(), c.deep ? 4085u : scratch.file (c.source).getFullPathName().getNumBytesAsUTF8()) << c.what;
        juce::MemoryBlock recording;
        input.loadFileAsData (recording);

        auto args = juce::StringArray { "--levelling-only" };
        args.addArray (c.output.isNotEmpty() ? juce::StringArray { "--output", c.output } : juce::StringArray());
        args.add (folder + c.source);
        const auto run = runTool (scratch.getFolder(), args);
        ASSERT_EQ (run.exitCode, 0) << c.what << ": " << run.err;

        const auto written = scratch.file (folder + c.written);
        EXPECT_EQ (juce::JSON::parse (run.out)["output"].toString(), written.getFullPathName()) << c.what;
        EXPECT_EQ (readAudio (written).buffer.getNumSamples(), readAudio (input).buffer.getNumSamples()) << c.what;
        EXPECT_EQ (countHiddenFiles (written.getParentDirectory()), 0) << c.what;

        juce::MemoryBlock after;
        EXPECT_TRUE (input.loadFileAsData (after) && after == recording) << c.what;
    }
}

TEST (RenderTool, StopSignalsLeaveNoTemporaryFileAndKeepTheEarlierResult)
{
    const auto opening = speech (sentence, 8000);
    const juce::String earlierText = "the earlier result";

    struct Case
    {
        const char* name;
        const char* signals;          // shell lines sent once the temporary file exists
        std::vector<int> exitCodes;   // 1 a cancel; 128 + n killed by signal n
        bool deep = false;            // in a folder whose path is 4076 bytes: the hidden file's is past the system's limit
    };

    const Case cases[] = {
        { "SIGHUP", "kill -HUP $pid; ", { 1 } },
        // A second signal stops at once, unless the cancel has already ended the run.
        { "SIGINT, SIGINT 1 ms later", "kill -INT $pid; sleep 0.001; kill -INT $pid; ", { 128 + SIGINT, 1 } },
        // What timeout does: the process, then its group. The kernel merges
        // the two into one cancel when the first is still pending.
        { "SIGTERM to the group twice", "kill -TERM -$pid; kill -TERM -$pid; ", { 1, 128 + SIGTERM } },
        // Two signals that reach a stopped run are both handled before it goes
        // on: always the stop at once, by whichever of them came second.
        { "SIGINT and SIGTERM together", "kill -STOP $pid; kill -INT $pid; kill -TERM $pid; kill -CONT $pid; ",
          { 128 + SIGINT, 128 + SIGTERM } },
        { "SIGINT and SIGTERM together, the source's path 4085 bytes long",
          "kill -STOP $pid; kill -INT $pid; kill -TERM $pid; kill -CONT $pid; ", { 128 + SIGINT, 128 + SIGTERM }, true },
    };

    for (const auto& c : cases)
    {
        // Ten minutes, of which only the first sentence is speech: the
        // analysis finds it quickly, and the levelling pass then writes for a
        // while. The largest read block makes the cancel wait long enough for
        // a second signal to find the run still writing.
        ScratchFolder scratch;
        const auto folder = c.deep ? scratch.file (deepFolder (scratch, 4076)) : scratch.getFolder();
        createFolders (folder);
        // Both written where juce::File's replacing, by way of a longer name, works.
        writeSparseWav (scratch.file ("long.wav"), 600, opening);
        scratch.file ("long_VELDRA.wav").replaceWithText (earlierText);
        const auto earlier = folder.getChildFile ("long_VELDRA.wav");
        ASSERT_TRUE (scratch.file ("long.wav").moveFileTo (folder.getChildFile ("long.wav"))) << c.name;
        ASSERT_TRUE (scratch.file ("long_VELDRA.wav").moveFileTo (earlier)) << c.name;

        // setsid: the renderer leads a process group of its own.
        const auto script = "cd " + folder.getFullPathName().quoted ('\'') + " && { setsid \"$0\" \"$@\" 2>progress.txt & pid=$!; }; "
                          + waitForTemporaryFile + c.signals + "wait $pid; code=$?; cat progress.txt >&2; exit $code";
        const auto run = runTool (scratch.getFolder(), { "--levelling-only", "--block-samples", "1048576", "long.wav" },
                                  script);

        EXPECT_TRUE (run.err.contains ("temporary file seen")) << c.name << ": " << run.err;
        EXPECT_TRUE (std::find (c.exitCodes.begin(), c.exitCodes.end(), run.exitCode) != c.exitCodes.end())
            << c.name << ": exit " << run.exitCode << ", " << run.err;
        EXPECT_EQ (countHiddenFiles (folder), 0) << c.name;
        EXPECT_EQ (earlier.loadFileAsString(), earlierText) << c.name;

        if (run.exitCode == 1)
        {
            EXPECT_EQ (juce::JSON::parse (run.out)["error"].toString(), "Cancelled") << c.name;
        }
    }
}

TEST (RenderTool, AStopSignalWhileTheOutputGoesToDiskKeepsTheEarlierFile)
{
    // Forcing the finished file to disk takes seconds on a slow or network
    // disk, and nothing leaves that call before it returns. A stop signal
    // meanwhile cancels as soon as it has: nothing is put in place. A second
    // one, sent once the first has been taken, stops the run at once then.
    // (This needs FUSE; the engine's and the processor's tests hold the same
    // cancel through their seam of system calls.)
    ScratchFolder scratch;
    writeSpeechFile (scratch, "talk.wav");
    HeldSyncDisk disk (scratch);

    if (! disk.mount.isMounted())
        GTEST_SKIP() << disk.mount.getProblem();

    // The renderer's signals that wait to be taken by one of its threads.
    const auto firstTaken = waitUntil ("(( (0x$(awk '/^ShdPnd/ { print $2 }' /proc/$pid/status) & 2) == 0 ))")
                          + "(( (0x$(awk '/^ShdPnd/ { print $2 }' /proc/$pid/status) & 2) == 0 )) && echo 'first signal taken' >&2; ";

    struct Case
    {
        const char* name;
        juce::String signals;         // shell lines sent while the fsync is held
        int exitCode;                 // 1 a cancel; 128 + n killed by signal n
        juce::StringArray dump = {};  // a dump, whose fsync then comes first
    };

    const Case cases[] = {
        { "SIGINT", "kill -INT $pid; " + firstTaken, 1 },
        { "SIGINT, then SIGINT again", "kill -INT $pid; " + firstTaken + "kill -INT $pid; ", 128 + SIGINT },
        { "SIGINT twice while a dump goes to disk", "kill -INT $pid; " + firstTaken + "kill -INT $pid; ", 128 + SIGINT,
          { "--dump-speech-mask", "disk/mask.bin" } },
    };

    const auto earlier = disk.folder.getChildFile ("talk_VELDRA.wav");

    for (const auto& c : cases)
    {
        disk.reset();
        earlier.replaceWithText ("the earlier result");

        const auto script = juce::String ("\"$0\" \"$@\" 2>progress.txt & pid=$!; ")
                          + waitUntil ("[ -e control/syncing ]") + "[ -e control/syncing ] && echo 'sync held' >&2; "
                          + c.signals + "touch control/release; wait $pid; code=$?; cat progress.txt >&2; exit $code";
        auto args = c.dump;
        args.addArray ({ "--levelling-only", "--output", "disk/talk_VELDRA.wav", "talk.wav" });
        const auto run = runTool (scratch.getFolder(), args, script);

        EXPECT_TRUE (run.err.contains ("sync held")) << c.name << ": " << run.err;
        EXPECT_TRUE (run.err.contains ("first signal taken")) << c.name << ": " << run.err;
        EXPECT_EQ (run.exitCode, c.exitCode) << c.name << ": " << run.err;
        EXPECT_EQ (earlier.loadFileAsString(), "the earlier result") << c.name;
        EXPECT_EQ (countHiddenFiles (disk.folder), 0) << c.name;

        if (c.exitCode == 1)
        {
            EXPECT_EQ (juce::JSON::parse (run.out)["error"].toString(), "Cancelled") << c.name;
        }
    }
}

TEST (RenderTool, UnderNohupAClosedTerminalDoesNotEndTheRun)
{
    ScratchFolder scratch;
    writeSparseWav (scratch.file ("long.wav"), 180, speech (sentence, 8000));

    // trap '' HUP is what nohup does: the renderer starts with SIGHUP ignored.
    const auto run = runTool (scratch.getFolder(), { "--levelling-only", "long.wav" },
                              "trap '' HUP; \"$0\" \"$@\" 2>progress.txt & pid=$!; " + waitForTemporaryFile
                                  + "kill -HUP $pid; wait $pid; code=$?; cat progress.txt >&2; exit $code");

    EXPECT_EQ (run.exitCode, 0) << run.err;
    EXPECT_TRUE (scratch.file ("long_VELDRA.wav").existsAsFile());
}

TEST (RenderTool, ALengthBeyondTheMemoryItMayTakeIsRefusedAtOnce)
{
   #if defined (__SANITIZE_ADDRESS__) || defined (__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer's reserved address space is far above the limit this test sets";
   #endif

    // Linux seldom refuses an allocation: beyond its memory cgroup's limit
    // or the machine's memory the renderer would be killed without a word.
    // What the stated length needs is weighed before anything is allocated
    // for it. Here the limit is one on the address space (few malloc arenas
    // leave room for the renderer's threads on a machine of many cores); the
    // same file states 1736 hours, about 35 GB of per-frame data.
    ScratchFolder scratch;
    writeSparseWav (scratch.file ("long.wav"), 1736.0 * 3600.0, speech (sentence, 8000));
    writeSparseWav (scratch.file ("short.wav"), 600, speech (sentence, 8000));
    const juce::String limited = "export MALLOC_ARENA_MAX=2; ulimit -v 4194304 && exec \"$0\" \"$@\"";

    const auto refused = runTool (scratch.getFolder(), { "long.wav" }, limited);
    EXPECT_EQ (refused.exitCode, 1) << refused.err;
    EXPECT_EQ (juce::JSON::parse (refused.out)["error"].toString(), "Not enough memory to process this file") << refused.out;
    EXPECT_TRUE (refused.err.contains ("Not enough memory to process this file")) << refused.err;
    EXPECT_FALSE (refused.err.contains ("Analysing")) << "refused only once the analysis began: " << refused.err;
    EXPECT_FALSE (scratch.file ("long_VELDRA.wav").exists());
    EXPECT_EQ (countHiddenFiles (scratch.getFolder()), 0);

    // Ten minutes fit under the same limit.
    const auto rendered = runTool (scratch.getFolder(), { "short.wav" }, limited);
    EXPECT_EQ (rendered.exitCode, 0) << rendered.err;
    EXPECT_TRUE (scratch.file ("short_VELDRA.wav").existsAsFile());
}

namespace
{
    // A memory cgroup of its own below this process's, with a limit, for
    // the renderer to run in; removed again at the end. Made only where
    // this process may make one (root, a writable cgroup tree with the
    // memory controller): isReady() says whether it was.
    class MemoryGroup
    {
    public:
        explicit MemoryGroup (int64_t limitBytes)
        {
            for (const auto& line : juce::StringArray::fromLines (juce::File ("/proc/self/cgroup").loadFileAsString()))
            {
                const auto controllers = line.fromFirstOccurrenceOf (":", false, false).upToFirstOccurrenceOf (":", false, false);
                const auto path = line.fromFirstOccurrenceOf (":", false, false).fromFirstOccurrenceOf (":", false, false);

                if (juce::StringArray::fromTokens (controllers, ",", {}).contains ("memory"))
                    make (juce::File ("/sys/fs/cgroup/memory" + path), "memory.limit_in_bytes", limitBytes);
                else if (line.startsWith ("0::"))
                    make (juce::File ("/sys/fs/cgroup" + path), "memory.max", limitBytes);

                if (isReady())
                    return;
            }
        }

        ~MemoryGroup()
        {
            if (folder != juce::File())
                ::rmdir (folder.getFullPathName().toRawUTF8());
        }

        bool isReady() const        { return ready; }

        // The script line that moves the shell into the group and then
        // starts the renderer there.
        juce::String runInGroup() const
        {
            return "echo $$ > " + folder.getChildFile ("cgroup.procs").getFullPathName().quoted ('\'') + " && \"$0\" \"$@\"";
        }

    private:
        void make (const juce::File& parent, const char* limitFile, int64_t limitBytes)
        {
            const auto child = parent.getChildFile ("veldra-test-" + juce::String (::getpid()));

            if (! parent.isDirectory() || ::mkdir (child.getFullPathName().toRawUTF8(), 0755) != 0)
                return;

            // A control file takes one write in place (no temporary file and rename).
            folder = child;
            std::ofstream limit (child.getChildFile (limitFile).getFullPathName().toStdString());
            limit << limitBytes;
            limit.flush();
            ready = limit.good();
        }

        juce::File folder;
        bool ready = false;
    };
}

TEST (RenderTool, InAMemoryGroupALengthThatCannotFitIsRefusedAtOnce)
{
   #if defined (__SANITIZE_ADDRESS__) || defined (__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer's shadow memory is far above the limits this test sets";
   #endif

    // The estimate includes what the renderer takes whatever the length
    // (its code and libraries, its threads, its blocks): a group that holds
    // only the per-frame data of ten minutes, and less than a render of
    // them takes, refuses them before anything is read, where the kernel
    // would otherwise kill the render part way and leave its hidden file.
    // A group with room renders a minute.
    ScratchFolder scratch;
    writeSparseWav (scratch.file ("ten.wav"), 600, speech (sentence, 8000));
    writeSparseWav (scratch.file ("minute.wav"), 60, speech (sentence, 8000));

    struct Case
    {
        const char* input;
        int64_t limitMiB;
        bool fits;
    };

    const Case cases[] = { { "ten.wav", 34, false }, { "minute.wav", 96, true } };

    for (const auto& c : cases)
    {
        MemoryGroup group (c.limitMiB << 20);

        if (! group.isReady())
            GTEST_SKIP() << "no memory cgroup can be made here (needs root and a writable cgroup tree)";

        const auto run = runTool (scratch.getFolder(), { c.input }, group.runInGroup());
        const auto output = scratch.file (juce::File (c.input).getFileNameWithoutExtension() + "_VELDRA.wav");

        if (c.fits)
        {
            EXPECT_EQ (run.exitCode, 0) << c.input << "\n" << run.err;
            EXPECT_TRUE (output.existsAsFile()) << c.input;
            continue;
        }

        EXPECT_EQ (run.exitCode, 1) << c.input << "\n" << run.err;
        EXPECT_EQ (juce::JSON::parse (run.out)["error"].toString(), "Not enough memory to process this file") << run.out;
        EXPECT_FALSE (run.err.contains ("Analysing")) << "refused only once the analysis began: " << run.err;
        EXPECT_FALSE (output.exists()) << c.input;
        EXPECT_EQ (countHiddenFiles (scratch.getFolder()), 0) << c.input;
    }
}

TEST (RenderTool, DamagedFilesEndCleanlyAndClaimNoAudioTheyDoNotHold)
{
    ScratchFolder scratch;
    auto files = damaged::makeAll (scratch.getFolder());
    ASSERT_FALSE (files.empty());

    // A FIFO named like an MP3 with a writer waiting on it: refused as what
    // it is, never read, so it cannot stall the run (the writer is released
    // afterwards).
    files.push_back ({ "FIFO with a writer", scratch.file ("stream.mp3"), true, 0, {}, false, 0,
                       "Could not open this audio file (a FIFO, not a regular file)" });
    const juce::String fifoSetUp = "mkfifo stream.mp3 && (cat talk-cbr.mp3 > stream.mp3 &) ; ";
    const juce::String fifoRelease = "timeout 5 cat stream.mp3 > /dev/null; ";

    for (const auto& file : files)
    {
        const bool isFifo = file.file.getFileName() == "stream.mp3";

        // A hang is killed, and the largest resident memory is recorded:
        // neither may happen to any input.
        const auto run = runTool (scratch.getFolder(), { file.file.getFileName() },
                                  (isFifo ? fifoSetUp : juce::String()) + "timeout -s KILL 60 /usr/bin/time -f %M -o rss.txt "
                                  "\"$0\" \"$@\"; code=$?; " + (isFifo ? fifoRelease : juce::String()) + "exit $code");
        const auto peakKilobytes = juce::StringArray::fromLines (scratch.file ("rss.txt").loadFileAsString().trim())
                                       .strings.getLast().getLargeIntValue();
        const auto json = juce::JSON::parse (run.out);

        const auto expected = damaged::expectedEnding (file);
        EXPECT_EQ (run.exitCode, expected.exitCode) << file.name << "\n" << run.err;
        EXPECT_EQ (json["error"].toString(), expected.error) << file.name;
        EXPECT_GT (peakKilobytes, 0) << file.name;
        EXPECT_LT (peakKilobytes, 300 * 1024) << file.name;

        if (expected.exitCode != 0)
            continue;

        const auto length = (juce::int64) json["lengthSamples"];
        EXPECT_LE (length, file.mostSamples) << file.name;
        EXPECT_GE (length, file.leastSamples) << file.name;
        EXPECT_EQ (readAudio (juce::File (json["output"].toString())).buffer.getNumSamples(), length) << file.name;
    }
}

TEST (RenderTool, DamagedMp3sRenderAllTheAudioTheyHold)
{
    ScratchFolder scratch;
    const auto files = damaged::makeAll (scratch.getFolder());
    ASSERT_FALSE (files.empty());

    constexpr int oneFrame = 1152;   // the damaged MP3s are 44.1 kHz
    constexpr int window = 441;      // 10 ms

    for (const auto& file : files)
    {
        if (file.mustBeRefused || ! file.file.hasFileExtension ("mp3"))
            continue;

        const auto run = runTool (scratch.getFolder(), { "--levelling-only", "--output", "out.wav", file.file.getFileName() });
        EXPECT_TRUE (run.exitCode == 0 || run.exitCode == 1) << file.name << ": exit " << run.exitCode << "\n" << run.err;

        if (file.readFails)
        {
            EXPECT_EQ (juce::JSON::parse (run.out)["error"].toString(),
                       "Could not read the whole audio file (damaged, or changed while enhancing?)") << file.name;
            continue;
        }

        // What the file holds, as ffmpeg decodes it: a file with speech in
        // it renders, to the same length within a frame.
        const auto reference = decodeWithFfmpeg (file.file, 1);
        std::vector<int> speechWindows;

        for (int start = 0; start + window <= reference.getNumSamples(); start += window)
            if (rmsDb (reference, start, window) > -35.0f)
                speechWindows.push_back (start);

        if (speechWindows.empty())
            continue;

        ASSERT_EQ (run.exitCode, 0) << file.name << ": " << run.err;
        const auto rendered = readAudio (scratch.file ("out.wav")).buffer;
        EXPECT_NEAR ((double) rendered.getNumSamples(), (double) reference.getNumSamples(), oneFrame) << file.name;

        // Where ffmpeg's decode holds speech, the render is not silent (give
        // or take a frame: past damage, ffmpeg may drop one the render keeps).
        for (const auto start : speechWindows)
        {
            const auto from = std::max (0, start - oneFrame);
            const auto to = std::min (rendered.getNumSamples(), start + window + oneFrame);
            ASSERT_GT (to, from) << file.name << " at sample " << start;
            EXPECT_GT (rmsDb (rendered, from, to - from), -50.0f) << file.name << " at sample " << start;
        }
    }
}
