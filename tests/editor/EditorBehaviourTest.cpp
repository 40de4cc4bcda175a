// The editor's behaviour: its views, the seed field and NEW ROOM, the file dialog and file
// drops with the automatic switch to the impulse view, and the poll that keeps the window in
// step with the host, state restores and the impulse loader.

#include "EditorTestAccess.h"
#include "plugin/editor/PluginEditor.h"
#include "tests/plugin/ProcessorTestSupport.h"
#include "tests/support/AllocationCounter.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

using cvl::plugin::ImpulseStatus;
using cvl::plugin::PluginEditor;
using cvl::plugin::PluginProcessor;
using A = cvl::plugin::PluginEditorTestAccess;
using Tab = PluginEditor::GraphTab;

namespace
{

/** Counts the host notifications that say state other than the parameters changed. */
struct NonParameterChanges final : juce::AudioProcessorListener
{
    // Parameter moves are ignored here, so only notifications about other state, such as the seed
    // or a restored session, reach the count.
    void audioProcessorParameterChanged(juce::AudioProcessor*, int, float) override {}
    void audioProcessorChanged(juce::AudioProcessor*, const ChangeDetails& details) override
    {
        // Only notifications that set nonParameterStateChanged add one, so a test can tell whether
        // the host heard of a seed change by comparing the count before and after.
        if (details.nonParameterStateChanged)
            ++count;
    }
    int count = 0;
};

/** Counts every callback the window's controls send: clicks (a notifying toggle counts as one),
    caption and seed text changes. Sliders are left out, since their bindings move them on
    purpose. */
struct ControlCallbacks final : juce::Button::Listener, juce::Label::Listener, juce::TextEditor::Listener
{
    // Subscribes to every button, every label and the seed field when constructed. It keeps a
    // reference to the editor, so it must be destroyed before the editor is, as the local in the
    // synchronisation test is.
    explicit ControlCallbacks(PluginEditor& e) : editor(e)
    {
        for (auto* b : buttons())
            b->addListener(this);
        for (auto* l : labels())
            l->addListener(this);
        A::seedEditor(editor).addListener(this);
    }

    // Unsubscribes by rebuilding the same lists, so the editor must still hold the same controls
    // it had when this object was built.
    ~ControlCallbacks() override
    {
        for (auto* b : buttons())
            b->removeListener(this);
        for (auto* l : labels())
            l->removeListener(this);
        A::seedEditor(editor).removeListener(this);
    }

    // Nine fixed buttons first, then each graph tab button and each quality button, which together
    // cover every toggle the synchronisation test can make the editor change.
    std::vector<juce::Button*> buttons()
    {
        std::vector<juce::Button*> list { &A::bypassButton(editor), &A::drawerButton(editor), &A::newRoomButton(editor),
                                          &A::algorithmTab(editor), &A::impulseTab(editor), &A::loadButton(editor),
                                          &A::clearButton(editor), &A::normaliseButton(editor), &A::reverseButton(editor) };
        for (auto& b : A::graphTabButtons(editor))
            list.push_back(&b);
        for (auto& b : A::qualityButtons(editor))
            list.push_back(&b);
        return list;
    }

    // Holds the seed label, the IR gain knob's caption and each knob's caption, so a caption
    // renamed on a view change would show up as a label callback.
    std::vector<juce::Label*> labels()
    {
        std::vector<juce::Label*> list { &A::seedLabel(editor), &A::irGainKnob(editor).label };
        for (auto& k : A::knobs(editor))
            list.push_back(&k.label);
        return list;
    }

    // Each callback adds exactly one, whichever control sent it, so the test only checks that the
    // total stays zero.
    void buttonClicked(juce::Button*) override { ++count; }
    void labelTextChanged(juce::Label*) override { ++count; }
    void textEditorTextChanged(juce::TextEditor&) override { ++count; }

    PluginEditor& editor;
    int count = 0;
};

// These are the knob indices the view test expects to be marked inert, with dimmed captions and
// value boxes, while the impulse view is shown.
constexpr int kModeSensitive[] = { 1, 2, 4, 5, 8, 9, 12 };

// A linear scan of the short table: for example, index 4 gives true and index 3 gives false.
bool isModeSensitive(std::size_t index)
{
    for (const int k : kModeSensitive)
        if (static_cast<std::size_t>(k) == index)
            return true;
    return false;
}

class EditorBehaviour : public ::testing::Test
{
protected:
    // Each test gets its own temporary folder, named with a random 64-bit hex suffix so that runs
    // never share files. The listener is attached before the editor is built, so notifications
    // sent while the editor is set up are counted too.
    void SetUp() override
    {
        folder = juce::File::getSpecialLocation(juce::File::tempDirectory)
                     .getChildFile("cvl-editor-behaviour-" + juce::String::toHexString(juce::Random::getSystemRandom().nextInt64()));
        folder.createDirectory();
        processor = cvl::test::makeProcessor(2, 2, 48000.0, 512, true);
        processor->addListener(&hostNotifications);
        editor = std::make_unique<PluginEditor>(*processor);
    }

