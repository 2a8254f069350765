/*
 * Takes an audio file by drop or dialog, hands it to the processor, and offers the finished result
 * for dragging, export, showing in its folder and preview. Loading and exporting both end in
 * setStatus followed by refresh. refresh copies the processor's state into hasResult and the child
 * controls and repaints, and paint then draws from hasResult, the status text and the processor's
 * file data. Click handlers change the processor and call refresh rather than setting button
 * states themselves, so a change made elsewhere in the processor reaches the controls only with
 * the next refresh.
 */
#include "ui/DropZone.h"

#include "processor/VeldraAudioProcessor.h"
#include "engine/PathText.h"
#include "engine/SameFile.h"
#include "ui/Theme.h"

#include <cmath>

namespace
{
    // The file box keeps a fixed place and width at the left, the result area a fixed width at the
    // right. Resizing moves the result area and stretches the box in height only.
    constexpr float boxX = 14.0f;
    constexpr float boxY = 10.0f;
    constexpr float boxWidth = 400.0f;
    constexpr int resultAreaWidth = 372;

    // Cuts a strip off the top and shrinks area by it, so successive calls stack rows downwards.
    // With 10 px left and a height of 16 it returns the 10 px and leaves area empty.
    juce::Rectangle<float> takeTop (juce::Rectangle<float>& area, float height)
    {
        return area.removeFromTop (juce::jmin (area.getHeight(), height));
    }

    juce::String channelText (int numChannels)
    {
        if (numChannels == 1) return "Mono";
        if (numChannels == 2) return "Stereo";
        return juce::String (numChannels) + " ch";
    }

    // Word by word into lines no wider than the width; empty when a word
    // alone is wider, or when more than maxLines lines would be needed.
    juce::StringArray wrapWords (const juce::String& text, const juce::Font& font, float width, int maxLines)
    {
        juce::StringArray lines;
        juce::String line;

        for (const auto& word : juce::StringArray::fromTokens (text, " ", {}))
        {
            // Runs of spaces give empty tokens; skipping them joins words by single spaces.
            if (word.isEmpty())
                continue;

            const auto longer = line.isEmpty() ? word : line + " " + word;

            if (font.getStringWidthFloat (longer) <= width)
            {
                line = longer;
                continue;
            }

            // An empty line means that this first word is itself too wide. Otherwise the current
            // line would be closed and the word would need one more: with maxLines 2 and one line
            // stored, 1 + 1 >= 2 refuses the third line.
            if (line.isEmpty() || font.getStringWidthFloat (word) > width || lines.size() + 1 >= maxLines)
                return {};

            lines.add (line);
            line = word;
        }

        // The line in progress is not stored yet. Text without words stores nothing, so an empty
        // result can also mean empty text.
        if (line.isNotEmpty())
            lines.add (line);

        return lines;
    }

    // The text with its middle replaced by an ellipsis, keeping this many
    // characters: fewer of the start than of the end, where a path has the
    // file's name.
    juce::String shortenedInTheMiddle (const juce::String& text, int keep)
    {
        // Keeping 10 characters takes 4 from the start and 6 from the end, 11 with the ellipsis.
        // Keeping 0 leaves the ellipsis alone.
        const auto head = keep * 2 / 5;
        return text.substring (0, head) + juce::String::charToString (0x2026)
             + text.substring (text.length() - (keep - head));
    }
}

//==============================================================================
juce::String formatDuration (double seconds)
{
    // Rounds half up before splitting into units, so 59.6 s becomes 60 and reads "1:00", never
    // "0:60". Negative lengths count as 0.
    const auto total = static_cast<juce::int64> (std::floor (juce::jmax (0.0, seconds) + 0.5));
    const auto secs = juce::String (total % 60).paddedLeft ('0', 2);

    // Minutes are padded only behind an hour: 65 s gives "1:05", 3725 s gives "1:02:05".
    if (total < 3600)
        return juce::String (total / 60) + ":" + secs;

    return juce::String (total / 3600) + ":" + juce::String ((total / 60) % 60).paddedLeft ('0', 2) + ":" + secs;
}

