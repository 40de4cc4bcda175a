// The editor in a real window on the desktop, used with the mouse and the keyboard as a person
// uses it: a seed typed into its field and left by a click elsewhere, the field's focus guard
// against a state restore, knob 0 rebound by the host's change of the engine view under the
// user's drag, a window closed under a knob drag, and double clicks on knob 0; parameters are
// observed as the host hears them.

#include "DesktopWindow.h"
#include "EditorTestAccess.h"
#include "HostLog.h"
#include "tests/plugin/ProcessorTestSupport.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

using cvl::plugin::PluginEditor;
using cvl::plugin::PluginProcessor;
using cvl::test::DesktopWindow;
using cvl::test::HostLog;
using cvl::test::pumpMessages;
using A = cvl::plugin::PluginEditorTestAccess;

namespace
{

class EditorDesktopWindow : public ::testing::Test
{
protected:
    void SetUp() override
    {
        folder = juce::File::getSpecialLocation(juce::File::tempDirectory)
                     .getChildFile("cvl-editor-desktop-" + juce::String::toHexString(juce::Random::getSystemRandom().nextInt64()));
        folder.createDirectory();
        processor = cvl::test::makeProcessor(2, 2, 48000.0, 512, true);
        editor = std::make_unique<PluginEditor>(*processor);
        window = std::make_unique<DesktopWindow>(*editor);
        ASSERT_TRUE(window->takeFocus()) << "the window never got the keyboard focus";
    }

    void TearDown() override
    {
        window->release({}); // a test that stopped early may have left the button down
        editor.reset();
        window.reset();
        processor.reset();
        folder.deleteRecursively();
    }

    float raw(const char* id) const { return processor->getParameters().getRawParameterValue(id)->load(); }

    /** The view `engine.mode` selects, shown as the poll shows a host's change. */
    void showMode(int mode)
    {
        cvl::test::setPlain(*processor, "engine.mode", static_cast<float>(mode));
        A::syncWithProcessor(*editor);
        ASSERT_EQ(A::impulseMode(*editor), mode == 1);
    }

    /** A response loaded in the impulse view, so that CLEAR is there to click. */
    void loadResponse()
    {
        showMode(1);
        processor->loadImpulseFile(cvl::test::writeImpulseFile(folder.getChildFile("Plate.wav"), 48000.0, 0.2, 2, 3));
        ASSERT_TRUE(processor->getLoader().waitUntilIdle(10000));
        A::syncWithProcessor(*editor);
        ASSERT_TRUE(A::clearButton(*editor).isShowing());
        ASSERT_TRUE(A::clearButton(*editor).isEnabled());
    }

    /** Clicks into the open drawer's seed field and selects what it shows. */
    void focusSeedField()
    {
        A::setDrawerOpen(*editor, true);
        auto& field = A::seedEditor(*editor);
        window->click(field);
        ASSERT_TRUE(field.hasKeyboardFocus(true));
        window->selectAll();
    }

