/*
 * Lays out and runs the main panel: two meters, the target and quality rows, the enhance button
 * and the drop zone. Job state lives in the processor; update() polls it, feeds the meters, turns
 * the state into a status line and a button state, and repaints what changed. Clicks on the
 * enhance button start or cancel a job, or open the file browser, and then rely on update() to
 * show the outcome. Painting draws two cached backgrounds and the current status text over them,
 * while the controls are child components at fixed positions in the panel's logical size.
 */
#include "ui/VeldraMainPanel.h"

#include "processor/VeldraAudioProcessor.h"
#include "engine/PathText.h"
#include "ui/Theme.h"

namespace
{
    // Matched to the target buttons by index, so the order here has to follow that of
    // targetChoices.
    const char* const targetTips[] {
        "0 dB true-peak ceiling: loudest. Fine for WAV / mastering; lossy encoders may add small overs - see README",
        "-3 dB true-peak ceiling (default): loud, with safe headroom for MP3 / AAC podcast encoding",
        "-6 dB true-peak ceiling: more headroom (for further mixing or processing)",
    };

    // Follows the order of qualityChoices in the same way.
    const char* const qualityTips[] {
        "Normal: clipper and final true-peak limiter at the base rate (true-peak detection still 8x interpolated). Fastest.",
        "HQ: clipper and final true-peak limiter oversampled 2x (cleaner peaks, less aliasing)",
        "Ultra (default): clipper and final true-peak limiter oversampled 4x - cleanest peaks",
    };
}

//==============================================================================
VeldraMainPanel::VeldraMainPanel (VeldraAudioProcessor& processorToUse)
    : processor (processorToUse),
      targetRow (processorToUse, "target", namesOf (targetChoices, &TargetChoice::buttonLabel), 92, 10),
      qualityRow (processorToUse, "oversampling", namesOf (qualityChoices, &QualityChoice::label), 92, 10),
      dropZone (processorToUse)
{
    for (auto* child : std::initializer_list<juce::Component*> { &inputMeter, &outputMeter, &targetRow,
                                                                  &qualityRow, &enhanceButton, &dropZone })
        addAndMakeVisible (child);

    setTooltips();
    // The callback holds a plain pointer to the panel, which is sound because the button is a
    // member and goes away with it.
    enhanceButton.onClick = [this] { onEnhanceClicked(); };
    // Comes last because setting the size calls resized(), which places the children added above.
    setSize (logicalWidth, logicalHeight);
}

VeldraMainPanel::~VeldraMainPanel() = default;

void VeldraMainPanel::setTooltips()
{
    // The limit of 3 is the length of the tip arrays; a row with more buttons would leave the
    // extra ones without a tip instead of reading past the end.
    for (int i = 0; i < juce::jmin (targetRow.buttons.size(), 3); ++i)
        targetRow.buttons[i]->setTooltip (targetTips[i]);

    for (int i = 0; i < juce::jmin (qualityRow.buttons.size(), 3); ++i)
        qualityRow.buttons[i]->setTooltip (qualityTips[i]);

    enhanceButton.setTooltip (processor.isStandalone
        ? "Analyse the whole file and render an enhanced version (stereo fix, levelling, noise reduction, compression, gate, clipper, tube brightness, true-peak limiting)"
        : "Analyse the whole file and render an enhanced copy next to it (stereo fix, levelling, noise reduction, compression, gate, clipper, tube brightness, true-peak limiting)");
}

//==============================================================================
bool VeldraMainPanel::hasCurrentResult() const
{
    // Both the status line and the click handler ask this, so the panel offers a new render in the
    // same cases in which a click starts one. Changed settings or an absent result file make a
    // finished job count as out of date.
    return processor.getJobState() == JobState::done
        && processor.resultMatchesSettings()
        && processor.hasResultFile();
}

