#include "support/AudioFixtures.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace fixtures;

namespace
{
    struct ToolRun
    {
        int exitCode = -1;
        juce::String out, err;
    };

    // Runs veldra-render in the folder with the arguments; stdout and stderr
    // are kept apart. script, when given, replaces the plain call: it sees the
    // tool as "$0" and the arguments as "$@".
    ToolRun runTool (const juce::File& folder, const juce::StringArray& args, const juce::String& script = {})
    {
        const auto errFile = folder.getChildFile ("stderr.txt");
        const auto outFile = folder.getChildFile ("stdout.txt");
        const auto call = script.isNotEmpty() ? script : juce::String ("\"$0\" \"$@\"");
        juce::StringArray command { "/bin/sh", "-c",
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
}

TEST (RenderTool, HelpDescribesEveryOption)
{
    ScratchFolder scratch;
    const auto run = runTool (scratch.getFolder(), { "--help" });
    EXPECT_EQ (run.exitCode, 0);

    for (auto option : { "--target", "--quality", "--output", "--levelling-only", "--dump-speech-mask",
                         "--dump-gate", "--block-samples", "INPUT", "Ctrl-C", "Exit status" })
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

    const std::pair<const char*, const char*> cases[] = {
        { "notes.wav", "Could not open this audio file (unsupported format?)" },
        { "talk.wave", "Could not open this audio file (unsupported format?)" },
        { "rate.wav", "The file is empty or has an unsupported sample rate" },
        { "empty.wav", "The file is empty or has an unsupported sample rate" },
        { "zeros.wav", "The file is (almost) silent" },
        { "tone.wav", "No speech found in this file" },
    };

    for (const auto& [name, error] : cases)
    {
        const auto run = runTool (scratch.getFolder(), { "--levelling-only", name });
        EXPECT_EQ (run.exitCode, 1) << name;
        EXPECT_TRUE (run.err.contains (error)) << name << ": " << run.err;

        const auto json = juce::JSON::parse (run.out);
        EXPECT_FALSE ((bool) json["ok"]) << name;
        EXPECT_EQ (json["error"].toString(), error) << name;
    }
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

TEST (RenderTool, InterruptCancelsTheRun)
{
    ScratchFolder scratch;

    // Eight hours of 8 kHz silence, stored sparse: the analysis pass is still
    // reading it when the interrupt arrives.
    const auto input = scratch.file ("long.wav");
    const int64_t dataBytes = (int64_t) 8000 * 2 * 8 * 3600;
    {
        juce::MemoryOutputStream header;
        header.write ("RIFF", 4);
        header.writeInt ((int) (36 + dataBytes));
        header.write ("WAVEfmt ", 8);
        header.writeInt (16);
        header.writeShort (1);
        header.writeShort (1);
        header.writeInt (8000);
        header.writeInt (16000);
        header.writeShort (2);
        header.writeShort (16);
        header.write ("data", 4);
        header.writeInt ((int) dataBytes);
        input.replaceWithData (header.getData(), header.getDataSize());
        std::filesystem::resize_file (input.getFullPathName().toStdString(), (uintmax_t) (44 + dataBytes));
    }

    const auto run = runTool (scratch.getFolder(), { "--levelling-only", "long.wav" },
                              "\"$0\" \"$@\" 2>progress.txt & pid=$!; "
                              "n=0; while ! grep -q Analysing progress.txt 2>/dev/null && [ $n -lt 3000 ]; do sleep 0.01; n=$((n+1)); done; "
                              "kill -INT $pid; wait $pid; code=$?; cat progress.txt >&2; exit $code");

    EXPECT_EQ (run.exitCode, 1) << run.err;
    EXPECT_TRUE (run.err.contains ("veldra-render: Cancelled")) << run.err;
    EXPECT_EQ (juce::JSON::parse (run.out)["error"].toString(), "Cancelled");
    EXPECT_FALSE (scratch.file ("long_VELDRA.wav").exists());
}
