/*
 * Follows the drop zone from a dropped or browsed file to the exported result, on a real processor
 * with a fake engine and fake dialogs. A fixture test calls makeZone first and then often
 * renderSource, which loads a tone, runs the job and refreshes the zone; after that it presses
 * buttons and checks statusText, the recorded dialog requests, the files on disk and snapshots.
 * The buttons catch up with changes made directly on the processor or on disk when refresh is
 * called. Dialog answers are either queued before the click or given afterwards with answer. The
 * tests of the formatting helpers and of accepted extensions need no zone.
 */
#include "ui/DropZone.h"

#include "engine/PathText.h"

#include "EditorTestSupport.h"
#include "support/CaseFoldingDisk.h"
#include "ui/Theme.h"
#include "ui/ThemeLookAndFeel.h"

#include <cstdio>
#include <filesystem>

using editortest::DialogStandIn;
using editortest::FakeEngine;

namespace
{
    // Linux file names are bytes and need not be UTF-8; texts write a byte
    // that is not as \udcXX.
    const std::pair<std::string, const char*> namesAsBytes[] = {
        { "caf\xC3\xA9", "caf\xC3\xA9" },
        { "caf\xE9", "caf\\udce9" },
        { "x\xFF\xFE", "x\\udcff\\udcfe" },
        { "m\xC3\xA9\xE9 \xAE\xAF.x", "m\xC3\xA9\\udce9 \\udcae\\udcaf.x" },
    };

    // Paths are compared as bytes because some of the names are not valid UTF-8 and have no exact
    // form as characters.
    std::string bytesOf (const juce::File& file)
    {
        return file.getFullPathName().toStdString();
    }

    // The path as the window system's drop hands it over: a file:// URI with
    // percent escapes, which JUCE undoes.
    juce::String droppedPath (const std::string& bytes)
    {
        juce::String escaped;

        for (const auto byte : bytes)
        {
            const auto c = (unsigned char) byte;

            // The range check comes first, so isLetterOrDigit is asked about ASCII alone. The
            // bytes C3 A9 go out as %c3%a9 and a blank as %20; the padding keeps two digits for
            // bytes below 16.
            if ((c < 0x80 && juce::CharacterFunctions::isLetterOrDigit ((char) c)) || c == '/' || c == '.' || c == '_')
                escaped << (char) c;
            else
                escaped << "%" << juce::String::toHexString ((int) c).paddedLeft ('0', 2);
        }

        return juce::URL::removeEscapeChars (escaped);
    }

    juce::MemoryBlock contentsOf (const juce::File& file)
    {
        juce::MemoryBlock bytes;
        file.loadFileAsData (bytes);
        return bytes;
    }

    // The file as the file browser lists it.
    juce::File listedFile (const juce::File& folder, const std::string& bytes)
    {
        // Hands back the File that the directory scan produced, not one put together from the
        // wanted name, because the test is about what a browser would return. The scan does not
        // enter subfolders.
        for (const auto& entry : juce::RangedDirectoryIterator (folder, false, "*", juce::File::findFiles))
            if (bytesOf (entry.getFile()) == bytes)
                return entry.getFile();

        // An empty File is what a cancelled dialog returns, so a name that is not listed shows up
        // as a wrong inputFile in the caller.
        return {};
    }

    // A drop zone of the panel's size on a processor whose job runs the
    // stand-in engine. Plug-in by default; standalone() turns the processor
    // into the desktop program's, with a work folder, before the zone exists.
    class DropZoneTest : public uitest::GuiTest
    {
    protected:
        DropZoneTest()
        {
            // Attached before a zone or a job exists. The engine is declared before the processor,
            // so it also outlives it.
            engine.attachTo (processor);
        }

        ~DropZoneTest() override
        {
            // The zone goes first, while the processor, the dialogs and the look and feel are
            // still there. The global default is cleared next, since lookAndFeel is destroyed
            // along with the fixture.
            zone.reset();
            juce::LookAndFeel::setDefaultLookAndFeel (nullptr);
        }

        // Has to run before renderSource or openRenderAndExportEveryName, which use zone and would
        // find it null.
        DropZone& makeZone (bool standalone = false)
        {
            if (standalone)
            {
                processor.isStandalone = true;
                processor.workFolder = folder.getChildFile ("work");
            }

            // Set before the zone is built, so that its buttons find this look and feel from the
            // start.
            juce::LookAndFeel::setDefaultLookAndFeel (&lookAndFeel);
            zone = std::make_unique<DropZone> (processor);
            zone->setBounds (0, 0, 844, 124);
            // Attached before the first click, so that a dialog request is recorded and no real
            // file chooser opens.
            dialogs.attachTo (*zone);
            zone->refresh();
            return *zone;
        }

        juce::File makeSource (const juce::String& name, double sampleRate = 48000.0, int channels = 2, double seconds = 0.5)
        {
            // getChildFile returns an absolute path as it is, so a caller may also pass a full
            // path to put the tone outside this folder.
            const auto file = folder.getChildFile (name);
            EXPECT_TRUE (processor_test::writeToneWav (file, sampleRate, channels, seconds));
            return file;
        }

