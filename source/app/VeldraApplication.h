#pragma once

#include "app/VeldraWindow.h"
#include "processor/VeldraAudioProcessor.h"

#include <juce_audio_utils/juce_audio_utils.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

// The standalone program: a private work folder in the temporary folder, the
// processor, preview through the default output device, the window with the
// editor, the file named on the command line, the quit questions and an
// orderly shutdown that leaves nothing behind.
//
// Everything here runs on the message thread; the audio device's thread runs
// the processor through the player.
class VeldraApplication : public juce::JUCEApplication
{
public:
    class QuitQuestions;

    VeldraApplication();
    ~VeldraApplication() override;

    const juce::String getApplicationName() override;
    const juce::String getApplicationVersion() override;
    bool moreThanOneInstanceAllowed() override;
    void initialise (const juce::String& commandLine) override;
    void shutdown() override;
    void anotherInstanceStarted (const juce::String& commandLine) override;
    void systemRequestedQuit() override;

    // Loads the first argument that is the absolute path of an existing file.
    void openFileFromCommandLine (const juce::String& commandLine);

    //==========================================================================
    // The program's arguments as JUCE is to see them: each one's text
    // (textOfPathBytes), in which a byte that is not UTF-8 is a character of
    // its own. JUCE reads arguments as UTF-8: such a byte would make it
    // misread a name, and write past the end of the text it builds from it.
    static std::vector<std::string> argumentTexts (int argc, const char* const* argv);

    // The first token of the command line (made of the arguments' texts)
    // that, unquoted, is the absolute path of an existing file; the empty
    // file when there is none. Tokens are separated by blanks, tabs and line
    // breaks; a double-quoted part is one.
    static juce::File findFileToOpen (const juce::String& commandLine);

    // The same for tokens already apart: each argument's text is one token,
    // whatever blanks, tabs or line breaks its name holds.
    static juce::File findFileToOpen (const juce::StringArray& tokens);

    // "VELDRA-work-" + milliseconds since 1970 + "-" + a number 0..99999.
    static juce::String makeWorkFolderName (juce::int64 timeMillis, juce::Random& random);

    // True for names made by makeWorkFolderName.
    static bool isWorkFolderName (const juce::String& name);

    // A work folder inside parent whose path does not exist yet (nothing, not
    // even a dangling link, is there), so that everything found there at exit
    // was made by this run. The empty file when no free name turns up.
    static juce::File chooseWorkFolder (const juce::File& parent, juce::int64 timeMillis, juce::Random& random);

    // Makes a new work folder (chooseWorkFolder) in the first of the places
    // where one can be made, with any folders missing above it. Returns it,
    // and the folders it made above it in madeAbove, outermost first; the
    // empty file when no place can take one (then nothing is left made).
    static juce::File makeWorkFolder (const juce::Array<juce::File>& places, juce::int64 timeMillis,
                                      juce::Random& random, juce::Array<juce::File>& madeAbove);

    // Removes those of the folders, deepest first, that are empty real
    // folders (not links): what was put in them since stays, with them.
    static void removeEmptyFolders (const juce::Array<juce::File>& outermostFirst);

    // The main window showing the processor's editor, sized, limited and
    // centred, and visible.
    static std::unique_ptr<VeldraWindow> createWindow (VeldraAudioProcessor& processor);

    // Deletes folder with its contents when it is a real directory (not a
    // link) with a work folder's name. Returns true when it is gone.
    static bool deleteWorkFolder (const juce::File& folder);

    //==========================================================================
    // Members, in the order they are built and the reverse order they go.
    juce::File workFolder;
    juce::Array<juce::File> foldersMadeAboveWorkFolder;   // outermost first
    std::unique_ptr<VeldraAudioProcessor> processor;
    juce::AudioDeviceManager deviceManager;
    juce::AudioProcessorPlayer player { false };
    std::unique_ptr<VeldraWindow> mainWindow;

private:
    class SignalQuit;

    void createWorkFolder();
    void openAudioDevice();
    void openWindow();
    void openFile (const juce::File& file);

    std::unique_ptr<QuitQuestions> quitQuestions;
    std::unique_ptr<SignalQuit> signalQuit;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (VeldraApplication)
};

//==============================================================================
// The questions asked before quitting, one at a time: "still enhancing" while
// a job runs, "not exported yet" while a finished result waits in the work
// folder. The buttons carry explicit answers ("Quit" 1; "Keep working",
// "Cancel", Escape and closing the question 0), and the processor is looked at
// again when the answer comes, since the job may have finished meanwhile.
class VeldraApplication::QuitQuestions
{
public:
    enum Question
    {
        none = 0,
        stillEnhancing = 1,
        notExported = 2
    };

    // quit ends the program; it is called at most once per confirmed request.
    explicit QuitQuestions (std::function<void()> quit);
    ~QuitQuestions();

    // A quit request: quits at once, or shows the question the processor's
    // state calls for. While a question is open it is only brought to front.
    // The processor must outlive the open question (close it first).
    void request (VeldraAudioProcessor* processor, juce::Component* over = nullptr);

    // The question the processor's state calls for now.
    static Question questionFor (const VeldraAudioProcessor& processor);

    // The open question's window, null when none is open.
    juce::AlertWindow* getOpenQuestion() const noexcept  { return openQuestion.getComponent(); }
    Question getOpenQuestionKind() const noexcept         { return openKind; }

    // Closes an open question without an answer (the program is going down).
    void close();

    // Texts and answer codes.
    static constexpr int quitAnswer = 1;
    static constexpr int stayAnswer = 0;
    static juce::String messageFor (Question question);
    static juce::String stayButtonText (Question question);

private:
    void ask (Question question, VeldraAudioProcessor& processor, juce::Component* over);
    void answered (int serial, Question question, int answer, VeldraAudioProcessor& processor,
                   juce::Component::SafePointer<juce::Component> over);

    std::function<void()> quit;
    juce::Component::SafePointer<juce::AlertWindow> openQuestion;
    Question openKind = none;
    int questionSerial = 0;   // answers to a question closed without an answer are ignored

    JUCE_DECLARE_WEAK_REFERENCEABLE (QuitQuestions)
    JUCE_DECLARE_NON_COPYABLE (QuitQuestions)
};