    // The order is the reverse of set-up. The editor refers to the processor, so it goes first.
    // The listener is detached while the processor still exists.
    void TearDown() override
    {
        editor.reset();
        processor->removeListener(&hostNotifications);
        processor.reset();
        folder.deleteRecursively();
    }

    // Calls the editor's timer callback directly, so a test decides exactly when the window
    // catches up with the processor instead of waiting for the timer.
    void poll() { A::timerCallback(*editor); }

    /** Lets the loader finish what it was given, then polls once, as the 20 Hz timer would. */
    void settleAndPoll()
    {
        // Waits for the loader first, so that the single poll after it sees the loader's final
        // status rather than a load still running.
        ASSERT_TRUE(processor->getLoader().waitUntilIdle(10000));
        poll();
    }

    // Every impulse file is written into the test's own folder, so the last-directory checks can
    // compare against that folder.
    juce::File impulseFile(const juce::String& name) const
    {
        return cvl::test::writeImpulseFile(folder.getChildFile(name), 48000.0, 0.25, 2, 7);
    }

    // Reads the parameter's atomic plain value, not the normalised one, which is why tests compare
    // it with values such as 7.5 or mode numbers. The id must exist in the processor's parameter
    // tree.
    float raw(const char* id) const { return processor->getParameters().getRawParameterValue(id)->load(); }