// Fits the message in three stages: whole if it wraps within maxLines, else with shortenable cut
// in its middle as little as needed, else filled in line by line with an overlong last line.
juce::StringArray fitMessage (const juce::String& message, const juce::String& shortenable,
                              const juce::Font& font, float width, int maxLines)
{
    // wrapWords returns nothing for an empty message too, so that case is told apart here and not
    // taken for a failure.
    if (auto lines = wrapWords (message, font, width, maxLines); ! lines.isEmpty() || message.isEmpty())
        return lines;

    // Only the first occurrence is shortened. With no shortenable text, or none found, start stays
    // -1 and the last stage takes over.
    const auto start = shortenable.isNotEmpty() ? message.indexOf (shortenable) : -1;

    if (start >= 0)
    {
        const auto withKept = [&] (int keep)
        {
            return message.replaceSection (start, shortenable.length(), shortenedInTheMiddle (shortenable, keep));
        };

        // The most of the path that still lets the message fit.
        int fits = -1, tooLong = shortenable.length();

        // Binary search on the number of kept characters. fits is the largest count known to fit,
        // or -1 for none yet; tooLong starts at the full length because the uncut message has
        // already failed. For 40 characters it tries 19, then 9 if that is too long, then 14 if 9
        // fits, until the two are neighbours. This relies on longer text never fitting where
        // shorter text does not.
        while (tooLong - fits > 1)
        {
            // The conditional picks which of the two bounds the assignment moves.
            const auto keep = (fits + tooLong) / 2;
            (wrapWords (withKept (keep), font, width, maxLines).isEmpty() ? tooLong : fits) = keep;
        }

        // Still -1 when even the bare ellipsis leaves the message too long.
        if (fits >= 0)
            return wrapWords (withKept (fits), font, width, maxLines);
    }

    // Nothing to shorten, or too narrow even so: the lines as they come,
    // the last one taking the rest (drawn cut with an ellipsis).
    juce::StringArray lines;

    for (const auto& word : juce::StringArray::fromTokens (message, " ", {}))
    {
        if (word.isEmpty())
            continue;

        if (lines.isEmpty() || (lines.size() < maxLines
                                && font.getStringWidthFloat (lines[lines.size() - 1] + " " + word) > width))
            lines.add (word);
        else
            lines.set (lines.size() - 1, lines[lines.size() - 1] + " " + word);
    }

    return lines;
}

//==============================================================================
DropZone::DropZone (VeldraAudioProcessor& processorToUse)
    : processor (processorToUse),
      isStandalone (processorToUse.isStandalone)
{
    originalButton.setButtonText (isStandalone ? "BEFORE" : "ORIGINAL");
    enhancedButton.setButtonText (isStandalone ? "AFTER" : "ENHANCED");

    setTooltip ("Drag audio into it, or click to browse (WAV, AIFF, FLAC, MP3, OGG - any length)");
    exportButton.setTooltip ("Save the enhanced audio as a 24-bit WAV (RF64 automatically above 4 GB)");
    dragHandle.setTooltip ("Drag into your DAW: drop it on a track / the arrangement (or into any folder)");
    showFileButton.setTooltip ("Show the enhanced file in its folder");
    playButton.setTooltip (isStandalone ? "Play the audio through your default output device"
                                        : "Preview through the plug-in output (only while the DAW transport is stopped)");
    originalButton.setTooltip ("Listen to the original (before)");
    enhancedButton.setTooltip ("Listen to the enhanced audio (after) - same position, instant switch");

    // The preview buttons show the processor's state; they never toggle themselves.
    for (auto* button : { &playButton, &originalButton, &enhancedButton })
        button->setClickingTogglesState (false);

    exportButton.onClick = [this] { onExportClicked(); };
    showFileButton.onClick = [this] { onShowFileClicked(); };
    playButton.onClick = [this] { onPlayClicked(); };
    originalButton.onClick = [this] { onOriginalClicked(); };
    enhancedButton.onClick = [this] { onEnhancedClicked(); };

    // Added without being shown: the controls stay hidden until refresh decides which of them
    // apply.
    for (auto* child : std::initializer_list<juce::Component*> { &dragHandle, &exportButton, &showFileButton,
                                                                  &playButton, &originalButton, &enhancedButton })
        addChildComponent (child);
}