juce::String VeldraMainPanel::speedText() const
{
    const auto result = processor.getLastResult();

    // Rejects zero divisors as well as failed results. The empty string tells the callers to leave
    // the speed out of their message.
    if (! result.ok || result.tTotal <= 0.0 || result.sampleRate <= 0.0)
        return {};

    // Audio length divided by processing time: 2,880,000 samples at 48,000 Hz last 60 seconds, and
    // a total time of 2 seconds gives a speed of 30.
    const double speed = (double) result.lengthSamples / result.sampleRate / result.tTotal;
    return juce::String (speed, 0) + "x real time";
}

// Chooses the message and the button state together so that they cannot disagree. The tests run in
// order of priority, starting with the absence of a file, and the last return handles any job
// state not named before it.
VeldraMainPanel::Status VeldraMainPanel::currentStatus() const
{
    if (! processor.fileLoaded)
        return { "Drop a podcast / voice file below to start", EnhanceButton::noFile };

    const auto state = processor.getJobState();

    if (state == JobState::running)
        return { processor.isStandalone ? "Working - much faster than real time"
                                        : "Working offline - much faster than real time. You can keep working in your DAW.",
                 EnhanceButton::working };

    if (state == JobState::done)
    {
        // A finished but outdated job goes back to the ready state, so the button invites another
        // render.
        if (! hasCurrentResult())
            return { "Settings changed - press Enhance Audio to render again", EnhanceButton::ready };

        const auto speed = speedText();

        if (processor.isStandalone)
        {
            // An exported file takes precedence over the prompt to export, and it is reached only
            // while the result still matches the settings.
            const auto exported = processor.getLastExportFile();

            if (exported != juce::File())
                return { "Exported " + printableName (exported), EnhanceButton::done };

            return { "Enhanced" + (speed.isNotEmpty() ? " (" + speed + ")" : juce::String())
                       + "  -  press Export Audio to save",
                     EnhanceButton::done };
        }

        return { "Saved " + printableName (processor.getResultFile()) + (speed.isNotEmpty() ? "  -  " + speed : juce::String()),
                 EnhanceButton::done };
    }

    // Failure and cancellation both leave the button ready, so the same file can be tried again.
    if (state == JobState::failed)
        return { "Failed: " + processor.getErrorText(), EnhanceButton::ready };

    if (state == JobState::cancelled)
        return { EnhanceResult::cancelledText, EnhanceButton::ready };

    return { juce::String ("Ready: ") + targetChoice (processor.currentTargetIndex()).label
               + " peak ceiling, Quality " + qualityChoice (processor.currentOversamplingIndex()).label,
             EnhanceButton::ready };
}

//==============================================================================
void VeldraMainPanel::feedMeters (double dtSeconds)
{
    // Both channel slots are taken on every update, whatever the channel count; the count goes to
    // the meters separately. Each level is taken once into a local array and passed on from there.
    auto& levels = processor.meterLevels;
    float inPeak[2], inMeanSquare[2], outPeak[2], outMeanSquare[2];

    for (int c = 0; c < 2; ++c)
    {
        inPeak[c] = MeterLevels::take (levels.inPeak[c]);
        inMeanSquare[c] = MeterLevels::take (levels.inMeanSquare[c]);
        outPeak[c] = MeterLevels::take (levels.outPeak[c]);
        outMeanSquare[c] = MeterLevels::take (levels.outMeanSquare[c]);
    }

    inputMeter.setLevels (inPeak, inMeanSquare, levels.inChannels, dtSeconds);
    outputMeter.setLevels (outPeak, outMeanSquare, levels.outChannels, dtSeconds);
}