    juce::File folder;
    NonParameterChanges hostNotifications;
    std::unique_ptr<PluginProcessor> processor;
    std::unique_ptr<PluginEditor> editor;
};

// --- views -------------------------------------------------------------------------------

struct ViewCase
{
    // The engine.mode value to select, where 1 is the impulse view and 0 is the algorithm view.
    int mode;
    Tab tab;
    // Whether the fine-tuning drawer is open.
    bool drawer;
};

class EditorBehaviourViews : public EditorBehaviour, public ::testing::WithParamInterface<ViewCase>
{
};

TEST_P(EditorBehaviourViews, showsExactlyTheControlsOfTheViewTabAndDrawer)
{
    const auto view = GetParam();
    auto& e = *editor;

    // Sets the mode first, then the tab, then the drawer, so the tab and drawer must keep their
    // state across the view change that the mode causes.
    A::selectMode(e, view.mode);
    A::setGraphTab(e, view.tab);
    A::setDrawerOpen(e, view.drawer);

    const bool impulse = view.mode == 1;
    EXPECT_EQ(raw("engine.mode"), static_cast<float>(view.mode));
    EXPECT_EQ(A::algorithmTab(e).getToggleState(), ! impulse);
    EXPECT_EQ(A::impulseTab(e).getToggleState(), impulse);
    EXPECT_EQ(A::graphTabButtons(e)[0].getToggleState(), view.tab == Tab::primary);
    EXPECT_EQ(A::graphTabButtons(e)[1].getToggleState(), view.tab == Tab::envelope);
    EXPECT_EQ(A::graphTabButtons(e)[0].getButtonText(), impulse ? "IMPULSE RESPONSE" : "DECAY SCULPTOR (RT60)");

    // The impulse controls appear only in the impulse view on the primary tab. For example, the
    // case {1, envelope, true} expects all six to be hidden.
    const bool impulseControls = impulse && view.tab == Tab::primary;
    for (juce::Component* c : { static_cast<juce::Component*>(&A::loadButton(e)), static_cast<juce::Component*>(&A::clearButton(e)),
                                static_cast<juce::Component*>(&A::normaliseButton(e)), static_cast<juce::Component*>(&A::reverseButton(e)),
                                static_cast<juce::Component*>(&A::irGainKnob(e).slider), static_cast<juce::Component*>(&A::irGainKnob(e).label) })
        EXPECT_EQ(c->isVisible(), impulseControls) << c->getName();

    auto& knobs = A::knobs(e);
    for (std::size_t i = 0; i < knobs.size(); ++i)
    {
        // The first eight knobs are always shown, and any knob from index 8 upward is shown only
        // while the drawer is open.
        const bool shown = i < 8 || view.drawer;
        EXPECT_EQ(knobs[i].slider.isVisible(), shown) << "knob " << i;
        EXPECT_EQ(knobs[i].label.isVisible(), shown) << "knob " << i;
        // The inert marking is read from the slider's component properties under "isInert". It is
        // set only for mode-sensitive knobs, and only in the impulse view.
        const bool inert = impulse && isModeSensitive(i);
        EXPECT_EQ(static_cast<bool>(knobs[i].slider.getProperties()["isInert"]), inert) << "knob " << i;
        if (isModeSensitive(i))
        {
            const auto colour = knobs[i].label.findColour(juce::Label::textColourId);
            // The captions of mode-sensitive knobs switch between a full-strength colour and a
            // dimmer colour at 0.55 alpha. The other knobs' captions are not checked.
            EXPECT_EQ(colour, impulse ? juce::Colour(0xff7fa2ad).withAlpha(0.55f) : juce::Colour(0xff94b1ba)) << "knob " << i;
            // Restyled: the value box was rebuilt in the inert style (dimmed text) or back.
            auto* valueBox = dynamic_cast<juce::Label*>(knobs[i].slider.getChildComponent(0));
            // The slider's first child is expected to be its value box. If it is not, the test
            // stops here rather than dereferencing null.
            ASSERT_NE(valueBox, nullptr);
            // An alpha below 200 out of 255 counts as dimmed. The 0.55 alpha of the inert style
            // comes to about 140, while the normal style stays above 200.
            EXPECT_EQ(valueBox->findColour(juce::Label::textColourId).getAlpha() < 200, impulse) << "knob " << i;
        }
    }
    // The three quality buttons, the seed caption, the seed field and NEW ROOM all live in the
    // drawer.
    for (juce::Component* c : { static_cast<juce::Component*>(&A::qualityButtons(e)[0]), static_cast<juce::Component*>(&A::qualityButtons(e)[1]),
                                static_cast<juce::Component*>(&A::qualityButtons(e)[2]), static_cast<juce::Component*>(&A::seedLabel(e)),
                                static_cast<juce::Component*>(&A::seedEditor(e)), static_cast<juce::Component*>(&A::newRoomButton(e)) })
        EXPECT_EQ(c->isVisible(), view.drawer);

    // Knob 0 is rebound per view: the IR fade in the impulse view, the decay otherwise. sliderFor
    // must return null for whichever parameter is unbound, so no slider drives the hidden
    // parameter.
    EXPECT_EQ(std::string(knobs[0].parameterId), impulse ? "ir.fadeSeconds" : "room.rt60");
    EXPECT_EQ(knobs[0].label.getText(), impulse ? "IR FADE" : "DECAY");
    EXPECT_EQ(A::sliderFor(e, impulse ? "ir.fadeSeconds" : "room.rt60"), &knobs[0].slider);
    EXPECT_EQ(A::sliderFor(e, impulse ? "room.rt60" : "ir.fadeSeconds"), nullptr);

    // The width is fixed. Opening the drawer adds 230 pixels of height, going from 698 to 928.
    EXPECT_EQ(e.getWidth(), 960);
    EXPECT_EQ(e.getHeight(), view.drawer ? 928 : 698);
    EXPECT_EQ(A::drawerButton(e).getButtonText(),
              view.drawer ? "^  HIDE FINE TUNING & ROOM SETUP" : "v  FINE TUNING & ROOM SETUP");
}

// Six cases: the algorithm view is checked with the primary tab and the drawer closed, and with
// the envelope tab and the drawer open. The impulse view is checked with all four tab and drawer
// combinations.
INSTANTIATE_TEST_SUITE_P(EveryViewTabAndDrawer, EditorBehaviourViews,
                         ::testing::Values(ViewCase { 0, Tab::primary, false }, ViewCase { 0, Tab::envelope, true },
                                           ViewCase { 1, Tab::primary, false }, ViewCase { 1, Tab::primary, true },
                                           ViewCase { 1, Tab::envelope, false }, ViewCase { 1, Tab::envelope, true }));

// Knob 0 must take its value from whichever parameter the current view binds it to, and moving it
// must write only that parameter.
TEST_F(EditorBehaviour, knobZeroFollowsTheFadeInTheImpulseViewAndTheDecayBack)
{
    auto& hero = A::knobs(*editor)[0].slider;
    // Both parameters are set to different values before the switch, so the slider's value shows
    // which one it is bound to.
    cvl::test::setPlain(*processor, "ir.fadeSeconds", 3.0f);
    cvl::test::setPlain(*processor, "room.rt60", 7.5f);

    A::selectMode(*editor, 1);
    EXPECT_NEAR(hero.getValue(), 3.0, 1e-6);
    // A synchronous notification makes the slider's attachment write the parameter before the next
    // check reads it.
    hero.setValue(5.0, juce::sendNotificationSync); // the user turns it: the fade moves, the decay does not
    EXPECT_NEAR(raw("ir.fadeSeconds"), 5.0f, 1e-4);
    EXPECT_NEAR(raw("room.rt60"), 7.5f, 1e-4);

    A::selectMode(*editor, 0);
    EXPECT_NEAR(hero.getValue(), 7.5, 1e-6);
    // In the algorithm view, the value text is formatted with two decimals and a seconds suffix,
    // so 7.5 reads "7.50 s".
    EXPECT_EQ(hero.getTextFromValue(hero.getValue()), "7.50 s");
}

TEST_F(EditorBehaviour, aViewChangeEndsATrimMarkersGestureOnce)
{
    struct Gestures final : juce::AudioProcessorParameter::Listener
    {
        void parameterValueChanged(int, float) override {}
        // Counts gesture starts and ends separately, so the test can check that exactly one end
        // was sent.
        void parameterGestureChanged(int, bool starting) override { (starting ? begins : ends) += 1; }
        int begins = 0, ends = 0;
    } gestures;
    auto* trimEnd = processor->getParameters().getParameter("ir.trimEndPct");
    trimEnd->addListener(&gestures);

    A::selectMode(*editor, 1);
    // A gesture is opened on the trim end parameter, then both drag indices are set to
    // non-negative values, as though a trim marker and a decay point were being dragged.
    trimEnd->beginChangeGesture();
    A::trimDrag(*editor) = 1;
    A::decayDrag(*editor) = 2;
    // Leaving and re-entering the view must end the open gesture exactly once, not once per call,
    // and reset both drag indices to -1.
    A::applyModeView(*editor, false); // host automation took the view away mid-drag
    A::applyModeView(*editor, true);

    EXPECT_EQ(gestures.ends, 1);
    EXPECT_EQ(A::trimDrag(*editor), -1);
    EXPECT_EQ(A::decayDrag(*editor), -1);
    trimEnd->removeListener(&gestures);
}

// --- quality and seed --------------------------------------------------------------------

TEST_F(EditorBehaviour, qualityButtonsWriteTheParameterAndFollowTheHost)
{
    // The drawer is opened first, because the quality buttons are only shown while it is open.
    A::setDrawerOpen(*editor, true);
    A::selectQuality(*editor, 2);
    EXPECT_EQ(raw("quality.mode"), 2.0f);
    EXPECT_TRUE(A::qualityButtons(*editor)[2].getToggleState());
    EXPECT_FALSE(A::qualityButtons(*editor)[1].getToggleState());

    // The parameter is changed from the host side. Only the poll makes the buttons follow it.
    cvl::test::setPlain(*processor, "quality.mode", 0.0f);
    poll();
    EXPECT_TRUE(A::qualityButtons(*editor)[0].getToggleState());
    EXPECT_FALSE(A::qualityButtons(*editor)[2].getToggleState());
}

struct SeedCase
{
    const char* typed;
    // The seed the processor should hold after the commit.
    std::uint32_t sentSeed;  // the processor's seed afterwards
    const char* fieldText;   // the field afterwards
    // True when the host was notified of a non-parameter state change.
    bool sent;               // the host heard of a state change
};

class EditorBehaviourSeed : public EditorBehaviour, public ::testing::WithParamInterface<SeedCase>
{
};

TEST_P(EditorBehaviourSeed, committingTheFieldSendsOnlyANewValidSeed)
{
    const auto c = GetParam();
    // A known seed is set and polled into the field, so every case starts from the field showing
    // "1234".
    processor->setSeed(1234u);
    poll();
    ASSERT_EQ(A::seedEditor(*editor).getText(), "1234");
    const int notificationsBefore = hostNotifications.count;

    // The text is set without a notification, so the only thing that can change the seed is the
    // explicit commit that follows.
    A::seedEditor(*editor).setText(c.typed, juce::dontSendNotification);
    A::commitSeed(*editor);

    EXPECT_EQ(processor->getSeed(), c.sentSeed);
    EXPECT_EQ(A::seedEditor(*editor).getText(), juce::String(c.fieldText));
    // Compares the counts instead of requiring an exact number, so any extra notifications the
    // commit causes do not matter.
    EXPECT_EQ(hostNotifications.count > notificationsBefore, c.sent);
}

// Ten-digit values up to 4294967295 are accepted, and 4294967296 is refused as out of 32-bit
// range. Leading zeros parse, but "01234" equals the current seed and sends nothing. Empty text,
// letters, spaces and a sign are refused, and the field falls back to the processor's seed.
INSTANTIATE_TEST_SUITE_P(
    AcceptedAndRefusedTexts, EditorBehaviourSeed,
    ::testing::Values(SeedCase { "4294967295", 4294967295u, "4294967295", true },
                      SeedCase { "0", 0u, "0", true },
                      SeedCase { "00042", 42u, "00042", true },      // kept as typed until the poll
                      SeedCase { "1234", 1234u, "1234", false },     // the same seed sends nothing
                      SeedCase { "01234", 1234u, "01234", false },
                      SeedCase { "4294967296", 1234u, "1234", false }, // out of range
                      SeedCase { "99999999999", 1234u, "1234", false },
                      SeedCase { "", 1234u, "1234", false },
                      SeedCase { "12ab", 1234u, "1234", false },
                      SeedCase { " 42", 1234u, "1234", false },
                      SeedCase { "4 2", 1234u, "1234", false },
                      SeedCase { "-1", 1234u, "1234", false }));

TEST_F(EditorBehaviour, theSeedFieldKeepsOnlyTenDigitsOfWhatIsTyped)
{
    auto& field = A::seedEditor(*editor);
    field.setText({}, juce::dontSendNotification);
    // The field keeps only the digits, up to ten of them. "12a 3-456789012345" holds the digits
    // 123456789012345, and only the first ten, 1234567890, remain.
    field.insertTextAtCaret("12a 3-456789012345");
    EXPECT_EQ(field.getText(), "1234567890");
}

TEST_F(EditorBehaviour, aTypedSeedThatWasKeptShowsTheProcessorsSeedAfterThePoll)
{
    processor->setSeed(1234u);
    A::seedEditor(*editor).setText("00042", juce::dontSendNotification);
    A::commitSeed(*editor);
    // After the commit, the field still shows "00042" as typed. The poll then replaces it with the
    // processor's seed in plain decimal.
    poll();
    EXPECT_EQ(A::seedEditor(*editor).getText(), "42");
}

TEST_F(EditorBehaviour, newRoomDrawsANonZeroSeedThatTheProcessorRendersWith)
{
    std::set<std::uint32_t> seeds;
    // Eight draws, each checked on its own: non-zero, shown in the field at once, and reported to
    // the host.
    for (int i = 0; i < 8; ++i)
    {
        const auto before = hostNotifications.count;
        A::randomiseSeed(*editor);
        const auto seed = processor->getSeed();
        EXPECT_NE(seed, 0u);
        // The seed is shown unsigned and in decimal, so a seed above 2^31 is not shown as a
        // negative number.
        EXPECT_EQ(A::seedEditor(*editor).getText(), juce::String(static_cast<juce::uint64>(seed)));
        EXPECT_GT(hostNotifications.count, before);
        seeds.insert(seed);
    }
    // At least seven of the eight 32-bit draws must differ.
    EXPECT_GT(seeds.size(), 6u); // 32-bit draws: repeats would be a broken generator

    const auto seed = processor->getSeed();
    // An offline render builds the room immediately, so the active topology must already carry the
    // drawn seed.
    cvl::test::render(*processor, cvl::test::burstInput(2, 2048), 512); // offline: builds the room at once
    EXPECT_EQ(processor->getEngine().activeTopology().seed, seed);
}

// --- file dialog ---------------------------------------------------------------------------

TEST_F(EditorBehaviour, loadIrOpensOneFileDialogInTheLastFolderAndLoadsItsChoice)
{
    struct Launch
    {
        PluginEditor::FileDialogSettings settings;
        std::function<void(const juce::File&)> deliver;
    };
    std::vector<Launch> launches;
    // Replaces the dialog launcher so that no real dialog opens. Each launch is recorded with its
    // settings and its delivery callback, which the test then calls as the user's choice.
    editor->fileDialogLauncher = [&](juce::FileChooser&, const PluginEditor::FileDialogSettings& s,
                                     std::function<void(const juce::File&)> deliver) {
        launches.push_back({ s, std::move(deliver) });
    };

    A::selectMode(*editor, 1);
    A::chooseImpulseFile(*editor);
    ASSERT_EQ(launches.size(), 1u);
    const auto& first = launches[0].settings;
    EXPECT_EQ(first.title, "Load an impulse response");
    EXPECT_EQ(first.patterns, "*.wav;*.aif;*.aiff");
    EXPECT_EQ(first.startLocation, juce::File::getSpecialLocation(juce::File::userMusicDirectory));
    EXPECT_TRUE(first.useNativeDialog);
    EXPECT_FALSE(first.treatFilePackagesAsDirectories);
    EXPECT_EQ(first.flags, juce::FileBrowserComponent::openMode | juce::FileBrowserComponent::canSelectFiles);
    // The editor must keep its chooser object alive while the dialog is open.
    EXPECT_NE(A::chooser(*editor), nullptr);

    // An empty File stands for a cancelled dialog. The last directory keeps its default, the music
    // folder, and the loader's version stays at the value the editor has already seen, so nothing
    // was sent to the loader.
    launches[0].deliver(juce::File()); // cancelled: nothing changes
    EXPECT_EQ(A::lastDirectory(*editor), juce::File::getSpecialLocation(juce::File::userMusicDirectory));
    EXPECT_EQ(processor->getLoader().version.load(), A::seenVersion(*editor));

    const auto file = impulseFile("Chapel.wav");
    // A real choice starts a load and moves the last directory to the file's folder, which the
    // second launch uses as its start location.
    launches[0].deliver(file);
    settleAndPoll();
    EXPECT_EQ(A::status(*editor).kind, ImpulseStatus::Kind::loaded);
    // The status name is the file name without its extension.
    EXPECT_EQ(A::status(*editor).name, "Chapel");

    A::chooseImpulseFile(*editor);
    ASSERT_EQ(launches.size(), 2u);
    EXPECT_EQ(launches[1].settings.startLocation, folder);
}

// --- drop and the automatic switch ---------------------------------------------------------

TEST_F(EditorBehaviour, aDragOfExactlyOneFileOfAnyKindIsWelcomeAndHighlighted)
{
    // Any single path is welcome, whether or not it exists and whatever its extension. Two paths
    // or none are refused.
    EXPECT_TRUE(editor->isInterestedInFileDrag({ "/no/such/notes.txt" }));
    EXPECT_TRUE(editor->isInterestedInFileDrag({ folder.getChildFile("a.wav").getFullPathName() }));
    EXPECT_FALSE(editor->isInterestedInFileDrag({ "/a.wav", "/b.wav" }));
    EXPECT_FALSE(editor->isInterestedInFileDrag(juce::StringArray()));

    editor->fileDragEnter({ "/a.wav" }, 10, 10);
    EXPECT_TRUE(A::dragHighlight(*editor));
    editor->fileDragExit({ "/a.wav" });
    EXPECT_FALSE(A::dragHighlight(*editor));

    // Waits for the loader to go idle so the version read next is stable, and any change after it
    // can only come from the drop.
    ASSERT_TRUE(processor->getLoader().waitUntilIdle(10000));
    const auto versionBefore = processor->getLoader().version.load();
    editor->fileDragEnter({ "/a.wav" }, 10, 10);
    // A drop of two files still clears the highlight, but it loads nothing and arms no view
    // switch.
    editor->filesDropped({ "/a.wav", "/b.wav" }, 900, 900);
    EXPECT_FALSE(A::dragHighlight(*editor));
    EXPECT_TRUE(processor->getLoader().waitUntilIdle(10000));
    EXPECT_EQ(processor->getLoader().version.load(), versionBefore); // two files: nothing went to the loader
    EXPECT_TRUE(A::pendingName(*editor).isEmpty());
}

TEST_F(EditorBehaviour, aDroppedFileAnywhereGoesToTheLoaderWhateverItsName)
{
    // A text file that is not audio, to show that the drop does not filter by name.
    const auto oddName = folder.getChildFile("session notes.txt");
    oddName.replaceWithText("not audio");
    // The drop coordinates are arbitrary: a drop anywhere on the window is handled.
    editor->filesDropped({ oddName.getFullPathName() }, 3, 690);
    settleAndPoll();
    // The loader rejects the file. The status subject is the file name without its extension.
    EXPECT_EQ(A::status(*editor).kind, ImpulseStatus::Kind::rejected);
    EXPECT_EQ(A::status(*editor).subject, "session notes");
    EXPECT_FALSE(A::impulseMode(*editor)); // the failure cancels the switch
    EXPECT_TRUE(A::pendingName(*editor).isEmpty());
    EXPECT_EQ(raw("engine.mode"), 0.0f);
    // The last directory still moves to the dropped file's folder, even though the load failed.
    EXPECT_EQ(A::lastDirectory(*editor), folder);
}

TEST_F(EditorBehaviour, aLoadFromTheAlgorithmViewSwitchesToTheImpulseViewOnceItHasLoaded)
{
    A::setGraphTab(*editor, Tab::envelope);
    // The drop happens in the algorithm view on the envelope tab. The tab returns to primary at
    // once, while the view switch waits, armed with the pending name.
    editor->filesDropped({ impulseFile("Hall.wav").getFullPathName() }, 500, 300);
    EXPECT_EQ(A::graphTab(*editor), Tab::primary);
    EXPECT_EQ(A::pendingName(*editor), "Hall");

    // Only the poll that sees the load succeed carries out the switch. It sets engine.mode to 1
    // and clears the pending name.
    settleAndPoll();
    EXPECT_TRUE(A::impulseMode(*editor));
    EXPECT_EQ(raw("engine.mode"), 1.0f);
    EXPECT_TRUE(A::pendingName(*editor).isEmpty());
    EXPECT_TRUE(A::clearButton(*editor).isEnabled());
    EXPECT_TRUE(A::loadButton(*editor).isVisible());
}

TEST_F(EditorBehaviour, theSwitchWaitsThroughHostAutomationButNotThroughTheUsersChoice)
{
    // Host automation between the load and its status keeps the switch armed.
    A::loadImpulse(*editor, impulseFile("Plate.wav"));
    // The host moves the mode to 1 and back to 0, with a poll after each, while the load is still
    // pending. Neither change disarms the switch.
    cvl::test::setPlain(*processor, "engine.mode", 1.0f);
    poll();
    cvl::test::setPlain(*processor, "engine.mode", 0.0f);
    poll();
    EXPECT_EQ(A::pendingName(*editor), "Plate");
    settleAndPoll();
    EXPECT_TRUE(A::impulseMode(*editor));

    // The user picking a view cancels it.
    A::selectMode(*editor, 0);
    // Loading from the algorithm view arms the switch, but the user then picks the algorithm view
    // again, which disarms it, so the settled load changes only the status.
    A::loadImpulse(*editor, impulseFile("Room.wav"));
    A::selectMode(*editor, 0);
    settleAndPoll();
    EXPECT_FALSE(A::impulseMode(*editor));
    EXPECT_EQ(A::status(*editor).name, "Room");

    // A load from the impulse view arms nothing.
    A::selectMode(*editor, 1);
    // A load started while already in the impulse view has nothing to switch to, so the pending
    // name stays empty.
    A::loadImpulse(*editor, impulseFile("Cave.wav"));
    EXPECT_TRUE(A::pendingName(*editor).isEmpty());
}

// --- synchronisation -----------------------------------------------------------------------

TEST_F(EditorBehaviour, hostAutomationRestoresAndLoaderStatusShowAfterOnePollWithoutControlCallbacks)
{
    // The timer runs every 50 ms, which is the 20 Hz poll that settleAndPoll imitates.
    EXPECT_EQ(A::timerInterval(*editor), 50);
    // Attached before any change, so that any control callback fired while the poll catches up
    // would show in the final count.
    ControlCallbacks callbacks(*editor);

    // Host automation of the engine view, the quality and a knob.
    cvl::test::setPlain(*processor, "engine.mode", 1.0f);
    cvl::test::setPlain(*processor, "quality.mode", 2.0f);
    poll();
    EXPECT_TRUE(A::impulseMode(*editor));
    EXPECT_TRUE(A::impulseTab(*editor).getToggleState());
    EXPECT_TRUE(A::qualityButtons(*editor)[2].getToggleState());
    EXPECT_EQ(A::knobs(*editor)[0].label.getText(), "IR FADE");

    // A state restore: seed, view and quality at once.
    juce::MemoryBlock saved;
    {
        // A separate processor produces the saved state. The scope destroys it before the state is
        // restored into the tested processor.
        PluginProcessor other;
        other.setSeed(987654321u);
        cvl::test::setPlain(other, "engine.mode", 0.0f);
        cvl::test::setPlain(other, "quality.mode", 0.0f);
        other.getStateInformation(saved);
    }
    // The restore changes the seed, the view and the quality all at once. A single poll must show
    // all three.
    processor->setStateInformation(saved.getData(), static_cast<int>(saved.getSize()));
    poll();
    EXPECT_EQ(A::seedEditor(*editor).getText(), "987654321");
    EXPECT_FALSE(A::impulseMode(*editor));
    EXPECT_TRUE(A::qualityButtons(*editor)[0].getToggleState());

    // The loader: a load and a clear made without the window.
    EXPECT_FALSE(A::clearButton(*editor).isEnabled());
    // The load is started on the processor, bypassing the window. The poll must still pick up the
    // new loader version and enable Clear.
    processor->loadImpulseFile(impulseFile("Stairwell.wav"));
    settleAndPoll();
    EXPECT_EQ(A::status(*editor).kind, ImpulseStatus::Kind::loaded);
    EXPECT_EQ(A::seenVersion(*editor), processor->getLoader().version.load());
    EXPECT_TRUE(A::clearButton(*editor).isEnabled());
    EXPECT_FALSE(A::impulseMode(*editor)); // not started from the window: no switch
    processor->clearImpulse();
    settleAndPoll();
    EXPECT_EQ(A::status(*editor).kind, ImpulseStatus::Kind::empty);
    EXPECT_FALSE(A::clearButton(*editor).isEnabled());

    // None of the host changes, the restore or the loader updates above may have fired a control
    // callback.
    EXPECT_EQ(callbacks.count, 0);
}

TEST_F(EditorBehaviour, thePollStoresTheImpulseSettingsItDraws)
{
    poll();
    // The stored values come in this order: trim start, trim end, fade and reverse. Each must
    // equal the raw parameter value read at poll time.
    const auto seen = A::seenImpulseValues(*editor);
    EXPECT_EQ(seen[0], raw("ir.trimStartMs"));
    EXPECT_EQ(seen[1], raw("ir.trimEndPct"));
    EXPECT_EQ(seen[2], raw("ir.fadeSeconds"));
    EXPECT_EQ(seen[3], raw("ir.reverse"));

    cvl::test::setPlain(*processor, "ir.trimStartMs", 120.0f);
    poll();
    EXPECT_EQ(A::seenImpulseValues(*editor)[0], raw("ir.trimStartMs"));
}

TEST_F(EditorBehaviour, clearEmptiesTheResponseAndDisablesItself)
{
    A::selectMode(*editor, 1);
    A::loadImpulse(*editor, impulseFile("Booth.wav"));
    settleAndPoll();
    ASSERT_TRUE(A::clearButton(*editor).isEnabled());

    // Calls the click handler directly, as a user's click on Clear would.
    A::clearButton(*editor).onClick();
    settleAndPoll();
    EXPECT_EQ(A::status(*editor).kind, ImpulseStatus::Kind::empty);
    EXPECT_FALSE(A::clearButton(*editor).isEnabled());
    // After the clear, the loader holds no reference response.
    EXPECT_FALSE(processor->getLoader().reference().has_value());
}

} // namespace

