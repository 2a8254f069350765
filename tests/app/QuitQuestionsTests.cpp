/*
 * Checks when a quit request ends the program at once, when it first opens a question, and what
 * each answer leads to. The fixture loads a tone into a standalone processor whose render waits on
 * the release flag, so a test decides whether the job is running, finished or failed when the
 * request arrives. The processor is passed in with each request, and a decision to quit comes back
 * through a callback that just counts, which makes quitCalls the outcome to check. Answers are
 * delivered through the message loop, so a test has to pump it between giving an answer and
 * looking at the result.
 */
#include "app/AppTestSupport.h"
#include "app/VeldraApplication.h"
#include "support/AudioFixtures.h"

#include <gtest/gtest.h>

#include <atomic>

// The quit questions, driven in this process: the processor runs a stand-in
// render that the test holds and releases, and the test answers the question
// window by its buttons, by Escape, or by closing it.
namespace
{
using Questions = VeldraApplication::QuitQuestions;

class QuitQuestionsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Skipping here leaves the members null. GoogleTest then passes over the test body but
        // still runs TearDown, which copes because resetting an empty unique_ptr does nothing.
        if (! apptest::haveDisplayAndTools())
            GTEST_SKIP() << "needs an X display (run under xvfb-run)";

        apptest::ignoreXErrors();

        folder = apptest::scratchFolder ("files");
        workFolder = folder.getChildFile ("VELDRA-work-1700000000000-1");
        source = folder.getChildFile ("talk.wav");
        ASSERT_TRUE (fixtures::writeWav (source, fixtures::tone (48000.0, 2, 24000, 440.0, 0.25f), 48000.0));

        processor = std::make_unique<VeldraAudioProcessor>();
        processor->isStandalone = true;
        processor->workFolder = workFolder;
        processor->canPlayPreview = false;

        // Stands in for the engine: waits until the test lets it finish, then
        // writes a result file and succeeds.
        processor->renderFunction = [this] (const juce::File&, const juce::File& output, const EnhanceSettings&,
                                            ProgressCallback&, const std::atomic<bool>& cancel, LevelCallback&)
        {
            // Watching cancel as well lets a cancelled job end while release is still false. The
            // short sleep keeps the wait from spinning a core.
            while (! release.load() && ! cancel.load())
                juce::Thread::sleep (2);

            EnhanceResult result;

            // Cancellation is checked first, so a job that is both released and cancelled counts
            // as cancelled and writes no file.
            if (cancel.load())
            {
                result.error = "Cancelled";
                return result;
            }

            // A real file is written because the tests check that the result exists on disk. The
            // stamp is taken after the write, so it describes the finished file.
            result.ok = output.replaceWithText ("enhanced");
            result.output = output;
            result.outputStamp = FileStamp::at (output);
            return result;
        };

        questions = std::make_unique<Questions> ([this] { ++quitCalls; });