void VeldraMainPanel::update (double dtSeconds)
{
    // Polling comes first so that the status and the button state below are worked out from the
    // job as it stands after the poll.
    processor.pollJob();
    feedMeters (dtSeconds);

    const auto status = currentStatus();
    enhanceButton.setState (status.buttonState, processor.progress.load(), processor.getStatusText());

    // One clock drives every animation.
    enhanceButton.phase += dtSeconds;

    // Tested before the flash is reduced. If 0.02 is left and the step is 0.033, this still
    // requests a repaint, and the frame painted afterwards shows no flash. With the reduction
    // first, the test would fail and the last lit frame would stay on screen.
    if (enhanceButton.state == EnhanceButton::working || enhanceButton.flash > 0.0f)
        enhanceButton.repaint();

    enhanceButton.flash = juce::jmax (0.0f, enhanceButton.flash - (float) dtSeconds);

    // The text is rebuilt on each update but usually stays the same, so only a change repaints,
    // and then only the status area.
    if (status.text != statusText)
    {
        statusText = status.text;
        repaint (statusRepaintArea);
    }

    dropZone.refresh();
}

// One button with several meanings, decided by the order of the tests: cancel a running job,
// browse when no file is loaded, do nothing when the result is current, otherwise render.
void VeldraMainPanel::onEnhanceClicked()
{
    if (processor.getJobState() == JobState::running)
    {
        processor.requestCancel();
        return;
    }

    if (! processor.fileLoaded)
    {
        dropZone.browse();
        return;
    }

    if (hasCurrentResult())
        return;

    processor.startJob();
    // Shows the new job state without waiting for the next timer tick. The zero step leaves the
    // animation phase and the flash where they are.
    update (0.0);
}

//==============================================================================
bool VeldraMainPanel::isInterestedInFileDrag (const juce::StringArray& files)
{
    // Forwarding both drag calls lets the panel accept what the drop zone accepts, so the user
    // need not aim at the zone itself.
    return dropZone.isInterestedInFileDrag (files);
}

void VeldraMainPanel::filesDropped (const juce::StringArray& files, int x, int y)
{
    dropZone.filesDropped (files, x, y);
}

//==============================================================================
void VeldraMainPanel::resized()
{
    // Drops the cached backgrounds so that neither image outlives the size it was drawn for.
    headerImage = {};
    backdropImage = {};

    // Positions are in logical units; the editor scales the whole panel with a transform. The
    // columns keep gaps of 8 units: the left meter ends at 116, the rows run from 124 to 736, and
    // the right meter starts at 744. The enhance button is centred on 430.
    inputMeter.setBounds (8, 72, 108, 388);
    outputMeter.setBounds (744, 72, 108, 388);
    targetRow.setBounds (124, 110, 612, 34);
    enhanceButton.setBounds (305, 152, 250, 222);
    qualityRow.setBounds (124, 420, 612, 28);
    dropZone.setBounds (8, 468, 844, 124);
}

void VeldraMainPanel::paint (juce::Graphics& g)
{
    g.fillAll (Theme::background);

    Theme::drawCached (g, headerImage, headerArea, [this] (juce::Graphics& ig, juce::Rectangle<float> area) { paintHeader (ig, area); });
    Theme::drawCached (g, backdropImage, backdropArea,
                       [this] (juce::Graphics& ig, juce::Rectangle<float> area) { paintControlsBackdrop (ig, area); });

    // The colour follows the job state, not the text, so a finished job keeps the accent colour
    // even when the message says the settings have changed.
    const auto state = processor.getJobState();
    g.setColour (state == JobState::failed ? Theme::warning
                                           : state == JobState::done ? Theme::accent : Theme::textDim);
    g.setFont (Theme::font (15.0f, 1));
    // A long message is squeezed to no less than 80 % of its width before it is shortened.
    g.drawFittedText (statusText, statusTextArea, juce::Justification::centred, 1, 0.8f);
}