        // The stand-in engine's result is a copy of the source: rewritten
        // shorter, a source replaced by it shows. The rewritten file is then
        // the job's result (a result rewritten by anyone else counts as gone).
        bool differFromTheSource()
        {
            const auto result = processor.getResultFile();

            if (! processor_test::writeToneWav (result, 48000.0, 2, 0.25))
                return false;

            processor.setJobOutcome (static_cast<int> (JobState::done), 1.0f, "Enhanced", result);
            return true;
        }

        // Loads a source and renders it with the stand-in engine.
        juce::File renderSource (const juce::String& name = "talk.wav")
        {
            // The order is fixed: the job works on the loaded file, its outcome has to be
            // collected, and the refresh then brings it into the zone. The checks are EXPECTs
            // because GoogleTest's ASSERTs cannot be used in a function that returns a value.
            const auto source = makeSource (name);
            EXPECT_TRUE (zone->loadFile (source));
            EXPECT_TRUE (processor.startJob());
            EXPECT_TRUE (processor_test::pollUntilCollected (processor));
            EXPECT_EQ (processor.getJobState(), JobState::done);
            zone->refresh();
            return source;
        }

        // Opens a file of every name by drop and by the file browser, renders
        // it, and exports the result under the name the save dialog proposes:
        // the source's bytes followed by "_VELDRA.wav".
        void openRenderAndExportEveryName()
        {
            namespace fs = std::filesystem;

            for (const auto& [name, printed] : namesAsBytes)
            {
                // Both ways work in the same folder, so the ending of the stem keeps their files
                // apart: four names make eight sources.
                for (const bool byDrop : { true, false })
                {
                    const auto stem = bytesOf (folder) + "/" + name + (byDrop ? " dropped" : " browsed");
                    SCOPED_TRACE (printableText (textOfPathBytes (stem.c_str())));
                    // The tone is written under a plain name and then renamed by its bytes, which
                    // a std::filesystem path on Linux passes on unchanged.
                    fs::rename (bytesOf (makeSource ("plain.wav")), stem + ".wav");

                    if (byDrop)
                    {
                        zone->filesDropped ({ droppedPath (stem + ".wav") }, 10, 10);
                    }
                    else
                    {
                        // Queued before the click, because the fake dialog takes its answer when
                        // it is opened.
                        dialogs.answers.push_back (listedFile (folder, stem + ".wav"));
                        editortest::click (*zone, { 20.0f, 20.0f });
                    }

                    ASSERT_TRUE (processor.fileLoaded);
                    EXPECT_EQ (bytesOf (processor.inputFile), stem + ".wav");

                    ASSERT_TRUE (processor.startJob());
                    ASSERT_TRUE (processor_test::pollUntilCollected (processor));
                    ASSERT_EQ (processor.getJobState(), JobState::done);
                    zone->refresh();

                    // Browsing has added a request of its own, so the count is compared with this
                    // value and not with a fixed number.
                    const auto requestsBefore = dialogs.requests.size();
                    zone->exportAudio();
                    ASSERT_EQ (dialogs.requests.size(), requestsBefore + 1);
                    EXPECT_EQ (bytesOf (dialogs.requests.back().initialFile), stem + "_VELDRA.wav");
                    // Accepts the proposal. In the plug-in the result already lies beside the
                    // source under this name, so it is exported onto itself; the desktop program
                    // has to bring it out of its work folder.
                    dialogs.answer (dialogs.requests.back().initialFile);

                    EXPECT_TRUE (zone->statusText.isEmpty()) << zone->statusText;
                    EXPECT_TRUE (fs::is_regular_file (stem + "_VELDRA.wav"));

                    // An error text names the file that way too.
                    zone->exportAudio();
                    // Choosing the recording itself brings on the refusal, whose text has to
                    // contain the file's name in printable form.
                    dialogs.answer (processor.inputFile);
                    EXPECT_EQ (zone->statusText, "Cannot export over the original recording " + juce::String::fromUTF8 (printed)
                                                     + (byDrop ? " dropped" : " browsed") + ".wav - choose another name");
                }
            }
        }

        // The order of these members matters: the scratch folder exists before what is built in
        // it, the engine and the processor come before the zone that works with them, and the zone
        // is declared last so that it would also be the first to go.
        fixtures::ScratchFolder scratch;
        fixtures::ScopedHome home { scratch.file ("home") };
        juce::File folder = scratch.getFolder();
        FakeEngine engine;
        VeldraAudioProcessor processor;
        Theme::LookAndFeel lookAndFeel;
        DialogStandIn dialogs;
        std::unique_ptr<DropZone> zone;
    };
}

//==============================================================================
TEST (DropZoneFormat, DurationIsRoundedToWholeSeconds)
{
    // Rounding comes before the split into hours, minutes and seconds: 3599.5 becomes 3600 and
    // reads 1:00:00, not 59:60. 3723 is 3600 + 2 * 60 + 3, so 1:02:03. Negative lengths read as
    // zero, and below one hour the hours are left out.
    const std::pair<double, const char*> cases[] {
        { 0.0, "0:00" }, { -3.0, "0:00" }, { 0.49, "0:00" }, { 0.5, "0:01" }, { 42.0, "0:42" },
        { 90.4, "1:30" }, { 307.0, "5:07" }, { 3599.0, "59:59" }, { 3599.5, "1:00:00" },
        { 3723.0, "1:02:03" }, { 36000.0 + 59.0, "10:00:59" },
    };

    for (const auto& [seconds, expected] : cases)
        EXPECT_EQ (formatDuration (seconds), juce::String (expected)) << seconds;
}