DropZone::~DropZone() = default;

//==============================================================================
bool DropZone::isAcceptedFile (const juce::String& path)
{
    // Asked for drops only. A file chosen in the dialog passes just the dialog's filter and goes
    // straight to loadFile.
    return hasExtension (fileAt (path), acceptedExtensions);
}

juce::File DropZone::suggestedExportFile (const juce::File& inputFile)
{
    auto folder = parentOf (inputFile);

    // The recording's folder may have gone since loading, for example with an unplugged drive; the
    // documents folder then stands in. Otherwise "talk.mp3" suggests "talk_VELDRA.wav" beside it.
    if (inputFile == juce::File() || ! folder.isDirectory())
        folder = juce::File::getSpecialLocation (juce::File::userDocumentsDirectory);

    return childOf (folder, nameWithoutExtensionOf (inputFile) + "_VELDRA.wav");
}

void DropZone::setStatus (bool ok, const juce::String& error, const juce::File& file)
{
    // Success clears the text, so a message from an earlier failure does not outlive the next good
    // load or export.
    statusText = ok ? juce::String() : error;

    // The part of the text that may be shortened to show the rest whole.
    statusPath = {};

    // The full path is tried before the name because a path also contains the name. The other
    // order would mark only the name and leave the long folder part uncut.
    for (const auto& name : { printablePath (file), printableName (file) })
    {
        if (name.isNotEmpty() && statusText.contains (name))
        {
            statusPath = name;
            break;
        }
    }
}

//==============================================================================
bool DropZone::loadFile (const juce::File& file)
{
    juce::String error;
    const bool ok = processor.loadFile (file, error);
    // Runs for success and failure alike, and before refresh, whose repaint shows the new text.
    setStatus (ok, error, file);
    refresh();
    return ok;
}

void DropZone::openDialog (const DialogRequest& request, std::function<void (const juce::File&)> onChosen)
{
    // A launchDialog that is set takes over the whole request, and no FileChooser is made.
    if (launchDialog)
    {
        launchDialog (request, std::move (onChosen));
        return;
    }

    // The new dialog object replaces (and so closes) any dialog still open.
    chooser = std::make_unique<juce::FileChooser> (request.title, request.initialFile, request.filter, true, false, nullptr);
    // launchAsync returns at once, so the chooser is kept in a member to outlive this call. A
    // cancelled dialog yields an empty File, which both callers' handlers turn away.
    chooser->launchAsync (request.flags, [callback = std::move (onChosen)] (const juce::FileChooser& fc)
    {
        callback (fc.getResult());
    });
}

void DropZone::browse()
{
    DialogRequest request;
    request.title = "Choose a podcast / voice recording";
    request.initialFile = processor.fileLoaded ? parentOf (processor.inputFile) : juce::File();
    request.filter = openFilter;
    request.flags = juce::FileBrowserComponent::openMode | juce::FileBrowserComponent::canSelectFiles;

    openDialog (request, [this] (const juce::File& chosen) { onBrowseChosen (chosen); });
}

void DropZone::onBrowseChosen (const juce::File& chosen)
{
    // Covers a cancelled dialog as well as a file that has vanished; the loaded file and the
    // status stay as they are.
    if (! chosen.existsAsFile())
        return;

    loadFile (chosen);
}

void DropZone::exportAudio()
{
    // Asks the processor afresh instead of using hasResult, which is only as recent as the last
    // refresh.
    if (processor.getJobState() != JobState::done || ! processor.hasResultFile())
        return;

    DialogRequest request;
    request.title = "Export enhanced audio";
    request.initialFile = suggestedExportFile (processor.inputFile);
    request.filter = "*.wav";
    request.flags = juce::FileBrowserComponent::saveMode | juce::FileBrowserComponent::canSelectFiles
                  | juce::FileBrowserComponent::warnAboutOverwriting;

    openDialog (request, [this] (const juce::File& chosen) { onExportChosen (chosen); });
}