// --- the audio thread while the window is used ---------------------------------------------

TEST(EditorBehaviourThreaded, usingLoadingClearingAndClosingTheWindowNeverAllocatesOnTheAudioThread)
{
    // A unique temporary folder, named the same way as in the fixture's set-up.
    const auto folder = juce::File::getSpecialLocation(juce::File::tempDirectory)
                            .getChildFile("cvl-editor-threaded-" + juce::String::toHexString(juce::Random::getSystemRandom().nextInt64()));
    folder.createDirectory();
    const auto hall = cvl::test::writeImpulseFile(folder.getChildFile("Hall.wav"), 48000.0, 0.5, 2, 3);
    const auto broken = folder.getChildFile("Broken.wav");
    // The file starts with RIFF-like text but is not valid audio, so its load takes the loader's
    // failure path while audio is running.
    broken.replaceWithText("RIFF but not really");

    auto processor = cvl::test::makeProcessor(2, 2, 48000.0, 256, false);
    std::atomic<bool> stop { false };
    std::atomic<std::uint64_t> audioAllocations { 0 }, blocks { 0 };
    std::string missedOnAudioThread = "(not checked)";
    // The audio thread feeds small random noise through processBlock in a loop, counts the blocks
    // it processes, and sleeps for half a millisecond between blocks so the message thread is not
    // starved.
    std::thread audio([&] {
        juce::AudioBuffer<float> buffer(2, 256);
        juce::MidiBuffer midi;
        juce::Random random(5);
        // Every kind of request (malloc and the framework's buffers too) shows on this thread.
        missedOnAudioThread = cvl::test::AllocationCounter::missedKinds();
        const cvl::test::AllocationCounter counter;
        while (! stop.load())
        {
            for (int ch = 0; ch < 2; ++ch)
                for (int i = 0; i < 256; ++i)
                    buffer.setSample(ch, i, 0.1f * (random.nextFloat() - 0.5f));
            processor->processBlock(buffer, midi);
            blocks.fetch_add(1);
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        // Allocations and deallocations are summed after the loop ends. They must both stay at
        // zero for the whole time the window is in use.
        audioAllocations = counter.allocations() + counter.deallocations();
    });

    // Four rounds. Each one opens a window, moves every control, drops a good file, loads a broken
    // one, clears, and closes the window. Odd rounds close while a load is still on its way.
    for (int round = 0; round < 4; ++round)
    {
        std::unique_ptr<juce::AudioProcessorEditor> window(processor->createEditorIfNeeded());
        auto* e = dynamic_cast<PluginEditor*>(window.get());
        ASSERT_NE(e, nullptr);

        A::setDrawerOpen(*e, true);
        // Each knob is set to 30% of its range. For example, a range from 0 to 10 gives 3.
        for (auto& knob : A::knobs(*e))
            knob.slider.setValue(knob.slider.getMinimum() + 0.3 * (knob.slider.getMaximum() - knob.slider.getMinimum()),
                                 juce::sendNotificationSync);
        A::irGainKnob(*e).slider.setValue(-3.0, juce::sendNotificationSync);
        // The round's parity alternates bypass against normalise and reverse. The quality cycles
        // through 0, 1, 2, 0.
        A::bypassButton(*e).setToggleState(round % 2 == 0, juce::sendNotificationSync);
        A::normaliseButton(*e).setToggleState(round % 2 == 1, juce::sendNotificationSync);
        A::reverseButton(*e).setToggleState(round % 2 == 1, juce::sendNotificationSync);
        A::selectQuality(*e, round % 3);
        A::randomiseSeed(*e);
        A::seedEditor(*e).setText("777", juce::dontSendNotification);
        A::commitSeed(*e);
        // Serviced by hand after the seed changes.
        processor->serviceTopology();

        e->fileDragEnter({ hall.getFullPathName() }, 1, 1);
        e->filesDropped({ hall.getFullPathName() }, 1, 1);
        ASSERT_TRUE(processor->getLoader().waitUntilIdle(10000));
        // After the loader goes idle, the impulse is serviced and the editor is synced by hand, so
        // the dropped file's success can switch the view, as the next check expects.
        processor->serviceImpulse();
        A::syncWithProcessor(*e);
        EXPECT_TRUE(A::impulseMode(*e));
        A::setGraphTab(*e, Tab::envelope);
        A::loadImpulse(*e, broken);
        ASSERT_TRUE(processor->getLoader().waitUntilIdle(10000));
        // Syncing after the broken load lets the editor take in the rejection before Clear is
        // pressed.
        A::syncWithProcessor(*e);
        A::clearButton(*e).onClick();
        ASSERT_TRUE(processor->getLoader().waitUntilIdle(10000));
        A::selectMode(*e, 0);
        A::setDrawerOpen(*e, false);
        if (round % 2 == 1)
            A::loadImpulse(*e, hall); // closing with a load still on its way
        window.reset();
    }
    // Waits for the final round's pending load, so the loader is idle before the audio thread
    // stops.
    ASSERT_TRUE(processor->getLoader().waitUntilIdle(10000));

    // The thread is stopped and joined before any counters are read, since the audio thread writes
    // the allocation total only after its loop ends.
    stop = true;
    audio.join();
    EXPECT_GT(blocks.load(), 0u);
    EXPECT_EQ(missedOnAudioThread, "");
    EXPECT_EQ(audioAllocations.load(), 0u);
    // Every window was destroyed, so the processor must report no active editor.
    EXPECT_EQ(processor->getActiveEditor(), nullptr);
    processor.reset();
    folder.deleteRecursively();
}
