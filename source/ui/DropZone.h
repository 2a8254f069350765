#pragma once

#include "ui/DragHandle.h"
#include "ui/ExportButton.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>

class VeldraAudioProcessor;

// The bottom strip of the main panel. Its left half is the file box: drop an
// audio file on it or click it to browse; it shows the loaded file's name and
// facts and the last load or export error. Its right half is the result
// area: once the enhanced file exists it offers the file itself (the export
// button in the desktop program, the drag handle in the plug-in), SHOW FILE
// and the before/after preview controls.
class DropZone : public juce::Component,
                 public juce::FileDragAndDropTarget,
                 public juce::SettableTooltipClient
{
public:
    explicit DropZone (VeldraAudioProcessor& processor);
    ~DropZone() override;

    // Loads a file through the processor; a failure's reason becomes the
    // zone's status text, a success clears it.
    bool loadFile (const juce::File& file);

    // The open dialog, and what happens with the file chosen in it.
    void browse();
    void onBrowseChosen (const juce::File& chosen);

    // The save dialog for the result, and the export to the chosen name.
    void exportAudio();
    void onExportChosen (const juce::File& chosen);

    // Brings the children's visibility, texts and toggles in step with the
    // processor and repaints. The panel calls it thirty times a second.
    void refresh();

    void onExportClicked();
    void onShowFileClicked();
    void onPlayClicked();
    void onOriginalClicked();
    void onEnhancedClicked();

    void mouseUp (const juce::MouseEvent&) override;
    void paint (juce::Graphics&) override;
    void resized() override;

    bool isInterestedInFileDrag (const juce::StringArray& files) override;
    void fileDragEnter (const juce::StringArray& files, int x, int y) override;
    void fileDragExit (const juce::StringArray& files) override;
    void filesDropped (const juce::StringArray& files, int x, int y) override;

    // Audio files the zone and its open dialog accept (compared without case).
    static bool isAcceptedFile (const juce::String& path);
    static constexpr const char* acceptedExtensions = "wav;wave;aif;aiff;flac;mp3;ogg;bwf";
    static constexpr const char* openFilter = "*.wav;*.wave;*.aif;*.aiff;*.flac;*.mp3;*.ogg;*.bwf";

    // The name the save dialog proposes for the result of a source file.
    static juce::File suggestedExportFile (const juce::File& inputFile);

    // The drop box and the parts of the file box, in the zone's coordinates.
    juce::Rectangle<float> dropBox() const;
    juce::Rectangle<float> textColumn() const;
    int resultAreaX() const;

    // The second line of the file box: duration, sample rate and channels.
    juce::String infoLine() const;

    // The status text as drawn in the file box with this font and width: at
    // most two lines, the file it names shortened in the middle when the
    // whole text would not fit otherwise.
    juce::StringArray statusLines (const juce::Font& font, float width) const;
    static constexpr int maxStatusLines = 2;

    //==========================================================================
    // A dialog the zone asks for: what a file chooser is built and launched with.
    struct DialogRequest
    {
        juce::String title;
        juce::File initialFile;     // folder or proposed file; empty for none
        juce::String filter;
        int flags = 0;              // juce::FileBrowserComponent flags
    };

    // Shows a dialog and later hands its answer (the empty file when it was
    // cancelled) to the callback. Empty: the system's file chooser. Tests
    // answer here in its place.
    std::function<void (const DialogRequest&, std::function<void (const juce::File&)>)> launchDialog;

    // Shows a file in its folder in the system's file browser. Empty:
    // juce::File::revealToUser.
    std::function<void (const juce::File&)> revealFile;

    //==========================================================================
    juce::String statusText;
    juce::String statusPath;    // the path or file name in statusText, which may be shortened
    DragHandle dragHandle;
    ExportButton exportButton;
    juce::TextButton showFileButton { "SHOW FILE" };
    juce::TextButton playButton { "PLAY" };
    juce::TextButton originalButton;
    juce::TextButton enhancedButton;
    VeldraAudioProcessor& processor;
    bool dragHover = false;
    bool hasResult = false;
    const bool isStandalone;
    std::unique_ptr<juce::FileChooser> chooser;

    static constexpr int exportWidthBeforeExport = 372;
    static constexpr int exportWidthAfterExport = 240;

private:
    void openDialog (const DialogRequest&, std::function<void (const juce::File&)> onChosen);
    void setStatus (bool ok, const juce::String& error, const juce::File& file);

    void paintFileBox (juce::Graphics&);
    void paintLoadedFile (juce::Graphics&, juce::Rectangle<float> column);
    void paintResultArea (juce::Graphics&);
    void paintStatus (juce::Graphics&, const juce::Font&, juce::Rectangle<float> area);

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (DropZone)
};

// A message in at most maxLines lines of the width, words kept whole. When it
// needs more, the shortenable part (a path or file name in it) loses its
// middle to an ellipsis, as little as needed, so that the rest, its advice
// above all, shows whole. Without such a part the last line takes the rest.
juce::StringArray fitMessage (const juce::String& message, const juce::String& shortenable,
                              const juce::Font& font, float width, int maxLines);

// A duration as m:ss below an hour and h:mm:ss from an hour on, rounded to
// whole seconds.
juce::String formatDuration (double seconds);