void DropZone::onExportChosen (const juce::File& chosen)
{
    // Cancelling leaves the previous status on show.
    if (chosen == juce::File())
        return;

    // The dialog asked about replacing the name the user typed; the ".wav"
    // added here makes another name, which nobody confirmed. The original
    // recording is never replaced, and an existing file of the corrected
    // name only when the user picks it in the dialog (the result itself is
    // left in place by the export, so it needs no confirmation).
    const auto destination = hasExtension (chosen, "wav") ? chosen : withExtension (chosen, "wav");
    juce::String error;
    bool ok = false;

    // Typing "talk" makes the destination "talk.wav": refused if that is the loaded recording, and
    // refused if another file of that name exists. Choosing an existing "mix.wav" outright keeps
    // destination equal to chosen and goes through to the export. In both refusals ok stays false,
    // so setStatus shows the error.
    if (processor.fileLoaded && isSameFile (destination, processor.inputFile))
        error = "Cannot export over the original recording " + printableName (destination) + " - choose another name";
    else if (destination != chosen && destination.exists() && ! isSameFile (destination, processor.getResultFile()))
        error = printableName (destination) + " already exists - export again and choose it to replace it";
    else
        ok = processor.exportTo (destination, error);

    setStatus (ok, error, destination);
    refresh();
}

//==============================================================================
void DropZone::onExportClicked()
{
    exportAudio();
}

void DropZone::onShowFileClicked()
{
    // The program shows the copy it exported; the plug-in its own result,
    // never another render put at that name since the last refresh.
    const auto file = isStandalone ? processor.getLastExportFile()
                                   : (processor.hasResultFile() ? processor.getResultFile() : juce::File());

    // The exported copy or the result may have been moved or deleted since; the click then does
    // nothing.
    if (! file.existsAsFile())
        return;

    if (revealFile)
        revealFile (file);
    else
        file.revealToUser();
}

void DropZone::onPlayClicked()
{
    if (processor.previewPlaying.load())
        processor.stopPreview();
    else
        processor.startPreview();

    // The button takes its text from previewPlaying, not from the click, so a preview that did not
    // start still reads PLAY.
    refresh();
}

void DropZone::onOriginalClicked()
{
    // Both listening buttons write this one flag, and refresh derives both toggle states from it,
    // so exactly one is lit. The previous value that exchange returns is not needed.
    processor.listenEnhanced.exchange (false);
    refresh();
}

void DropZone::onEnhancedClicked()
{
    processor.listenEnhanced.exchange (true);
    refresh();
}

//==============================================================================
bool DropZone::isInterestedInFileDrag (const juce::StringArray& files)
{
    // Declining the drag here keeps a new file from being dropped in while a job is running.
    if (processor.getJobState() == JobState::running)
        return false;

    // One acceptable file is enough, matching filesDropped, which loads the first such file and
    // ignores the rest: from notes.txt, a.wav and b.wav it takes a.wav.
    for (const auto& path : files)
        if (isAcceptedFile (path))
            return true;

    return false;
}

void DropZone::fileDragEnter (const juce::StringArray&, int, int)
{
    dragHover = true;
    repaint();
}

void DropZone::fileDragExit (const juce::StringArray&)
{
    dragHover = false;
    repaint();
}

void DropZone::filesDropped (const juce::StringArray& files, int, int)
{
    dragHover = false;

    for (const auto& path : files)
    {
        if (isAcceptedFile (path))
        {
            loadFile (fileAt (path));
            break;
        }
    }

    // loadFile already repaints through refresh; this one removes the highlight when no dropped
    // file was accepted.
    repaint();
}