        juce::String error;
        ASSERT_TRUE (processor->loadFile (source, error)) << error;
    }

    void TearDown() override
    {
        // The order matters. The questions were handed a raw pointer to the processor, so they go
        // first. Then release is set, because a render still waiting on it would keep its job from
        // ending while the processor is destroyed.
        questions.reset();
        release = true;
        processor.reset();
    }

    // Renders to the end and collects the job, as the editor's poll would.
    void renderResult()
    {
        // Setting release before the start lets the render run straight through.
        release = true;
        ASSERT_TRUE (processor->startJob());
        // A finished render still counts as running until pollJob collects it, so the condition
        // polls each time round.
        ASSERT_TRUE (apptest::pumpUntil ([this] { processor->pollJob(); return processor->getJobState() != JobState::running; }));
        ASSERT_EQ (processor->getJobState(), JobState::done);
        ASSERT_TRUE (processor->hasUnexportedResult());
        // Holds the next render again, should the test start one.
        release = false;
    }

    // Looks at direct children and returns the first button with exactly this text. A null window
    // gives null, so a caller can pass getOpenQuestion() unchecked and assert on the result.
    static juce::TextButton* findButton (juce::Component* window, const juce::String& text)
    {
        if (window != nullptr)
            for (auto* child : window->getChildren())
                if (auto* button = dynamic_cast<juce::TextButton*> (child))
                    if (button->getButtonText() == text)
                        return button;

        return nullptr;
    }

    // Calls the key handler directly, so the window needs no keyboard focus. The parameter is the
    // Component base, where keyPressed is public.
    static void pressEscape (juce::Component& window)
    {
        window.keyPressed (juce::KeyPress (juce::KeyPress::escapeKey));
    }

    // Counts on the desktop itself instead of asking the object under test, so a second or
    // left-over window shows up even if that object has lost track of it.
    static int openAlertWindows()
    {
        int count = 0;
        auto& desktop = juce::Desktop::getInstance();

        for (int i = 0; i < desktop.getNumComponents(); ++i)
            if (dynamic_cast<juce::AlertWindow*> (desktop.getComponent (i)) != nullptr)
                ++count;

        return count;
    }

    // The answer has been taken: the question is gone and its callback has run.
    bool answerTaken() const
    {
        // The first two conditions are the object's own record and the third is what the desktop
        // really shows; they have to agree.
        return questions->getOpenQuestion() == nullptr && questions->getOpenQuestionKind() == Questions::none
            && openAlertWindows() == 0;
    }

    juce::String openMessage() const
    {
        // The window's accessible description is its title, ". " and the message.
        auto* window = questions->getOpenQuestion();
        // With no open question this gives an empty string, so a comparison with an expected
        // message fails instead of dereferencing null.
        return window != nullptr ? window->getDescription().fromFirstOccurrenceOf ("VELDRA. ", false, false) : juce::String();
    }

    // Declared first, so JUCE's GUI is up before the other members are built and goes down after
    // they are destroyed.
    juce::ScopedJuceInitialiser_GUI gui;
    juce::File folder, workFolder, source;
    std::unique_ptr<VeldraAudioProcessor> processor;
    std::unique_ptr<Questions> questions;
    // Atomic because the test writes it while the render reads it on the job's thread.
    std::atomic<bool> release { false };
    int quitCalls = 0;
};

const juce::String enhancingMessage = "VELDRA is still enhancing. Stop and quit?";
const juce::String unexportedMessage = "The enhanced audio has not been exported yet. Quit without saving it?";
} // namespace

TEST_F (QuitQuestionsTest, QuitsAtOnceWhenNothingIsAtStake)
{
    // A loaded file alone, with no job and no result, is nothing to lose. The callback runs inside
    // request, so no pumping is needed before the count is read.
    questions->request (processor.get());
    EXPECT_EQ (quitCalls, 1);
    EXPECT_EQ (questions->getOpenQuestion(), nullptr);
    EXPECT_EQ (openAlertWindows(), 0);

    // No processor at all: the same.
    questions->request (nullptr);
    EXPECT_EQ (quitCalls, 2);
}

TEST_F (QuitQuestionsTest, AnExportedResultNeedsNoQuestion)
{
    renderResult();
    juce::String error;
    // renderResult has just asserted that the result was unexported, so the export is what makes
    // the question unnecessary.
    ASSERT_TRUE (processor->exportTo (folder.getChildFile ("exported.wav"), error)) << error;

    questions->request (processor.get());
    EXPECT_EQ (quitCalls, 1);
    EXPECT_EQ (openAlertWindows(), 0);
}