TEST (DropZoneFormat, AcceptedFilesAreJudgedByExtensionWithoutCase)
{
    // The text of the path decides, so none of these files has to exist. The last extension
    // counts: t.wav.txt is refused, and a file called just wav has no extension.
    const std::pair<const char*, bool> cases[] {
        { "/a/talk.wav", true }, { "/a/TALK.WAV", true }, { "/a/t.wave", true }, { "/a/t.aif", true },
        { "/a/t.aiff", true }, { "/a/t.flac", true }, { "/a/t.Mp3", true }, { "/a/t.ogg", true }, { "/a/t.bwf", true },
        { "/a/t.m4a", false }, { "/a/notes.txt", false }, { "/a/folder", false }, { "/a/wav", false }, { "/a/t.wav.txt", false },
    };

    for (const auto& [path, accepted] : cases)
        EXPECT_EQ (DropZone::isAcceptedFile (path), accepted) << path;
}

TEST (DropZoneFormat, MessagesFitTwoLinesByShorteningTheirPathInTheMiddle)
{
    // This plain test has no GUI fixture, so it starts JUCE itself before it measures text.
    juce::ScopedJuceInitialiser_GUI gui;
    const auto font = Theme::font (12.5f, 1);
    const juce::String path ("/home/someone/Podcasts/Season 3/Raw recordings/My Podcast Episode 01.wav");
    const juce::String advice (" (disk full or no write access?)");
    const auto message = "Could not save " + path + advice;
    // Room for the message up to Season 3 and one pixel to spare. That is less than half of the
    // message, so two lines cannot hold it whole.
    const auto width = font.getStringWidthFloat ("Could not save /home/someone/Podcasts/Season 3") + 1.0f;

    // Wide enough: as it is, on one line.
    EXPECT_EQ (fitMessage (message, path, font, 2000.0f, 2), juce::StringArray (message));

    // Too long for two lines of this width: the path loses its middle, the
    // rest stays whole.
    const auto lines = fitMessage (message, path, font, width, 2);
    ASSERT_EQ (lines.size(), 2);
    for (const auto& line : lines)
        EXPECT_LE (font.getStringWidthFloat (line), width) << line;

    // A line breaks at a blank, which is dropped; joining with a blank restores the text, so a
    // path spread over both lines can be checked in one piece.
    const auto shown = lines.joinIntoString (" ");
    EXPECT_TRUE (shown.startsWith ("Could not save /home/")) << shown;
    EXPECT_TRUE (shown.endsWith (".wav" + advice)) << shown;
    const auto ellipsis = juce::String::charToString (0x2026);
    ASSERT_TRUE (shown.contains (ellipsis)) << shown;
    // What is left of the path on either side of the ellipsis. The head has to be a true beginning
    // of the path and the tail a true end, so nothing but the middle is lost.
    const auto head = shown.fromFirstOccurrenceOf ("save ", false, false).upToFirstOccurrenceOf (ellipsis, false, false);
    const auto tail = shown.fromFirstOccurrenceOf (ellipsis, false, false).upToLastOccurrenceOf (advice, false, false);
    EXPECT_TRUE (path.startsWith (head) && path.endsWith (tail)) << shown;
    EXPECT_LT (head.length(), tail.length()) << "the end of a path names the file";

    // Without a path to shorten the last line takes the rest (and is drawn
    // cut); nothing is lost from the first.
    const auto unshortened = fitMessage (message, {}, font, width, 2);
    ASSERT_EQ (unshortened.size(), 2);
    EXPECT_TRUE (message.startsWith (unshortened[0]));
    EXPECT_EQ (unshortened.joinIntoString (" "), message);
}

//==============================================================================
TEST_F (DropZoneTest, DragsAreJudgedByExtensionAndRefusedWhileAJobRuns)
{
    auto& dz = makeZone();
    const auto textFile = folder.getChildFile ("notes.txt");
    textFile.replaceWithText ("not audio");

    EXPECT_FALSE (dz.isInterestedInFileDrag ({ folder.getFullPathName() }));
    EXPECT_FALSE (dz.isInterestedInFileDrag ({ textFile.getFullPathName() }));
    EXPECT_FALSE (dz.isInterestedInFileDrag ({ folder.getChildFile ("a.m4a").getFullPathName() }));
    EXPECT_TRUE (dz.isInterestedInFileDrag ({ folder.getChildFile ("TAKE.WAV").getFullPathName() }));
    // One accepted file among several is enough, in keeping with filesDropped, which passes over
    // the others.
    EXPECT_TRUE (dz.isInterestedInFileDrag ({ textFile.getFullPathName(), folder.getChildFile ("b.flac").getFullPathName() }));

    // Set before the job starts, so that it cannot finish before the checks below; it waits until
    // released is set.
    engine.holdAtProgress = true;
    dz.loadFile (makeSource ("talk.wav"));
    ASSERT_TRUE (processor.startJob());

    EXPECT_FALSE (dz.isInterestedInFileDrag ({ folder.getChildFile ("TAKE.WAV").getFullPathName() }));

    // Clicks on the drop box do nothing while the job runs.
    editortest::click (dz, { 100.0f, 60.0f });
    EXPECT_TRUE (dialogs.requests.empty());

    // The job is let go and collected before the test ends, so the fixture is not taken down
    // around a running one.
    engine.released = true;
    ASSERT_TRUE (processor_test::pollUntilCollected (processor));
}