void DropZone::mouseUp (const juce::MouseEvent& event)
{
    const auto position = event.getPosition();
    const auto box = dropBox();
    // Left and top edges count as inside, right and bottom as outside, so x runs from 14 to 413.
    const bool inBox = position.x >= (int) box.getX() && position.x < (int) box.getRight()
                    && position.y >= (int) box.getY() && position.y < (int) box.getBottom();

    if (inBox && processor.getJobState() != JobState::running)
        browse();
}

//==============================================================================
void DropZone::refresh()
{
    // Stored for paint, so the hint text and the buttons follow the same answer until the next
    // refresh.
    hasResult = processor.getJobState() == JobState::done && processor.hasResultFile();

    // Only the file this instance placed is offered: another render put at
    // its name is not dragged out as this one's.
    const auto result = hasResult ? processor.getResultFile() : juce::File();

    // With no result this becomes an empty File, which leaves the handle nothing to drag.
    if (dragHandle.dragFile != result)
    {
        dragHandle.dragFile = result;
        dragHandle.repaint();
    }

    const auto exported = processor.getLastExportFile();

    if (isStandalone)
    {
        // The handle and the export button share one place in resized, so each mode shows only its
        // own; the plug-in branch leaves the export button hidden.
        dragHandle.setVisible (false);
        exportButton.setVisible (hasResult);
        showFileButton.setVisible (hasResult && exported.existsAsFile());

        const auto subtitle = exported != juce::File() ? "saved: " + printableName (exported)
                                                       : juce::String ("save the enhanced WAV");

        if (subtitle != exportButton.subtitle)
        {
            exportButton.subtitle = subtitle;
            exportButton.repaint();
        }

        const int wantedWidth = exported != juce::File() ? exportWidthAfterExport : exportWidthBeforeExport;

        // Exporting changes the button's width but not this component's size, so no resize arrives
        // by itself. resized picks its width by the same test, so the next refresh finds nothing
        // to do.
        if (exportButton.getWidth() != wantedWidth)
            resized();
    }
    else
    {
        dragHandle.setVisible (hasResult);
        showFileButton.setVisible (hasResult);
    }

    const bool previewVisible = hasResult && processor.isPreviewReady() && processor.canPlayPreview;
    playButton.setVisible (previewVisible);
    originalButton.setVisible (previewVisible);
    enhancedButton.setVisible (previewVisible);

    const bool playing = processor.previewPlaying.load();
    playButton.setButtonText (playing ? "STOP" : "PLAY");
    playButton.setToggleState (playing, juce::dontSendNotification);
    // Matches the tooltip: no preview while the host's transport runs. In that case STOP is
    // disabled as well.
    playButton.setEnabled (! processor.hostPlaying.load());

    const bool enhanced = processor.listenEnhanced.load();
    originalButton.setToggleState (! enhanced, juce::dontSendNotification);
    enhancedButton.setToggleState (enhanced, juce::dontSendNotification);

    repaint();
}

//==============================================================================
juce::Rectangle<float> DropZone::dropBox() const
{
    // The 20 px are the 10 px margins above and below: a height of 112 gives a box 92 high.
    return { boxX, boxY, boxWidth, juce::jmax (0.0f, (float) getHeight() - 20.0f) };
}

juce::Rectangle<float> DropZone::textColumn() const
{
    const auto box = dropBox();
    // The first 72 px hold the arrow, and 10 px stay free on the other sides, so the text is 400 -
    // 72 - 10 = 318 px wide.
    return { box.getX() + 72.0f, box.getY() + 10.0f, juce::jmax (0.0f, box.getWidth() - 72.0f - 10.0f),
             juce::jmax (0.0f, box.getHeight() - 20.0f) };
}

int DropZone::resultAreaX() const
{
    // At width 900 this is 514, and the area ends at 886, 14 px from the edge.
    return getWidth() - 14 - resultAreaWidth;
}