TEST_F (QuitQuestionsTest, UnexportedResultAsksAndOnlyQuitQuits)
{
    renderResult();

    // Every way of answering, and whether the program quits on it.
    struct Answer
    {
        const char* name;
        std::function<void (juce::AlertWindow&)> give;
        bool quits;
    };

    // Quit stands last because quitCalls adds up over the rounds: the expected totals are 0, 0, 0
    // and then 1. The close request goes through the Component base, where it is public, and the
    // virtual call still reaches the alert window.
    const Answer answers[] = {
        { "Cancel button", [] (juce::AlertWindow& w) { findButton (&w, "Cancel")->triggerClick(); }, false },
        { "Escape", [] (juce::AlertWindow& w) { pressEscape (w); }, false },
        { "closing the question", [] (juce::AlertWindow& w) { static_cast<juce::Component&> (w).userTriedToCloseWindow(); }, false },
        { "Quit button", [] (juce::AlertWindow& w) { findButton (&w, "Quit")->triggerClick(); }, true },
    };

    for (const auto& answer : answers)
    {
        SCOPED_TRACE (answer.name);
        // Each round asks afresh: the answer before it closed the window but left the result
        // unexported.
        questions->request (processor.get());

        auto* window = questions->getOpenQuestion();
        ASSERT_NE (window, nullptr);
        EXPECT_EQ (window->getName(), "VELDRA");
        EXPECT_EQ (openMessage(), unexportedMessage);
        EXPECT_EQ (window->getNumButtons(), 2);
        ASSERT_NE (findButton (window, "Quit"), nullptr);
        ASSERT_NE (findButton (window, "Cancel"), nullptr);
        EXPECT_EQ (questions->getOpenQuestionKind(), Questions::notExported);

        answer.give (*window);
        ASSERT_TRUE (apptest::pumpUntil ([this] { return answerTaken(); }));

        EXPECT_EQ (quitCalls, answer.quits ? 1 : 0);
        EXPECT_TRUE (processor->getResultFile().existsAsFile()) << "answering deletes nothing itself";
    }
}

TEST_F (QuitQuestionsTest, RunningJobAsksKeepWorkingOrStopAndQuit)
{
    // Release is still false, so the job stays running for as long as the test needs.
    ASSERT_TRUE (processor->startJob());

    questions->request (processor.get());
    EXPECT_EQ (openMessage(), enhancingMessage);
    ASSERT_NE (findButton (questions->getOpenQuestion(), "Keep working"), nullptr);

    // Keep working: the job goes on untouched.
    findButton (questions->getOpenQuestion(), "Keep working")->triggerClick();
    ASSERT_TRUE (apptest::pumpUntil ([this] { return answerTaken(); }));
    EXPECT_EQ (quitCalls, 0);
    // The render is still held, so a running state here together with an unset cancel flag shows
    // that the answer left the job alone.
    EXPECT_FALSE (processor->cancelRequested.load());
    EXPECT_EQ (processor->getJobState(), JobState::running);

    // Stop and quit: the job is asked to stop, then the program quits.
    questions->request (processor.get());
    EXPECT_EQ (openMessage(), enhancingMessage);
    findButton (questions->getOpenQuestion(), "Quit")->triggerClick();
    ASSERT_TRUE (apptest::pumpUntil ([this] { return quitCalls > 0; }));
    EXPECT_EQ (quitCalls, 1);
    EXPECT_TRUE (processor->cancelRequested.load());
    EXPECT_EQ (openAlertWindows(), 0);
}