TEST_F (DropZoneTest, DroppingSeveralFilesLoadsTheFirstAcceptedOne)
{
    auto& dz = makeZone();
    const auto textFile = folder.getChildFile ("notes.txt");
    textFile.replaceWithText ("not audio");
    const auto second = makeSource ("second.wav");
    const auto third = makeSource ("third.wav");

    dz.fileDragEnter ({}, 10, 10);
    EXPECT_TRUE (dz.dragHover);

    // The text file comes first and is passed over; of the two recordings, the earlier in the list
    // wins.
    dz.filesDropped ({ textFile.getFullPathName(), second.getFullPathName(), third.getFullPathName() }, 10, 10);

    EXPECT_FALSE (dz.dragHover);
    EXPECT_TRUE (processor.fileLoaded);
    EXPECT_EQ (processor.inputFile, second);
}

TEST_F (DropZoneTest, ALoadErrorIsShownUntilTheNextSuccessfulLoad)
{
    auto& dz = makeZone();
    // The extension is accepted but the content is not audio, so the failure has to come from
    // reading the file.
    const auto bad = folder.getChildFile ("broken.wav");
    bad.replaceWithText ("this is no audio");

    // Without a file, the error replaces the dim browse hint.
    EXPECT_FALSE (dz.loadFile (bad));
    EXPECT_EQ (dz.statusText, "Unsupported or unreadable audio file");
    const auto noFile = uitest::snapshot (dz, "drop-zone-load-error-no-file");
    const auto column = dz.textColumn().toNearestInt();
    EXPECT_GT (uitest::countPixelsNear (noFile, column.withTrimmedTop (column.getHeight() / 2), Theme::textDim, 25), 20);
    EXPECT_EQ (uitest::countPixelsNear (noFile, column, Theme::warning, 60), 0);

    // With a file still loaded, it stands in amber under the info line.
    const auto good = makeSource ("good.wav");
    EXPECT_TRUE (dz.loadFile (good));
    EXPECT_TRUE (dz.statusText.isEmpty());
    // A failed load must not unload the good file.
    EXPECT_FALSE (dz.loadFile (bad));
    EXPECT_EQ (processor.inputFile, good);
    const auto withFile = uitest::snapshot (dz, "drop-zone-load-error-with-file");
    // The name and the info line fill the column down to 64 pixels (16 + 28 + 20), so amber below
    // that belongs to the status text.
    EXPECT_GT (uitest::countPixelsNear (withFile, column.withTrimmedTop (64), Theme::warning, 40), 20);

    // Loading the file that is already loaded counts as a successful load too and clears the
    // error.
    EXPECT_TRUE (dz.loadFile (good));
    EXPECT_TRUE (dz.statusText.isEmpty());
    const auto cleared = uitest::snapshot (dz, "drop-zone-loaded");
    EXPECT_EQ (uitest::countPixelsNear (cleared, column.withTrimmedTop (64), Theme::warning, 40), 0);
}

TEST_F (DropZoneTest, InfoLineShowsDurationRateAndChannels)
{
    auto& dz = makeZone();

    struct Case { double rate; int channels; juce::int64 samples; const char* expected; };
    // Lengths are set as sample counts, so no hour-long file is needed: 90.4 * 44100 samples at
    // 44100 Hz last 90.4 seconds, shown as 1:30. At a rate of 0 the length reads 0:00, as there is
    // nothing to divide by.
    const Case cases[] {
        { 44100.0, 1, (juce::int64) (90.4 * 44100.0), "1:30   44.1 kHz   Mono" },
        { 48000.0, 2, (juce::int64) 3723 * 48000, "1:02:03   48.0 kHz   Stereo" },
        { 96000.0, 6, 96000 * 5, "0:05   96.0 kHz   6 ch" },
        { 0.0, 2, 1000, "0:00   0.0 kHz   Stereo" },
    };

    for (const auto& c : cases)
    {
        processor.setLoadedFileInfo ("long.wav", c.rate, c.channels, c.samples);
        EXPECT_EQ (dz.infoLine(), juce::String (c.expected));
    }

    // The loaded file's name and facts are painted: name in the text colour,
    // info line in the accent colour.
    processor.setLoadedFileInfo ("interview.wav", 44100.0, 1, (juce::int64) (90.4 * 44100.0));
    const auto image = uitest::snapshot (dz, "drop-zone-file-facts");
    const auto column = dz.textColumn().toNearestInt();
    EXPECT_GT (uitest::countPixelsNear (image, column.withTrimmedTop (16).withHeight (28), Theme::text, 30), 30);
    EXPECT_GT (uitest::countPixelsNear (image, column.withTrimmedTop (44).withHeight (20), Theme::accent, 40), 30);
}

