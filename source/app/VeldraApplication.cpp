#include "app/VeldraApplication.h"

#include "engine/OutputFile.h"
#include "engine/PathText.h"
#include "ui/VeldraAudioProcessorEditor.h"

#if JUCE_LINUX || JUCE_BSD
 #include <cerrno>
 #include <csignal>
 #include <fcntl.h>
 #include <unistd.h>
#endif

//==============================================================================
// Ctrl-C in the terminal, a polite kill and the terminal closing (SIGHUP) end
// the program the orderly way: the message loop stops, shutdown runs, the work
// folder goes. The signal only writes a byte into a pipe; the message loop
// watches the pipe, so the quit happens on the message thread whichever thread
// the signal interrupted. Started under nohup, the program leaves SIGHUP
// ignored: a closed terminal is not meant to end it.
class VeldraApplication::SignalQuit
{
public:
    SignalQuit()
    {
       #if JUCE_LINUX || JUCE_BSD
        if (::pipe (fds) != 0)
            return;

        for (auto fd : fds)
        {
            ::fcntl (fd, F_SETFD, FD_CLOEXEC);
            ::fcntl (fd, F_SETFL, ::fcntl (fd, F_GETFL) | O_NONBLOCK);
        }

        writeFd = fds[1];

        juce::LinuxEventLoop::registerFdCallback (fds[0], [] (int fd)
        {
            char buffer[64];
            while (::read (fd, buffer, sizeof (buffer)) > 0) {}
            juce::JUCEApplicationBase::quit();
        });

        struct sigaction action {};
        action.sa_handler = onSignal;
        sigemptyset (&action.sa_mask);
        action.sa_flags = SA_RESTART;

        for (size_t i = 0; i < std::size (signals); ++i)
        {
            if (signals[i] == SIGHUP && isIgnored (SIGHUP))
                continue;

            installed[i] = ::sigaction (signals[i], &action, &previous[i]) == 0;
        }
       #endif
    }