void VeldraMainPanel::paintHeader (juce::Graphics& g, juce::Rectangle<float> area)
{
    Theme::drawPanel (g, { area.getX() + 4.0f, area.getY() + 4.0f, juce::jmax (0.0f, area.getWidth() - 8.0f),
                           juce::jmax (0.0f, area.getHeight() - 8.0f) },
                      6.0f, true);

    // The logo and the title use fixed coordinates and do not follow area as the panel frame does,
    // so moving the header means changing them too.
    drawLogo (g, { 22.0f, 6.0f, 260.0f, 52.0f });

    g.setFont (Theme::font (18.0f, 1).withExtraKerningFactor (0.1f));
    g.setColour (Theme::text);
    g.drawText ("Intelligent Professional Audio Enhancer", juce::Rectangle<float> (300.0f, 6.0f, 534.0f, 52.0f),
                juce::Justification::centredRight, true);
}

// The captions are placed relative to area, but the rows they describe have fixed bounds in
// resized(); shift both together.
void VeldraMainPanel::paintControlsBackdrop (juce::Graphics& g, juce::Rectangle<float> area)
{
    Theme::drawPanel (g, area, 8.0f, true);

    g.setFont (Theme::font (17.0f, 2).withExtraKerningFactor (0.04f));
    g.setColour (Theme::text);
    g.drawText ("Choose target output level:", juce::Rectangle<float> (area.getX(), area.getY() + 10.0f, area.getWidth(), 22.0f),
                juce::Justification::centred, true);

    g.setFont (Theme::font (13.0f, 2).withExtraKerningFactor (0.14f));
    g.setColour (Theme::textDim);
    g.drawText ("QUALITY", juce::Rectangle<float> (area.getX(), area.getY() + 330.0f, area.getWidth(), 16.0f),
                juce::Justification::centred, true);
}

void VeldraMainPanel::drawLogo (juce::Graphics& g, juce::Rectangle<float> area)
{
    juce::GlyphArrangement glyphs;
    glyphs.addLineOfText (Theme::titleFont (27.0f), "VELDRA", 0.0f, 0.0f);

    juce::Path word;
    glyphs.createPath (word);
    // Text laid out on a baseline of 0 has its letters at negative y, so they are first moved to
    // the origin using these bounds. Widening has to come before the final move, or the left
    // offset of 22 would be stretched to 24.64.
    const auto laidOut = word.getBounds();

    // Left-aligned, vertically centred, 12 % wider than laid out.
    word.applyTransform (juce::AffineTransform::translation (-laidOut.getX(), -laidOut.getY())
                             .scaled (1.12f, 1.0f)
                             .translated (area.getX(), area.getY() + area.getHeight() * 0.5f - laidOut.getHeight() * 0.5f));
    const auto bounds = word.getBounds();

    // Strokes are centred on the outline, so these two reach 3 and 1.5 pixels beyond the letters.
    // The widest and faintest goes first, and the fill then covers the inner halves, leaving a
    // soft glow.
    g.setColour (Theme::accent.withAlpha (0.07f));
    g.strokePath (word, juce::PathStrokeType (6.0f, juce::PathStrokeType::curved, juce::PathStrokeType::rounded));
    g.setColour (Theme::accent.withAlpha (0.14f));
    g.strokePath (word, juce::PathStrokeType (3.0f, juce::PathStrokeType::curved, juce::PathStrokeType::rounded));

    juce::ColourGradient fill (juce::Colour (0xffeafff0), 0.0f, bounds.getY(),
                               juce::Colour (0xff1c9a46), 0.0f, bounds.getBottom(), false);
    fill.addColour (0.38, juce::Colour (0xff7dffa0));
    fill.addColour (0.62, Theme::accent);
    g.setGradientFill (fill);
    g.fillPath (word);

    g.setFont (Theme::font (14.0f, 0).withExtraKerningFactor (0.22f));
    g.setColour (Theme::textDim);
    // Anchored to the transformed word, 12 pixels to its right and level with its lower edge, so
    // it follows if the word's font or stretch changes.
    g.drawText ("by QUENBY", juce::Rectangle<float> (bounds.getRight() + 12.0f, bounds.getBottom() - 14.0f, 100.0f, 14.0f),
                juce::Justification::bottomLeft, true);
}