TEST_F (QuitQuestionsTest, JobThatFinishesDuringTheFirstQuestionGetsTheSecond)
{
    ASSERT_TRUE (processor->startJob());
    questions->request (processor.get());
    ASSERT_EQ (openMessage(), enhancingMessage);

    // The render ends while the user reads the question; nothing has
    // collected it yet.
    release = true;
    // The null check covers a job that has been collected already; the next line then insists that
    // it has not been.
    ASSERT_TRUE (apptest::pumpUntil ([this] { return processor->job == nullptr || processor->job->finished.load(); }));
    ASSERT_EQ (processor->getJobState(), JobState::running);

    findButton (questions->getOpenQuestion(), "Quit")->triggerClick();
    // The test does not call pollJob, so reaching the second question means that the answer to the
    // first led to the finished job being collected.
    ASSERT_TRUE (apptest::pumpUntil ([this] { return questions->getOpenQuestionKind() == Questions::notExported; }));
    // One more round of messages gives a wrongly posted quit the chance to arrive before the count
    // is checked.
    ASSERT_TRUE (apptest::pumpPostedMessages());

    EXPECT_EQ (quitCalls, 0) << "a fresh result would have been deleted without its question";
    EXPECT_FALSE (processor->cancelRequested.load());
    EXPECT_EQ (processor->getJobState(), JobState::done);
    EXPECT_TRUE (processor->getResultFile().existsAsFile());
    EXPECT_EQ (openMessage(), unexportedMessage);
    EXPECT_EQ (openAlertWindows(), 1);

    findButton (questions->getOpenQuestion(), "Quit")->triggerClick();
    ASSERT_TRUE (apptest::pumpUntil ([this] { return quitCalls > 0; }));
    EXPECT_EQ (quitCalls, 1);
}

TEST_F (QuitQuestionsTest, JobThatFailsDuringTheFirstQuestionQuitsOnQuit)
{
    // This render ignores cancel, so it ends through release alone and reports its own error, not
    // a cancellation.
    processor->renderFunction = [this] (const juce::File&, const juce::File&, const EnhanceSettings&,
                                        ProgressCallback&, const std::atomic<bool>&, LevelCallback&)
    {
        while (! release.load())
            juce::Thread::sleep (2);

        EnhanceResult result;
        result.error = "No speech found";
        return result;
    };

    ASSERT_TRUE (processor->startJob());
    questions->request (processor.get());
    release = true;
    ASSERT_TRUE (apptest::pumpUntil ([this] { return processor->job->finished.load(); }));

    findButton (questions->getOpenQuestion(), "Quit")->triggerClick();
    // A failed job leaves no result to lose, so the first Quit is enough and no second question
    // follows.
    ASSERT_TRUE (apptest::pumpUntil ([this] { return quitCalls > 0; }));
    EXPECT_EQ (quitCalls, 1);
    EXPECT_EQ (openAlertWindows(), 0);
}

TEST_F (QuitQuestionsTest, RepeatedRequestsShowOneQuestion)
{
    renderResult();

    for (int i = 0; i < 4; ++i)
    {
        questions->request (processor.get());
        // Pumping after each request lets a window that was opened late appear and be counted.
        ASSERT_TRUE (apptest::pumpPostedMessages());
    }

    EXPECT_EQ (openAlertWindows(), 1);
    EXPECT_EQ (quitCalls, 0);

    // One answer ends it; no second question waits behind the first.
    pressEscape (*questions->getOpenQuestion());
    ASSERT_TRUE (apptest::pumpUntil ([this] { return answerTaken(); }));
    EXPECT_EQ (openAlertWindows(), 0);
    EXPECT_EQ (quitCalls, 0);
}

TEST_F (QuitQuestionsTest, ClosedQuestionIgnoresItsLateAnswer)
{
    renderResult();
    questions->request (processor.get());
    auto* window = questions->getOpenQuestion();
    ASSERT_NE (window, nullptr);

    // The program goes down with the question open (a signal, for one) just
    // as the answer "Quit" is on its way.
    window->exitModalState (Questions::quitAnswer);
    // exitModalState delivers its answer later, through the message loop, so at this point the
    // answer is still pending and close has to make it void.
    questions->close();
    EXPECT_EQ (questions->getOpenQuestion(), nullptr);
    EXPECT_EQ (openAlertWindows(), 0);

    // Lets the pending answer arrive; the count must stay at zero although the answer was Quit.
    ASSERT_TRUE (apptest::pumpPostedMessages());
    EXPECT_EQ (quitCalls, 0);
}