TEST_F (DropZoneTest, ClickingTheDropBoxOpensTheOpenDialogAndLoadsTheChoice)
{
    auto& dz = makeZone();
    const auto source = makeSource ("talk.wav");

    editortest::click (dz, { 500.0f, 60.0f });   // the result area
    EXPECT_TRUE (dialogs.requests.empty());

    dialogs.answers.push_back (source);
    editortest::click (dz, { 20.0f, 20.0f });
    ASSERT_EQ (dialogs.requests.size(), 1u);
    EXPECT_EQ (dialogs.requests[0].title, "Choose a podcast / voice recording");
    EXPECT_EQ (dialogs.requests[0].filter, "*.wav;*.wave;*.aif;*.aiff;*.flac;*.mp3;*.ogg;*.bwf");
    EXPECT_EQ (dialogs.requests[0].initialFile, juce::File());
    EXPECT_TRUE ((dialogs.requests[0].flags & juce::FileBrowserComponent::openMode) != 0);
    EXPECT_TRUE ((dialogs.requests[0].flags & juce::FileBrowserComponent::canSelectFiles) != 0);
    EXPECT_EQ (processor.inputFile, source);

    // Once a file is loaded, the dialog starts in its folder; cancelling it changes nothing.
    editortest::click (dz, { 413.0f, 113.0f });   // the box's last pixel
    ASSERT_EQ (dialogs.requests.size(), 2u);
    EXPECT_EQ (dialogs.requests[1].initialFile, folder);
    // No answer was queued for this request, so the dialog stays open until this call; an empty
    // File stands for cancelling.
    dialogs.answer (juce::File());
    EXPECT_EQ (processor.inputFile, source);

    editortest::click (dz, { 414.0f, 60.0f });    // just right of the box
    EXPECT_EQ (dialogs.requests.size(), 2u);
}

//==============================================================================
TEST_F (DropZoneTest, StandaloneExportButtonBeforeAndAfterExport)
{
    auto& dz = makeZone (true);
    EXPECT_FALSE (dz.exportButton.isVisible());

    const auto source = renderSource();
    EXPECT_TRUE (dz.hasResult);
    EXPECT_TRUE (dz.exportButton.isVisible());
    EXPECT_FALSE (dz.dragHandle.isVisible());
    EXPECT_FALSE (dz.showFileButton.isVisible());
    // On its own the export button fills the 372 pixels of the result area. After an export it
    // shrinks to 240, which leaves room for the button that shows the file.
    EXPECT_EQ (dz.exportButton.getWidth(), 372);
    EXPECT_EQ (dz.exportButton.subtitle, "save the enhanced WAV");
    EXPECT_EQ (dz.originalButton.getButtonText(), "BEFORE");
    EXPECT_EQ (dz.enhancedButton.getButtonText(), "AFTER");
    uitest::snapshot (dz, "drop-zone-standalone-result");

    // The save dialog proposes the result's name beside the source.
    const auto destination = folder.getChildFile ("talk_VELDRA.wav");
    dialogs.answers.push_back (destination);
    // Calling onClick runs the handler at once, without the message loop, and the queued answer is
    // used on the way, so the export is over when the call returns.
    dz.exportButton.onClick();
    ASSERT_EQ (dialogs.requests.size(), 1u);
    const auto& request = dialogs.requests[0];
    EXPECT_EQ (request.title, "Export enhanced audio");
    EXPECT_EQ (request.initialFile, destination);
    EXPECT_EQ (request.filter, "*.wav");
    EXPECT_TRUE ((request.flags & juce::FileBrowserComponent::saveMode) != 0);
    EXPECT_TRUE ((request.flags & juce::FileBrowserComponent::warnAboutOverwriting) != 0);

    EXPECT_TRUE (dz.statusText.isEmpty()) << dz.statusText;
    EXPECT_TRUE (destination.existsAsFile());
    EXPECT_EQ (dz.exportButton.getWidth(), 240);
    EXPECT_EQ (dz.exportButton.subtitle, "saved: talk_VELDRA.wav");
    EXPECT_TRUE (dz.showFileButton.isVisible());
    uitest::snapshot (dz, "drop-zone-standalone-exported");

    dz.showFileButton.onClick();
    ASSERT_EQ (dialogs.revealed.size(), 1u);
    EXPECT_EQ (dialogs.revealed[0], destination);
    EXPECT_TRUE (source.existsAsFile());
}

TEST_F (DropZoneTest, ExportingANameWithoutExtensionWritesAWavFile)
{
    auto& dz = makeZone (true);
    renderSource();

    // The zone adds the extension after the dialog has closed: "final mix" becomes "final
    // mix.wav", and nothing may be left under the bare name.
    dialogs.answers.push_back (folder.getChildFile ("final mix"));
    dz.onExportClicked();

    EXPECT_TRUE (dz.statusText.isEmpty()) << dz.statusText;
    EXPECT_TRUE (folder.getChildFile ("final mix.wav").existsAsFile());
    EXPECT_FALSE (folder.getChildFile ("final mix").exists());

    // A name ending in .mp3 gets .wav in its place.
    dialogs.answers.push_back (folder.getChildFile ("second.mp3"));
    dz.onExportClicked();
    EXPECT_TRUE (folder.getChildFile ("second.wav").existsAsFile());
    EXPECT_FALSE (folder.getChildFile ("second.mp3").exists());
}