void DropZone::resized()
{
    // Everything is placed from the right edge. w - 386 equals resultAreaX (14 + 372), so a change
    // to resultAreaWidth must be carried over here. The upper row leaves 10 px between handle and
    // folder button; the lower row starts at w - 322 to leave room for the 60 px PREVIEW caption.
    const int w = getWidth();
    const bool exported = processor.getLastExportFile() != juce::File();

    dragHandle.setBounds (w - 386, 14, 240, 46);
    exportButton.setBounds (w - 386, 14, exported ? exportWidthAfterExport : exportWidthBeforeExport, 46);
    showFileButton.setBounds (w - 136, 14, 122, 46);
    playButton.setBounds (w - 322, 70, 78, 32);
    originalButton.setBounds (w - 236, 70, 108, 32);
    enhancedButton.setBounds (w - 122, 70, 108, 32);
}

juce::String DropZone::infoLine() const
{
    const double rate = processor.inputSampleRate;
    // A rate of 0 gives a length of 0 instead of a division by zero. 7938000 samples at 44100 Hz
    // are 180 s, shown as "3:00   44.1 kHz".
    const double seconds = rate > 0.0 ? (double) processor.inputLengthSamples / rate : 0.0;

    return formatDuration (seconds) + "   " + juce::String (rate / 1000.0, 1) + " kHz   "
         + channelText (processor.inputNumChannels);
}

//==============================================================================
void DropZone::paint (juce::Graphics& g)
{
    Theme::drawPanel (g, getLocalBounds().toFloat(), 8.0f, true);
    paintFileBox (g);
    paintResultArea (g);

    // The divider is a dark line with a faint light one directly to its right, which reads as a
    // groove. It stands just left of the result area, 16 px short of the panel's top and bottom.
    const int rx = resultAreaX();
    const auto dividerHeight = (float) getHeight() - 32.0f;
    g.setColour (juce::Colours::black.withAlpha (0.8f));
    g.fillRect ((float) (rx - 12), 16.0f, 1.0f, dividerHeight);
    g.setColour (juce::Colours::white.withAlpha (0.07f));
    g.fillRect ((float) (rx - 11), 16.0f, 1.0f, dividerHeight);
}

void DropZone::paintFileBox (juce::Graphics& g)
{
    const auto box = dropBox();
    juce::Path outline;
    outline.addRoundedRectangle (box, 6.0f);

    if (dragHover)
    {
        g.setColour (Theme::accent.withAlpha (0.08f));
        g.fillRoundedRectangle (box, 6.0f);
    }

    juce::Path dashed;
    const float dashes[] { 6.0f, 5.0f };
    // The dashes, 6 px drawn and 5 px skipped, come back as an outline shape, so the path is
    // filled below, not stroked.
    juce::PathStrokeType (1.3f).createDashedStroke (dashed, outline, dashes, 2);
    g.setColour (dragHover ? Theme::accent : juce::Colour (0xff3a4248));
    g.fillPath (dashed);

    // Arrow into a tray.
    const float ax = box.getX() + 38.0f;
    // The arrow is centred on the box's height and reaches 16 px either side of ax, from 36 to 68,
    // clear of the text that starts at 86.
    const float ay = box.getY() + box.getHeight() / 2.0f;
    juce::Path arrow;
    arrow.startNewSubPath (ax, ay - 18.0f);
    arrow.lineTo (ax, ay + 4.0f);
    arrow.startNewSubPath (ax - 8.0f, ay - 4.0f);
    arrow.lineTo (ax, ay + 4.0f);
    arrow.lineTo (ax + 8.0f, ay - 4.0f);
    arrow.startNewSubPath (ax - 16.0f, ay + 4.0f);
    arrow.lineTo (ax - 16.0f, ay + 14.0f);
    arrow.lineTo (ax + 16.0f, ay + 14.0f);
    arrow.lineTo (ax + 16.0f, ay + 4.0f);
    g.setColour (dragHover ? Theme::accent : Theme::accentMid);
    g.strokePath (arrow, juce::PathStrokeType (2.2f, juce::PathStrokeType::curved, juce::PathStrokeType::rounded));

    const auto column = textColumn();

    if (! processor.fileLoaded)
    {
        // The headline sits at the bottom of the upper 55 percent and the smaller line at the top
        // of the rest, so the two meet at the split at any height.
        const auto split = 0.55f * column.getHeight();
        g.setFont (Theme::font (24.0f, 2));
        g.setColour (Theme::text);
        g.drawText ("Drag audio into it", column.withHeight (split), juce::Justification::bottomLeft, true);

        g.setColour (Theme::textDim);

        // With no file loaded, a failed load's message takes the place of the format hint.
        if (statusText.isNotEmpty())
        {
            paintStatus (g, Theme::font (14.0f, 1), column.withTrimmedTop (split));
            return;
        }

        g.setFont (Theme::font (14.0f, 1));
        g.drawText ("or click to browse  -  WAV, AIFF, FLAC, MP3, OGG  -  any length",
                    column.withTrimmedTop (split), juce::Justification::topLeft, true);
        return;
    }

    paintLoadedFile (g, column);
}