    ~SignalQuit()
    {
       #if JUCE_LINUX || JUCE_BSD
        for (size_t i = 0; i < std::size (signals); ++i)
            if (installed[i])
                ::sigaction (signals[i], &previous[i], nullptr);

        writeFd = -1;

        if (fds[0] >= 0)
        {
            juce::LinuxEventLoop::unregisterFdCallback (fds[0]);
            ::close (fds[0]);
            ::close (fds[1]);
        }
       #endif
    }

private:
   #if JUCE_LINUX || JUCE_BSD
    static bool isIgnored (int signalNumber)
    {
        struct sigaction current {};
        return ::sigaction (signalNumber, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
    }

    static void onSignal (int)
    {
        const auto savedErrno = errno;
        const int fd = writeFd;

        if (fd >= 0)
        {
            const char byte = 1;
            [[maybe_unused]] const auto written = ::write (fd, &byte, 1);
        }

        errno = savedErrno;
    }

    static inline volatile std::sig_atomic_t writeFd = -1;
    static constexpr int signals[] = { SIGINT, SIGTERM, SIGHUP };
    int fds[2] = { -1, -1 };
    struct sigaction previous[std::size (signals)] {};
    bool installed[std::size (signals)] {};
   #endif

    JUCE_DECLARE_NON_COPYABLE (SignalQuit)
};

//==============================================================================
VeldraApplication::VeldraApplication() = default;

VeldraApplication::~VeldraApplication()
{
    // JUCE runs shutdown before this, which leaves nothing to do; should an
    // application ever be destroyed without it, the same order applies.
    shutdown();
}

const juce::String VeldraApplication::getApplicationName()    { return "VELDRA"; }
const juce::String VeldraApplication::getApplicationVersion() { return "1.0.0"; }

// Every launch is its own process with its own work folder.
bool VeldraApplication::moreThanOneInstanceAllowed()          { return true; }

void VeldraApplication::initialise (const juce::String& commandLine)
{
    signalQuit = std::make_unique<SignalQuit>();
    quitQuestions = std::make_unique<QuitQuestions> ([] { juce::JUCEApplicationBase::quit(); });

    createWorkFolder();

    // Standalone before any editor exists: the panel and the drop zone read
    // the flag when they are built.
    processor = std::make_unique<VeldraAudioProcessor>();
    processor->isStandalone = true;
    processor->workFolder = workFolder;

    openAudioDevice();
    openWindow();

    // The arguments themselves, not JUCE's line made of them: JUCE quotes
    // only an argument with a blank when it joins them, so a name with a tab
    // or a line break would fall apart into pieces that name nothing.
    juce::ignoreUnused (commandLine);
    openFile (findFileToOpen (getCommandLineParameterArray()));
}

void VeldraApplication::createWorkFolder()
{
    const auto temp = juce::File::getSpecialLocation (juce::File::tempDirectory);
    const auto now = juce::Time::currentTimeMillis();
    auto& random = juce::Random::getSystemRandom();

    // Where the temporary folder cannot take it (a read-only file system),
    // the work folder goes into the documents' VELDRA folder: the engine
    // would put the results themselves there, outside any work folder, and
    // they would stay after the program ends.
    workFolder = makeWorkFolder ({ temp, getOutputFallbackFolder() }, now, random, foldersMadeAboveWorkFolder);

    // A failure is not reported: each job tries to create the folder again.
    if (workFolder == juce::File())
        workFolder = chooseWorkFolder (temp, now, random);
}

void VeldraApplication::openAudioDevice()
{
    const auto error = deviceManager.initialiseWithDefaultDevices (0, 2);

    // Without an output device (or with a broken one) everything but the
    // preview works.
    if (error.isNotEmpty() || deviceManager.getCurrentAudioDevice() == nullptr)
    {
        processor->canPlayPreview = false;
        return;
    }

    processor->canPlayPreview = true;
    player.setProcessor (processor.get());
    deviceManager.addAudioCallback (&player);
}

void VeldraApplication::openWindow()
{
    mainWindow = createWindow (*processor);
}

std::unique_ptr<VeldraWindow> VeldraApplication::createWindow (VeldraAudioProcessor& processorToShow)
{
    auto window = std::make_unique<VeldraWindow>();
    window->setUsingNativeTitleBar (true);

    // The processor's editor is always the panel editor.
    window->editor.reset (static_cast<VeldraAudioProcessorEditor*> (processorToShow.createEditorIfNeeded()));
    window->setContentNonOwned (window->editor.get(), true);

    window->setResizable (true, false);
    window->setResizeLimits (602, 420, 1720, 1200);
    window->getConstrainer()->setFixedAspectRatio (1.4333333333333333);   // 860 : 600, the editor's design size
    window->centreWithSize (window->getWidth(), window->getHeight());
    window->setVisible (true);
    return window;
}

void VeldraApplication::openFileFromCommandLine (const juce::String& commandLine)
{
    openFile (findFileToOpen (commandLine));
}

void VeldraApplication::openFile (const juce::File& file)
{
    // As if the file had been dropped: a file that cannot be loaded shows
    // the drop zone's error.
    if (file != juce::File() && mainWindow != nullptr && mainWindow->editor != nullptr)
        mainWindow->editor->mainPanel.dropZone.loadFile (file);
}

void VeldraApplication::anotherInstanceStarted (const juce::String& commandLine)
{
    openFileFromCommandLine (commandLine);
}

void VeldraApplication::systemRequestedQuit()
{
    if (quitQuestions == nullptr)
    {
        quit();
        return;
    }

    quitQuestions->request (processor.get(), mainWindow.get());
}

void VeldraApplication::shutdown()
{
    // A question still open goes first: it uses the editor's look and feel.
    if (quitQuestions != nullptr)
        quitQuestions->close();

    // The device stops calling the processor before the editor and the
    // processor go, and the editor goes before the processor.
    deviceManager.removeAudioCallback (&player);
    player.setProcessor (nullptr);
    deviceManager.closeAudioDevice();

    mainWindow.reset();
    processor.reset();   // stops a job that is still running, waiting up to 20 s

    // Only the folder this run chose, which did not exist before: results
    // exported from it have been moved out already. The folders made to hold
    // it go too, unless something else has been put in them.
    if (workFolder != juce::File() && deleteWorkFolder (workFolder))
        removeEmptyFolders (foldersMadeAboveWorkFolder);

    workFolder = juce::File();
    foldersMadeAboveWorkFolder.clear();
    quitQuestions.reset();
    signalQuit.reset();
}

//==============================================================================
std::vector<std::string> VeldraApplication::argumentTexts (int argc, const char* const* argv)
{
    std::vector<std::string> texts;

    for (int i = 0; i < argc && argv[i] != nullptr; ++i)
        texts.push_back (textOfPathBytes (argv[i]).toStdString());

    return texts;
}

juce::File VeldraApplication::findFileToOpen (const juce::String& commandLine)
{
    return findFileToOpen (juce::StringArray::fromTokens (commandLine, " \t\r\n", "\""));
}

juce::File VeldraApplication::findFileToOpen (const juce::StringArray& tokens)
{
    for (const auto& token : tokens)
    {
        const auto path = token.unquoted();

        if (path.isEmpty() || ! juce::File::isAbsolutePath (path))
            continue;

        // The path is a text: the file is named by its bytes.
        const auto file = fileOfPathText (juce::File (path).getFullPathName());

        if (file.existsAsFile())
            return file;
    }

    return {};
}

juce::String VeldraApplication::makeWorkFolderName (juce::int64 timeMillis, juce::Random& random)
{
    return "VELDRA-work-" + juce::String (timeMillis) + "-" + juce::String (random.nextInt (100000));
}

bool VeldraApplication::isWorkFolderName (const juce::String& name)
{
    const juce::String prefix ("VELDRA-work-");

    if (! name.startsWith (prefix))
        return false;

    const auto rest = name.substring (prefix.length());
    const auto time = rest.upToFirstOccurrenceOf ("-", false, false);
    const auto number = rest.fromFirstOccurrenceOf ("-", false, false);

    return rest.containsChar ('-')
        && time.isNotEmpty() && time.containsOnly ("0123456789")
        && number.isNotEmpty() && number.length() <= 5 && number.containsOnly ("0123456789");
}

juce::File VeldraApplication::chooseWorkFolder (const juce::File& parent, juce::int64 timeMillis, juce::Random& random)
{
    // Another launch in the same millisecond may have drawn the same number.
    for (int attempt = 0; attempt < 100; ++attempt)
    {
        const auto folder = parent.getChildFile (makeWorkFolderName (timeMillis, random));

        if (! folder.exists() && ! folder.isSymbolicLink())
            return folder;
    }

    return {};
}

juce::File VeldraApplication::makeWorkFolder (const juce::Array<juce::File>& places, juce::int64 timeMillis,
                                              juce::Random& random, juce::Array<juce::File>& madeAbove)
{
    for (const auto& place : places)
    {
        juce::Array<juce::File> missing;

        for (auto folder = place; ! folder.exists() && ! folder.isSymbolicLink() && parentOf (folder) != folder;
             folder = parentOf (folder))
            missing.insert (0, folder);

        const auto folder = chooseWorkFolder (place, timeMillis, random);

        if (folder != juce::File())
        {
            createFolders (folder);

            if (folder.isDirectory() && ! folder.isSymbolicLink())
            {
                madeAbove = missing;
                return folder;
            }
        }

        removeEmptyFolders (missing);
    }

    madeAbove.clear();
    return {};
}

void VeldraApplication::removeEmptyFolders (const juce::Array<juce::File>& outermostFirst)
{
    // Deleting a folder (rmdir) takes only an empty one.
    for (int i = outermostFirst.size(); --i >= 0;)
    {
        const auto& folder = outermostFirst.getReference (i);

        if (folder.isDirectory() && ! folder.isSymbolicLink())
            folder.deleteFile();
    }
}

bool VeldraApplication::deleteWorkFolder (const juce::File& folder)
{
    if (! isWorkFolderName (folder.getFileName()) || folder.isSymbolicLink())
        return false;

    if (! folder.exists())
        return true;

    if (! folder.isDirectory())
        return false;

    // Links inside are removed, never followed; results named after a
    // source whose name is not UTF-8 are listed by their bytes.
    return deleteTree (folder);
}

//==============================================================================
VeldraApplication::QuitQuestions::QuitQuestions (std::function<void()> quitFunction)
    : quit (std::move (quitFunction))
{
}

VeldraApplication::QuitQuestions::~QuitQuestions()
{
    close();
}

VeldraApplication::QuitQuestions::Question VeldraApplication::QuitQuestions::questionFor (const VeldraAudioProcessor& processor)
{
    if (processor.getJobState() == JobState::running)
        return stillEnhancing;

    if (processor.hasUnexportedResult())
        return notExported;

    return none;
}

juce::String VeldraApplication::QuitQuestions::messageFor (Question question)
{
    return question == stillEnhancing ? "VELDRA is still enhancing. Stop and quit?"
                                      : "The enhanced audio has not been exported yet. Quit without saving it?";
}

juce::String VeldraApplication::QuitQuestions::stayButtonText (Question question)
{
    return question == stillEnhancing ? "Keep working" : "Cancel";
}

void VeldraApplication::QuitQuestions::request (VeldraAudioProcessor* processor, juce::Component* over)
{
    // Repeated requests while the user is deciding do not stack questions.
    if (auto* open = getOpenQuestion())
    {
        open->toFront (true);
        return;
    }

    const auto question = processor != nullptr ? questionFor (*processor) : none;

    if (question == none)
        quit();
    else
        ask (question, *processor, over);
}

void VeldraApplication::QuitQuestions::ask (Question question, VeldraAudioProcessor& processor, juce::Component* over)
{
    auto* window = new juce::AlertWindow ("VELDRA", messageFor (question), juce::MessageBoxIconType::QuestionIcon, over);

    // Explicit answers: the meaning of each button never depends on how a
    // platform numbers the buttons of its message boxes.
    window->addButton ("Quit", quitAnswer);
    window->addButton (stayButtonText (question), stayAnswer, juce::KeyPress (juce::KeyPress::escapeKey));
    window->setEscapeKeyCancels (true);

    openQuestion = window;
    openKind = question;

    const int serial = ++questionSerial;
    juce::WeakReference<QuitQuestions> self (this);
    juce::Component::SafePointer<juce::Component> overWindow (over);
    auto* processorPtr = &processor;

    window->enterModalState (true,
                             juce::ModalCallbackFunction::create ([self, serial, question, processorPtr, overWindow] (int answer)
                             {
                                 if (auto* questions = self.get())
                                     questions->answered (serial, question, answer, *processorPtr, overWindow);
                             }),
                             true);
}

void VeldraApplication::QuitQuestions::answered (int serial, Question question, int answer, VeldraAudioProcessor& processor,
                                                 juce::Component::SafePointer<juce::Component> over)
{
    if (serial != questionSerial)
        return;   // closed without an answer

    openQuestion = nullptr;
    openKind = none;

    if (answer != quitAnswer)
        return;   // the program runs on

    // The job may have ended while the question was open: take it over, so
    // that a fresh result is not deleted without its own question.
    processor.pollJob();
    const auto now = questionFor (processor);

    if (now != none && now != question)
    {
        ask (now, processor, over.getComponent());
        return;
    }

    if (now == stillEnhancing)
        processor.requestCancel();

    quit();
}

void VeldraApplication::QuitQuestions::close()
{
    ++questionSerial;
    openKind = none;

    // Deleting a modal window ends its modal state; its callback then finds
    // the serial changed and does nothing.
    if (auto* open = openQuestion.getComponent())
        delete open;

    openQuestion = nullptr;
}