    juce::File folder;
    std::unique_ptr<PluginProcessor> processor;
    std::unique_ptr<PluginEditor> editor;
    std::unique_ptr<DesktopWindow> window;
};

// --- the seed field --------------------------------------------------------------------------

struct LeaveCase
{
    const char* control;
    std::function<juce::Component&(PluginEditor&)> get;
    const char* typed;
    bool accepted; ///< parseSeed takes the text
};

void PrintTo(const LeaveCase& c, std::ostream* os) { *os << c.control << " after typing " << c.typed; }

class EditorDesktopWindowSeed : public EditorDesktopWindow, public ::testing::WithParamInterface<LeaveCase>
{
};

TEST_P(EditorDesktopWindowSeed, aTypedSeedIsCommittedWhenAClickElsewhereTakesTheFocus)
{
    const auto& c = GetParam();
    loadResponse();
    const auto before = processor->getSeed();
    focusSeedField();
    window->type(c.typed);
    ASSERT_EQ(A::seedEditor(*editor).getText(), c.typed); // no return key: nothing committed yet

    window->click(c.get(*editor));
    // The 20 Hz poll may run before the field hears, from the message queue, that it lost the
    // focus; CLEAR polls at once anyway.
    A::timerCallback(*editor);
    pumpMessages(100);

    EXPECT_FALSE(A::seedEditor(*editor).hasKeyboardFocus(true));
    const auto expected = c.accepted ? static_cast<std::uint32_t>(juce::String(c.typed).getLargeIntValue()) : before;
    EXPECT_EQ(processor->getSeed(), expected);
    EXPECT_EQ(A::seedEditor(*editor).getText(), juce::String(expected)); // a refused text is discarded
}

juce::Component& clearButton(PluginEditor& e) { return A::clearButton(e); }
juce::Component& normaliseButton(PluginEditor& e) { return A::normaliseButton(e); }
juce::Component& ecoButton(PluginEditor& e) { return A::qualityButtons(e)[0]; }

INSTANTIATE_TEST_SUITE_P(
    ClearNormaliseAndAQualityButton, EditorDesktopWindowSeed,
    ::testing::Values(LeaveCase { "CLEAR", clearButton, "5551234", true },
                      LeaveCase { "NORMALISE", normaliseButton, "5551234", true },
                      LeaveCase { "Eco", ecoButton, "5551234", true },
                      LeaveCase { "CLEAR", clearButton, "4294967296", false },
                      LeaveCase { "NORMALISE", normaliseButton, "4294967296", false },
                      LeaveCase { "Eco", ecoButton, "4294967296", false }),
    [](const ::testing::TestParamInfo<LeaveCase>& leave) {
        return std::string(leave.param.control) + (leave.param.accepted ? "_accepted" : "_refused");
    });

TEST_F(EditorDesktopWindow, aStateRestoreLeavesTheFocusedFieldAloneAndIsKeptUnlessTheUserTyped)
{
    juce::MemoryBlock restored;
    {
        PluginProcessor other;
        other.setSeed(987654321u);
        other.getStateInformation(restored);
    }
    struct Row
    {
        const char* typed;     ///< "" when the user only clicked into the field
        std::uint32_t seedAfterLeaving;
    };
    for (const Row row : { Row { "777", 777u }, Row { "", 987654321u } })
    {
        SCOPED_TRACE(row.typed);
        processor->setSeed(1234u);
        A::syncWithProcessor(*editor);
        focusSeedField();
        window->type(row.typed);
        const auto shown = A::seedEditor(*editor).getText();

        processor->setStateInformation(restored.getData(), static_cast<int>(restored.getSize()));
        pumpMessages(120); // the 20 Hz poll runs a couple of times
        A::timerCallback(*editor);
        EXPECT_EQ(A::seedEditor(*editor).getText(), shown);
        EXPECT_EQ(processor->getSeed(), 987654321u);

        // Leaving commits what was typed; a field the user did not edit sends nothing back.
        window->click(A::algorithmTab(*editor));
        pumpMessages(100);
        A::timerCallback(*editor);
        EXPECT_EQ(processor->getSeed(), row.seedAfterLeaving);
        EXPECT_EQ(A::seedEditor(*editor).getText(), juce::String(row.seedAfterLeaving));
    }
}

// --- knob 0 and host gestures ----------------------------------------------------------------

TEST_F(EditorDesktopWindow, aHostViewSwitchUnderAKnobZeroDragEndsItsGestureOnceAndTheReleaseEndsNone)
{
    struct Row
    {
        int from, to;
        const char* held;  ///< what knob 0 is bound to when the drag starts
        const char* other; ///< what it is bound to after the switch
    };
    for (const Row row : { Row { 0, 1, "room.rt60", "ir.fadeSeconds" }, Row { 1, 0, "ir.fadeSeconds", "room.rt60" } })
    {
        SCOPED_TRACE(row.held);
        showMode(row.from);
        cvl::test::setPlain(*processor, row.held, 5.0f); // room to turn either way
        auto& knob = A::knobs(*editor)[0].slider;
        const float heldBefore = raw(row.held);
        const float otherBefore = raw(row.other);
        HostLog log(*processor);

        const auto p = window->centreOf(knob);
        window->press(p);
        window->dragTo(p.translated(0.0f, -30.0f));
        ASSERT_NE(raw(row.held), heldBefore) << "the drag moves the knob's parameter";

        // The host (automation, a state restore) switches the engine under the held knob.
        cvl::test::setPlain(*processor, "engine.mode", static_cast<float>(row.to));
        A::timerCallback(*editor);
        ASSERT_EQ(A::impulseMode(*editor), row.to == 1);
        EXPECT_EQ(log.wellFormedGestures(row.held), 1);
        const auto heldEvents = log.eventsOf(row.held);

        window->dragTo(p.translated(0.0f, -70.0f));
        window->release(p.translated(0.0f, -70.0f));

        EXPECT_EQ(log.eventsOf(row.held), heldEvents) << "nothing after the switch";
        EXPECT_TRUE(log.eventsOf(row.other).empty()) << "no gesture, begun or not, on the newly bound parameter";
        EXPECT_EQ(raw(row.other), otherBefore);
        pumpMessages(60);
    }
}

// Apart, so that the sanitizer runs take this one: it destroys controls under a held button.
class EditorDesktopWindowClosing : public EditorDesktopWindow
{
};

TEST_F(EditorDesktopWindowClosing, theWindowWhileASeedIsTypedCommitsIt)
{
    focusSeedField();
    window->type("5551234");
    editor.reset(); // the host closes the view with the text still in the field
    pumpMessages(50);
    EXPECT_EQ(processor->getSeed(), 5551234u);
}

TEST_F(EditorDesktopWindowClosing, theWindowUnderAKnobDragEndsItsGestureOnce)
{
    HostLog log(*processor);
    const auto p = window->centreOf(A::knobs(*editor)[3].slider); // PRE-DELAY
    window->press(p);
    window->dragTo(p.translated(0.0f, -40.0f));
    editor.reset(); // the host closes the view while the button is still down
    window->release(p.translated(0.0f, -40.0f));
    EXPECT_EQ(log.wellFormedGestures("room.predelayMs"), 1);
    EXPECT_EQ(log.touched(), std::vector<std::string> { "room.predelayMs" });
}

TEST_F(EditorDesktopWindow, aDoubleClickOnKnobZeroResetsWhatItIsBoundToInEitherView)
{
    struct Row
    {
        int mode;
        const char* id;
        float changed, reset;
        const char* text;
    };
    for (const Row row : { Row { 0, "room.rt60", 7.5f, 1.2f, "1.20 s" }, Row { 1, "ir.fadeSeconds", 3.0f, 20.0f, "OFF" } })
    {
        SCOPED_TRACE(row.id);
        showMode(row.mode);
        cvl::test::setPlain(*processor, row.id, row.changed);
        const float rt60 = raw("room.rt60");
        auto& knob = A::knobs(*editor)[0].slider;
        HostLog log(*processor);

        window->doubleClick(knob);
        pumpMessages(20);

        EXPECT_FLOAT_EQ(raw(row.id), row.reset);
        EXPECT_EQ(knob.getTextFromValue(knob.getValue()), juce::String(row.text));
        EXPECT_EQ(log.touched(), std::vector<std::string> { row.id });
        EXPECT_GE(log.wellFormedGestures(row.id), 1);
        if (row.mode == 1)
        {
            EXPECT_EQ(raw("room.rt60"), rt60) << "the decay stays where it was";
        }
        pumpMessages(500); // the next press starts a new click count
    }
}

} // namespace