// column is a copy that takeTop eats from above: rows of 16, 28 and 20 px use 64, and the status
// gets what remains.
void DropZone::paintLoadedFile (juce::Graphics& g, juce::Rectangle<float> column)
{
    g.setFont (Theme::font (12.5f, 1));
    g.setColour (Theme::textDim);
    g.drawText ("Drag audio into it  -  or click to replace", takeTop (column, 16.0f),
                juce::Justification::centredLeft, true);

    g.setFont (Theme::font (21.0f, 2));
    g.setColour (Theme::text);
    // A long name is squeezed to at most 80 percent of its width on one line before it is cut.
    g.drawFittedText (printableName (processor.inputFile), takeTop (column, 28.0f).toNearestInt(),
                      juce::Justification::centredLeft, 1, 0.8f);

    g.setFont (Theme::font (15.0f, 2));
    g.setColour (Theme::accent);
    g.drawText (infoLine(), takeTop (column, 20.0f), juce::Justification::centredLeft, true);

    if (statusText.isNotEmpty())
    {
        // Its second line may reach into the column's bottom margin.
        g.setColour (Theme::warning);
        paintStatus (g, Theme::font (12.5f, 1), column.withBottom (dropBox().getBottom() - 4.0f));
    }
}

juce::StringArray DropZone::statusLines (const juce::Font& font, float width) const
{
    // Wrapped anew for each paint, because the font and the width differ between the empty and the
    // loaded view.
    return fitMessage (statusText, statusPath, font, width, maxStatusLines);
}

void DropZone::paintStatus (juce::Graphics& g, const juce::Font& font, juce::Rectangle<float> area)
{
    g.setFont (font);
    const auto lines = statusLines (font, area.getWidth());

    // Each line takes one font height off the local area, which places the next line beneath it.
    for (const auto& line : lines)
        g.drawText (line, area.removeFromTop (font.getHeight()), juce::Justification::topLeft, true);
}

void DropZone::paintResultArea (juce::Graphics& g)
{
    const int rx = resultAreaX();

    // Without a result the buttons are hidden and this hint fills their place; with one, the child
    // components draw themselves and only the caption is left to paint.
    if (! hasResult)
    {
        g.setFont (Theme::font (14.5f, 1));
        g.setColour (Theme::textDim.withAlpha (0.8f));
        g.drawFittedText (isStandalone ? "When enhancing is done,\nExport Audio appears here"
                                       : "The enhanced file appears here:\nDrag into your DAW",
                          rx, 14, resultAreaWidth, getHeight() - 28, juce::Justification::centred, 2);
        return;
    }

    // Reads the button's visibility rather than repeating the conditions in refresh, so the
    // caption cannot appear without its buttons.
    if (playButton.isVisible())
    {
        g.setFont (Theme::font (13.0f, 2).withExtraKerningFactor (0.12f));
        g.setColour (Theme::textDim);
        g.drawText ("PREVIEW", juce::Rectangle<float> ((float) rx, 70.0f, 60.0f, 32.0f),
                    juce::Justification::centredLeft, true);
    }
}