TEST_F (DropZoneTest, ExportNeverReplacesTheSourceOrAFileTheDialogDidNotConfirm)
{
    auto& dz = makeZone (true);
    const auto source = renderSource ("talk.wav");
    // Kept in memory to compare after each export. differFromTheSource then makes the result
    // shorter, because a result with the same bytes would hide an overwritten source.
    const auto recording = contentsOf (source);
    ASSERT_TRUE (differFromTheSource());
    const auto other = folder.getChildFile ("other.wav");
    other.replaceWithText ("someone else's file");
    ASSERT_TRUE (folder.getChildFile ("links").createDirectory());
    // links/gui points back at the folder that contains it, so links/gui/talk.wav and talk.wav are
    // one file under two paths, which comparing path texts would not show.
    ASSERT_TRUE (folder.createSymbolicLink (folder.getChildFile ("links/gui"), true));
    ASSERT_TRUE (source.createSymbolicLink (folder.getChildFile ("links/talk.wav"), true));

    struct Case { const char* chosen; const char* error; };
    const Case refused[] {
        // "talk" becomes talk.wav, the source itself, after the dialog's check.
        { "talk", "Cannot export over the original recording talk.wav - choose another name" },
        // Chosen in the dialog, but still the original recording.
        { "talk.wav", "Cannot export over the original recording talk.wav - choose another name" },
        // The original recording reached through a linked folder, or a link to it.
        { "links/gui/talk.wav", "Cannot export over the original recording talk.wav - choose another name" },
        { "links/gui/talk", "Cannot export over the original recording talk.wav - choose another name" },
        { "links/talk.wav", "Cannot export over the original recording talk.wav - choose another name" },
        // "other" becomes other.wav, which exists and was never confirmed.
        { "other", "other.wav already exists - export again and choose it to replace it" },
        { "other.mp3", "other.wav already exists - export again and choose it to replace it" },
    };

    // A refusal has to leave the recording and the other file untouched and the export button in
    // view, so that another name can be tried.
    for (const auto& c : refused)
    {
        dialogs.answers.push_back (folder.getChildFile (c.chosen));
        dz.exportAudio();
        EXPECT_EQ (dz.statusText, juce::String (c.error)) << c.chosen;
        EXPECT_EQ (contentsOf (source), recording) << c.chosen;
        EXPECT_EQ (other.loadFileAsString(), "someone else's file") << c.chosen;
        EXPECT_TRUE (dz.exportButton.isVisible());
    }

    const auto shown = uitest::snapshot (dz, "drop-zone-export-refused");
    const auto column = dz.textColumn().toNearestInt();
    EXPECT_GT (uitest::countPixelsNear (shown, column.withTrimmedTop (64), Theme::warning, 40), 20);

    // A name the dialog itself confirmed is replaced.
    dialogs.answers.push_back (other);
    // Chosen with its extension, other.wav is the very name the dialog asked about, unlike "other"
    // and "other.mp3" above, which turned into it afterwards.
    dz.exportAudio();
    EXPECT_TRUE (dz.statusText.isEmpty()) << dz.statusText;
    EXPECT_NE (other.loadFileAsString(), "someone else's file");
    EXPECT_EQ (contentsOf (source), recording);
}

TEST_F (DropZoneTest, ExportOnADiskThatIgnoresCaseNeverReplacesTheSource)
{
    // The folder m is made in the backing folder first, so that it is there when the disk is
    // mounted.
    ASSERT_TRUE (folder.getChildFile ("stick-files/m").createDirectory());
    // A local, so the disk is unmounted when the test body ends, before the fixture's processor is
    // destroyed. Where mounting does not work the test is skipped, not failed.
    const fixtures::CaseFoldingMount mount (folder.getChildFile ("stick-files"), folder.getChildFile ("stick"));

    if (! mount.isMounted())
        GTEST_SKIP() << mount.getProblem();

    const auto stick = folder.getChildFile ("stick");
    auto& dz = makeZone (true);
    // The full path passes through makeSource unchanged and puts the recording on the mounted
    // disk.
    const auto source = renderSource (stick.getChildFile ("m/Talk.wav").getFullPathName());
    const auto recording = contentsOf (source);
    ASSERT_TRUE (differFromTheSource());

    // Letter by letter none of these is m/Talk.wav, yet on this disk they reach the same file. The
    // message shows the name as chosen, with the extension added if it had none: M/TALK appears as
    // TALK.wav.
    const std::pair<const char*, const char*> chosenAndShown[] {
        { "m/talk.wav", "talk.wav" }, { "M/TALK", "TALK.wav" }, { "m/TALK.WAV", "TALK.WAV" },
    };

    for (const auto& [chosen, shown] : chosenAndShown)
    {
        dialogs.answers.push_back (stick.getChildFile (chosen));
        dz.exportAudio();
        EXPECT_EQ (dz.statusText, "Cannot export over the original recording " + juce::String (shown) + " - choose another name")
            << chosen;
        EXPECT_EQ (contentsOf (source), recording) << chosen;
    }

    // A name of its own on the same disk is written.
    dialogs.answers.push_back (stick.getChildFile ("m/Talk_VELDRA.wav"));
    dz.exportAudio();
    EXPECT_TRUE (dz.statusText.isEmpty()) << dz.statusText;
    // The result was made different from the source, so equal bytes here show that the enhanced
    // audio was written and not a copy of the recording.
    EXPECT_EQ (contentsOf (stick.getChildFile ("m/Talk_VELDRA.wav")), contentsOf (processor.getResultFile()));
    EXPECT_EQ (contentsOf (source), recording);

    // Nothing holds a file on the disk open once the test ends.
    processor.unloadFile();
}

TEST_F (DropZoneTest, ExportIntoTheWorkFolderShowsTheProcessorsRefusal)
{
    auto& dz = makeZone (true);
    renderSource();
    const auto result = processor.getResultFile();
    // Makes sure that the folder used below is the one that holds the result; otherwise the
    // refusal would prove nothing.
    ASSERT_TRUE (result.isAChildOf (processor.workFolder));

    dialogs.answers.push_back (processor.workFolder.getChildFile ("keep"));
    dz.exportAudio();

    juce::String expected;
    // Asks the processor directly for the same export to get its text, so the wording is not
    // repeated here. The name has .wav already, as the zone adds it before it calls the processor.
    EXPECT_FALSE (processor.exportTo (processor.workFolder.getChildFile ("keep.wav"), expected));
    EXPECT_TRUE (expected.isNotEmpty());
    EXPECT_EQ (dz.statusText, expected);
    EXPECT_FALSE (processor.workFolder.getChildFile ("keep.wav").exists());
    EXPECT_TRUE (result.existsAsFile());

    // The next successful export clears the text.
    dialogs.answers.push_back (folder.getChildFile ("keep.wav"));
    dz.exportAudio();
    EXPECT_TRUE (dz.statusText.isEmpty()) << dz.statusText;
}

TEST_F (DropZoneTest, NoExportDialogWithoutAResult)
{
    auto& dz = makeZone (true);
    // Loaded but not rendered: a source alone is not enough to open the dialog.
    dz.loadFile (makeSource ("talk.wav"));
    dz.exportAudio();
    EXPECT_TRUE (dialogs.requests.empty());
}

//==============================================================================
TEST_F (DropZoneTest, PluginOffersTheResultForDraggingAndShowsItsFile)
{
    auto& dz = makeZone();
    EXPECT_EQ (dz.originalButton.getButtonText(), "ORIGINAL");
    EXPECT_EQ (dz.enhancedButton.getButtonText(), "ENHANCED");

    renderSource();
    // The plug-in's result lies beside the source, while the desktop program's lies in the work
    // folder.
    const auto result = processor.getResultFile();
    EXPECT_EQ (result, folder.getChildFile ("talk_VELDRA.wav"));
    EXPECT_TRUE (dz.dragHandle.isVisible());
    EXPECT_FALSE (dz.exportButton.isVisible());
    EXPECT_TRUE (dz.showFileButton.isVisible());
    EXPECT_EQ (dz.dragHandle.dragFile, result);
    EXPECT_TRUE (dz.playButton.isVisible());

    dz.showFileButton.onClick();
    ASSERT_EQ (dialogs.revealed.size(), 1u);
    EXPECT_EQ (dialogs.revealed[0], result);
    uitest::snapshot (dz, "drop-zone-plugin-result");

    // Exporting onto the result itself, typed without its extension, keeps it where it is.
    dialogs.answers.push_back (folder.getChildFile ("talk_VELDRA"));
    // talk_VELDRA turns into talk_VELDRA.wav, a file that exists and that the dialog did not ask
    // about. For other.wav that was a reason to refuse; here the target is the result itself, so
    // the export succeeds.
    dz.exportAudio();
    EXPECT_TRUE (dz.statusText.isEmpty()) << dz.statusText;
    EXPECT_TRUE (result.existsAsFile());
    // lastExportFile is read under the processor's lock, which is held until the test body ends.
    const juce::ScopedLock sl (processor.lock);
    EXPECT_EQ (processor.lastExportFile, result);
}

TEST_F (DropZoneTest, PluginOpensNamesThatAreNotUtf8ByDropAndByBrowsingAndExportsThem)
{
    makeZone();
    openRenderAndExportEveryName();
}

TEST_F (DropZoneTest, StandaloneOpensNamesThatAreNotUtf8ByDropAndByBrowsingAndExportsThem)
{
    // The same names again, but the result now comes out of the work folder, so the export has to
    // create a new file beside the source.
    makeZone (true);
    openRenderAndExportEveryName();
}

TEST_F (DropZoneTest, PreviewControlsFollowTheProcessor)
{
    auto& dz = makeZone();
    renderSource();
    // Gives the processor a sample rate and a block size before the preview is started;
    // releaseResources at the end is the counterpart.
    processor.prepareToPlay (48000.0, 512);

    ASSERT_TRUE (dz.playButton.isVisible());
    EXPECT_EQ (dz.playButton.getButtonText(), "PLAY");
    EXPECT_TRUE (dz.enhancedButton.getToggleState());
    EXPECT_FALSE (dz.originalButton.getToggleState());

    dz.playButton.onClick();
    EXPECT_TRUE (processor.previewPlaying.load());
    EXPECT_EQ (dz.playButton.getButtonText(), "STOP");
    EXPECT_TRUE (dz.playButton.getToggleState());

    // Changing the source does not stop the preview, so the next click on the play button still
    // means stop.
    dz.originalButton.onClick();
    EXPECT_FALSE (processor.listenEnhanced.load());
    EXPECT_TRUE (dz.originalButton.getToggleState());
    EXPECT_FALSE (dz.enhancedButton.getToggleState());

    dz.playButton.onClick();
    EXPECT_FALSE (processor.previewPlaying.load());
    EXPECT_EQ (dz.playButton.getButtonText(), "PLAY");

    // While the host plays, PLAY is disabled, and looks it: its text no
    // longer shows in the text colour. The source can still be switched.
    const auto playText = dz.playButton.getBounds().reduced (12, 6);
    // Taken while the preview is stopped and the label reads PLAY, as it does in the second
    // snapshot, so the two differ in the enabled state and not in the text.
    const auto enabledPlay = uitest::snapshot (dz, "drop-zone-play-enabled");
    // Set directly because no host runs here; the button takes it over at the refresh.
    processor.hostPlaying = true;
    dz.refresh();
    EXPECT_FALSE (dz.playButton.isEnabled());
    const auto disabledPlay = uitest::snapshot (dz, "drop-zone-play-disabled");
    EXPECT_GT (uitest::countPixelsNear (enabledPlay, playText, Theme::text, 30), 15);
    EXPECT_EQ (uitest::countPixelsNear (disabledPlay, playText, Theme::text, 30), 0);

    dz.enhancedButton.onClick();
    EXPECT_TRUE (processor.listenEnhanced.load());
    EXPECT_TRUE (dz.enhancedButton.getToggleState());

    // Without an output device the desktop program shows no preview controls.
    processor.canPlayPreview = false;
    dz.refresh();
    EXPECT_FALSE (dz.playButton.isVisible());
    EXPECT_FALSE (dz.originalButton.isVisible());
    // The result is still on offer, since dragging a file needs no sound output.
    EXPECT_TRUE (dz.dragHandle.isVisible());

    processor.releaseResources();
}

TEST_F (DropZoneTest, AResultWhoseFileWasDeletedShowsTheWaitingTextAgain)
{
    auto& dz = makeZone();
    renderSource();
    ASSERT_TRUE (dz.dragHandle.isVisible());
    // Taken while the result exists, to show that the accent pixels found missing later were there
    // before.
    const auto withResult = uitest::snapshot (dz, "drop-zone-result-present");

    // The file is deleted behind the processor's back, so the refresh has to find out from the
    // disk that the result is gone.
    processor.getResultFile().deleteFile();
    dz.refresh();

    EXPECT_FALSE (dz.hasResult);
    EXPECT_FALSE (dz.dragHandle.isVisible());
    EXPECT_FALSE (dz.showFileButton.isVisible());
    EXPECT_FALSE (dz.playButton.isVisible());

    // The waiting text is back in the result area, dim, where the green
    // drag handle stood.
    const auto waiting = uitest::snapshot (dz, "drop-zone-result-deleted");
    const juce::Rectangle<int> resultArea (dz.resultAreaX(), 14, 372, 96);
    EXPECT_GT (uitest::countPixelsNear (withResult, resultArea, Theme::accent, 40), 50);
    EXPECT_EQ (uitest::countPixelsNear (waiting, resultArea, Theme::accent, 40), 0);
    EXPECT_GT (uitest::countPixelsNear (waiting, resultArea, Theme::textDim, 45), 20);
}

TEST_F (DropZoneTest, ShowFileShowsOnlyThePluginsOwnResult)
{
    // A click that comes before the next refresh, after the result went or
    // another file (another instance's render, say) took its name.
    struct Case { const char* what; std::function<void (const juce::File&)> takeAway; };
    const Case cases[] = {
        { "deleted", [] (const juce::File& result) { EXPECT_TRUE (result.deleteFile()); } },
        { "another file renamed over it", [this] (const juce::File& result)
          {
              const auto other = makeSource ("other.wav");
              // rename replaces the target in one step, so a file of the right name exists that is
              // not this processor's result. A check for existence alone would still show it.
              EXPECT_EQ (std::rename (other.getFullPathName().toRawUTF8(), result.getFullPathName().toRawUTF8()), 0);
          } },
    };

    auto& dz = makeZone();

    for (const auto& c : cases)
    {
        // Each round needs a new render, since the round before took its result away.
        renderSource();
        const auto result = processor.getResultFile();
        ASSERT_TRUE (dz.showFileButton.isVisible()) << c.what;

        c.takeAway (result);
        // No refresh has run since the file was taken away, so the button is still in view and the
        // click itself has to check the result.
        dz.showFileButton.onClick();
        EXPECT_TRUE (dialogs.revealed.empty()) << c.what;

        dz.refresh();
        EXPECT_FALSE (dz.showFileButton.isVisible()) << c.what;
    }
}
