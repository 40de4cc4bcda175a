// The editor window: every control's bounds, text, caption, flags and binding; the knobs
// following their parameters both ways; the product's value boxes; the order of destruction
// while audio runs; and a rendering of the window at both heights for people to look at.

#include "EditorTestAccess.h"
#include "MessageLoop.h"

#include "plugin/editor/ValueTexts.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

using cvl::plugin::PluginEditor;
using cvl::plugin::PluginProcessor;
using Access = cvl::plugin::PluginEditorTestAccess;
using cvl::test::pumpMessages;
using cvl::test::pumpUntil;
namespace knobflags = cvl::plugin::knobflags;

namespace
{

// Label colours are compared with these values for exact equality, so any change of shade in the
// look and feel must be repeated here.
const juce::Colour kTeal { 0xff22e6d6 };
const juce::Colour kMuted { 0xff7fa2ad };
const juce::Colour kCaption { 0xff94b1ba }; // muted brightened by 0.2

/** One knob as the window must show it. `index` -1 is the IR GAIN knob. */
struct KnobRow
{
    int index;
    const char* caption;
    const char* parameterId;
    // A hero knob is expected to have a 96 by 24 value box and a 13.5 point caption; other knobs
    // have 74 by 20 and 11 point. A drawer knob stays hidden until the drawer opens.
    bool hero, bipolar, drawer;
    // Bounds are window coordinates with the drawer open. Most captions sit directly above their
    // knob: SIZE's label spans y 104 to 124, where its slider starts. DECAY's caption sits below:
    // its slider ends at 106 + 274 = 380, where the label begins.
    juce::Rectangle<int> slider, label;
};

// Rows 0 to 12 follow the order of the editor's knob array; the last row is the IR gain knob,
// which lives outside that array.
const std::vector<KnobRow> kKnobRows {
    { 0, "DECAY", "room.rt60", true, false, false, { 344, 106, 216, 274 }, { 344, 380, 216, 26 } },
    { 1, "SIZE", "room.size", false, false, false, { 32, 124, 132, 129 }, { 32, 104, 132, 20 } },
    { 2, "DISTANCE", "room.distance", false, false, false, { 172, 124, 132, 129 }, { 172, 104, 132, 20 } },
    { 3, "PRE-DELAY", "room.predelayMs", false, false, false, { 102, 277, 132, 129 }, { 102, 257, 132, 20 } },
    { 4, "BLOOM", "room.bloomShape", false, false, false, { 604, 124, 154, 129 }, { 604, 104, 154, 20 } },
    { 5, "DIFFUSION", "room.diffusion", false, false, false, { 770, 124, 154, 129 }, { 770, 104, 154, 20 } },
    { 6, "BRIGHTNESS", "room.brightness", false, true, false, { 604, 277, 154, 129 }, { 604, 257, 154, 20 } },
    { 7, "MIX", "mix.wetPct", false, false, false, { 770, 277, 154, 129 }, { 770, 257, 154, 20 } },
    { 8, "LOW DECAY", "room.lowDecayRatio", false, false, true, { 28, 766, 99, 140 }, { 28, 746, 99, 20 } },
    { 9, "HIGH DECAY", "room.highDecayRatio", false, false, true, { 131, 766, 99, 140 }, { 131, 746, 99, 20 } },
    { 10, "EARLY LEVEL", "room.earlyLevelDb", false, false, true, { 262, 766, 99, 140 }, { 262, 746, 99, 20 } },
    { 11, "LATE LEVEL", "room.lateLevelDb", false, false, true, { 365, 766, 99, 140 }, { 365, 746, 99, 20 } },
    { 12, "SPREAD", "room.bloomTimeMs", false, false, true, { 547, 766, 99, 140 }, { 547, 746, 99, 20 } },
    { -1, "IR GAIN", "ir.gainDb", false, true, false, { 722, 526, 96, 90 }, { 722, 506, 96, 20 } },
};

// Gives each control's expected visibility as a function of two states: whether the drawer is
// open, and whether the impulse view is showing its primary graph tab.
enum class Shown
{
    always, ///< visible on opening (algorithm view, primary tab, drawer closed)
    drawer, ///< visible only while the drawer is open
    impulse ///< visible only in the impulse view on the primary tab
};

/** Every other control. `boundTo` names the parameter a self-toggling button writes. */
struct ControlRow
{
    const char* name;
    // Holding an accessor rather than a pointer lets one table cover buttons, labels and the text
    // editor, all typed as Component, for any editor instance.
    std::function<juce::Component&(PluginEditor&)> get;
    juce::Rectangle<int> bounds;
    // The seed field's nullptr is never read, because a TextEditor matches neither the Button cast
    // nor the Label cast in the checking loop.
    const char* text; ///< button or label text; "" for none
    Shown shown;
    // Bound toggle buttons are marked false here: clicking toggles their state, and the binding
    // writes the parameter without any onClick.
    bool clickable;      ///< has an onClick of its own
    // A non-null id means the button must toggle its own state when clicked, and the binding loop
    // then flips it and reads this parameter back.
    const char* boundTo; ///< nullptr when not bound
};

// The table is built once, on the first call, and is then shared by every test. It holds only
// lambdas, so building it creates no components.
const std::vector<ControlRow>& controlRows()
{
    static const std::vector<ControlRow> rows {
        { "algorithmTab", [](PluginEditor& e) -> juce::Component& { return Access::algorithmTab(e); },
          { 610, 13, 104, 32 }, "ALGORITHM", Shown::always, true, nullptr },
        { "impulseTab", [](PluginEditor& e) -> juce::Component& { return Access::impulseTab(e); },
          { 718, 13, 92, 32 }, "IMPULSE", Shown::always, true, nullptr },
        { "bypassButton", [](PluginEditor& e) -> juce::Component& { return Access::bypassButton(e); },
          { 822, 13, 118, 32 }, "", Shown::always, false, "mix.bypass" },
        { "graphTab 0", [](PluginEditor& e) -> juce::Component& { return Access::graphTabButtons(e)[0]; },
          { 30, 432, 185, 25 }, "DECAY SCULPTOR (RT60)", Shown::always, true, nullptr },
        { "graphTab 1", [](PluginEditor& e) -> juce::Component& { return Access::graphTabButtons(e)[1]; },
          { 222, 432, 225, 25 }, "REFLECTION & BLOOM ENVELOPE", Shown::always, true, nullptr },
        { "loadButton", [](PluginEditor& e) -> juce::Component& { return Access::loadButton(e); },
          { 722, 472, 130, 28 }, "LOAD IR", Shown::impulse, true, nullptr },
        { "clearButton", [](PluginEditor& e) -> juce::Component& { return Access::clearButton(e); },
          { 858, 472, 72, 28 }, "CLEAR", Shown::impulse, true, nullptr },
        { "normaliseButton", [](PluginEditor& e) -> juce::Component& { return Access::normaliseButton(e); },
          { 826, 531, 104, 26 }, "NORMALISE", Shown::impulse, false, "ir.normalise" },
        { "reverseButton", [](PluginEditor& e) -> juce::Component& { return Access::reverseButton(e); },
          { 826, 565, 104, 26 }, "REVERSE", Shown::impulse, false, "ir.reverse" },
        { "drawerButton", [](PluginEditor& e) -> juce::Component& { return Access::drawerButton(e); },
          { 18, 661, 250, 30 }, "v  FINE TUNING & ROOM SETUP", Shown::always, true, nullptr },
        { "quality 0", [](PluginEditor& e) -> juce::Component& { return Access::qualityButtons(e)[0]; },
          { 734, 748, 62, 34 }, "Eco", Shown::drawer, true, nullptr },
        { "quality 1", [](PluginEditor& e) -> juce::Component& { return Access::qualityButtons(e)[1]; },
          { 800, 748, 62, 34 }, "Studio", Shown::drawer, true, nullptr },
        { "quality 2", [](PluginEditor& e) -> juce::Component& { return Access::qualityButtons(e)[2]; },
          { 866, 748, 62, 34 }, "Ultra", Shown::drawer, true, nullptr },
        { "seedLabel", [](PluginEditor& e) -> juce::Component& { return Access::seedLabel(e); },
          { 734, 796, 194, 18 }, "ROOM SEED", Shown::drawer, false, nullptr },
        { "seedEditor", [](PluginEditor& e) -> juce::Component& { return Access::seedEditor(e); },
          { 734, 818, 104, 30 }, nullptr, Shown::drawer, false, nullptr },
        { "newRoomButton", [](PluginEditor& e) -> juce::Component& { return Access::newRoomButton(e); },
          { 844, 818, 84, 30 }, "NEW ROOM", Shown::drawer, true, nullptr },
    };
    return rows;
}

// A negative index picks the IR gain knob. Any other index goes straight into the knob array, so
// only the table's indices 0 to 12 are passed here.
PluginEditor::KnobControl& knobOf(PluginEditor& editor, int index)
{
    return index < 0 ? Access::irGainKnob(editor) : Access::knobs(editor)[static_cast<std::size_t>(index)];
}

/** The label a slider shows its value in (the slider owns it). */
juce::Label* valueBoxOf(juce::Slider& slider)
{
    // Returns the first Label child, which is the slider's value box. If the slider has no text
    // box, nothing is found and the result is null.
    for (auto* child : slider.getChildren())
        if (auto* label = dynamic_cast<juce::Label*>(child))
            return label;
    return nullptr;
}

juce::RangedAudioParameter& parameterOf(PluginProcessor& processor, const char* id)
{
    auto* parameter = processor.getParameters().getParameter(id);
    // Throws for an unknown id, so a mistyped id in a table fails the test with the id in the
    // message instead of dereferencing null.
    if (parameter == nullptr)
        throw std::runtime_error(std::string("no parameter ") + id);
    return *parameter;
}

float plainValue(PluginProcessor& processor, const char* id)
{
    // Reads the value in the parameter's own units (for example seconds for room.rt60, whose 1.2
    // is shown as "1.20 s"), so it compares directly with the slider's value.
    return processor.getParameters().getRawParameterValue(id)->load();
}

bool isShown(Shown shown, bool drawerOpen, bool impulseOnPrimary)
{
    switch (shown)
    {
        case Shown::always: return true;
        case Shown::drawer: return drawerOpen;
        case Shown::impulse: return impulseOnPrimary;
    }
    // Reached only if the enum value is outside the three listed cases.
    return false;
}

} // namespace

TEST(EditorWindow, opensAtNineSixtyBySixNinetyEightNotResizableAndGrowsOnlyWithTheDrawer)
{
    PluginProcessor processor;
    PluginEditor editor(processor);
    EXPECT_EQ(editor.getWidth(), 960);
    EXPECT_EQ(editor.getHeight(), 698);
    EXPECT_FALSE(editor.isResizable());
    EXPECT_TRUE(Access::isTimerRunning(editor));
    // Opening the drawer adds 230 pixels of height (698 to 928) and leaves the width and origin
    // unchanged.
    EXPECT_EQ(Access::timerInterval(editor), 50);

    Access::setDrawerOpen(editor, true);
    EXPECT_EQ(editor.getBounds(), juce::Rectangle<int>(0, 0, 960, 928));
    Access::setDrawerOpen(editor, false);
    EXPECT_EQ(editor.getBounds(), juce::Rectangle<int>(0, 0, 960, 698));
}

// One pass over every control: what it shows, where it sits, when it is visible and what it is
// bound to. Bounds are checked with the drawer open (the drawer's controls get theirs only then)
// and again after it closes (they keep them, hidden).
TEST(EditorWindow, everyControlHasTheBoundsTextCaptionFlagsAndBindingOfTheLayout)
{
    PluginProcessor processor;
    PluginEditor editor(processor);

    for (const auto& row : kKnobRows)
    {
        SCOPED_TRACE(row.caption);
        auto& knob = knobOf(editor, row.index);
        auto& slider = knob.slider;
        // ASSERT inside the loop returns from the whole test, so rows after a knob with no
        // parameter id are not checked.
        ASSERT_NE(knob.parameterId, nullptr);
        EXPECT_STREQ(knob.parameterId, row.parameterId);

        EXPECT_EQ(slider.getSliderStyle(), juce::Slider::RotaryHorizontalVerticalDrag);
        EXPECT_EQ(slider.getTextBoxPosition(), juce::Slider::TextBoxBelow);
        EXPECT_TRUE(slider.isTextBoxEditable());
        EXPECT_EQ(slider.getTextBoxWidth(), row.hero ? 96 : 74);
        EXPECT_EQ(slider.getTextBoxHeight(), row.hero ? 24 : 20);
        EXPECT_EQ(static_cast<bool>(slider.getProperties()[knobflags::hero]), row.hero);
        EXPECT_EQ(static_cast<bool>(slider.getProperties()[knobflags::bipolar]), row.bipolar);
        // The inert flag must exist and be false; a missing property would also read as false, so
        // the check for its presence comes first.
        EXPECT_TRUE(slider.getProperties().contains(knobflags::inert));
        EXPECT_FALSE(static_cast<bool>(slider.getProperties()[knobflags::inert]));
        // The knob needs its own value-change callback, in addition to its binding.
        EXPECT_TRUE(static_cast<bool>(slider.onValueChange));

        EXPECT_EQ(knob.label.getText(), row.caption);
        EXPECT_EQ(knob.label.getJustificationType(), juce::Justification::centred);
        EXPECT_FLOAT_EQ(knob.label.getFont().getHeight(), row.hero ? 13.5f : 11.0f);
        EXPECT_TRUE(knob.label.getFont().isBold());
        EXPECT_EQ(knob.label.findColour(juce::Label::textColourId), row.hero ? kTeal : kCaption);

        // The binding: the parameter's range, value and default, and the product's value text.
        auto& parameter = parameterOf(processor, row.parameterId);
        const auto range = parameter.getNormalisableRange();
        EXPECT_NE(knob.attachment, nullptr);
        EXPECT_DOUBLE_EQ(slider.getMinimum(), range.start);
        EXPECT_DOUBLE_EQ(slider.getMaximum(), range.end);
        EXPECT_NEAR(slider.getValue(), plainValue(processor, row.parameterId), 1e-6);
        EXPECT_TRUE(slider.isDoubleClickReturnEnabled());
        // getDefaultValue is normalised to 0..1, so it is converted through the range before being
        // compared with the plain double-click return value.
        EXPECT_NEAR(slider.getDoubleClickReturnValue(), range.convertFrom0to1(parameter.getDefaultValue()), 1e-6);
        // valueText gives a formatter for the id. The slider's own formatting and the text shown
        // in its box must both match it.
        const auto expectedText = cvl::plugin::valueText(row.parameterId)(slider.getValue());
        EXPECT_EQ(slider.getTextFromValue(slider.getValue()), expectedText);
        ASSERT_NE(valueBoxOf(slider), nullptr);
        EXPECT_EQ(valueBoxOf(slider)->getText(), expectedText);

        // When the window opens, the IR gain knob is hidden because the algorithm view is showing,
        // and drawer knobs are hidden because the drawer is closed.
        const bool shown = row.index < 0 ? false : !row.drawer;
        EXPECT_EQ(slider.isVisible(), shown);
        EXPECT_EQ(knob.label.isVisible(), shown);
        EXPECT_EQ(&slider.getLookAndFeel(), &Access::lookAndFeel(editor));
    }
    // A worked example: 1.2 seconds is formatted with two decimals and a unit, both by the
    // formatter and by the DECAY knob.
    EXPECT_STREQ(cvl::plugin::valueText("room.rt60")(1.2).toRawUTF8(), "1.20 s");
    EXPECT_EQ(Access::knobs(editor)[0].slider.getTextFromValue(1.2), "1.20 s");

    for (const auto& row : controlRows())
    {
        SCOPED_TRACE(row.name);
        auto& control = row.get(editor);
        EXPECT_EQ(control.getParentComponent(), &editor);
        // Right after opening: drawer closed and algorithm view, so only controls marked always
        // are visible.
        EXPECT_EQ(control.isVisible(), isShown(row.shown, false, false));
        if (auto* button = dynamic_cast<juce::Button*>(&control))
        {
            EXPECT_EQ(button->getButtonText(), row.text);
            EXPECT_EQ(static_cast<bool>(button->onClick), row.clickable);
            // Only buttons bound to a parameter toggle their own state when clicked.
            EXPECT_EQ(button->getClickingTogglesState(), row.boundTo != nullptr);
        }
        else if (auto* label = dynamic_cast<juce::Label*>(&control))
        {
            EXPECT_EQ(label->getText(), row.text);
        }
        EXPECT_EQ(&control.getLookAndFeel(), &Access::lookAndFeel(editor));
    }

    Access::setDrawerOpen(editor, true);
    ASSERT_EQ(editor.getHeight(), 928);
    for (const auto& row : kKnobRows)
    {
        SCOPED_TRACE(row.caption);
        auto& knob = knobOf(editor, row.index);
        EXPECT_EQ(knob.slider.getBounds(), row.slider);
        EXPECT_EQ(knob.label.getBounds(), row.label);
        // With the drawer open, all thirteen array knobs are visible. IR gain is still hidden,
        // because the view is still the algorithm view.
        EXPECT_EQ(knob.slider.isVisible(), row.index >= 0);
    }
    for (const auto& row : controlRows())
    {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.get(editor).getBounds(), row.bounds);
        EXPECT_EQ(row.get(editor).isVisible(), isShown(row.shown, true, false));
    }

    Access::setDrawerOpen(editor, false);
    ASSERT_EQ(editor.getHeight(), 698);
    for (const auto& row : kKnobRows)
    {
        SCOPED_TRACE(row.caption);
        EXPECT_EQ(knobOf(editor, row.index).slider.getBounds(), row.slider);
        EXPECT_EQ(knobOf(editor, row.index).slider.isVisible(), row.index >= 0 && !row.drawer);
    }
    for (const auto& row : controlRows())
    {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.get(editor).getBounds(), row.bounds);
        EXPECT_EQ(row.get(editor).isVisible(), isShown(row.shown, false, false));
    }

    // The impulse view's controls on its primary tab, and only there.
    Access::applyModeView(editor, true);
    for (auto tab : { PluginEditor::GraphTab::primary, PluginEditor::GraphTab::envelope })
    {
        Access::setGraphTab(editor, tab);
        const bool primary = tab == PluginEditor::GraphTab::primary;
        for (const auto& row : controlRows())
        {
            if (row.shown == Shown::impulse)
            {
                EXPECT_EQ(row.get(editor).isVisible(), primary) << row.name;
            }
        }
        EXPECT_EQ(Access::irGainKnob(editor).slider.isVisible(), primary);
        EXPECT_EQ(Access::irGainKnob(editor).label.isVisible(), primary);
    }

    // The self-toggling buttons write their parameters through their bindings.
    for (const auto& row : controlRows())
    {
        if (row.boundTo == nullptr)
            continue;
        SCOPED_TRACE(row.name);
        auto& button = dynamic_cast<juce::Button&>(row.get(editor));
        // A boolean parameter counts as on when its plain value is 0.5 or more. Sending the toggle
        // change synchronously lets the binding write the parameter before the read that follows.
        const bool before = plainValue(processor, row.boundTo) >= 0.5f;
        EXPECT_EQ(button.getToggleState(), before);
        button.setToggleState(!before, juce::sendNotificationSync);
        EXPECT_EQ(plainValue(processor, row.boundTo) >= 0.5f, !before);
    }
}

TEST(EditorWindow, clearIsDisabledRightAfterOpeningWithNoImpulseResponse)
{
    PluginProcessor processor;
    PluginEditor editor(processor);
    // A new processor has no impulse response loaded, so the status is empty and CLEAR starts
    // disabled.
    ASSERT_EQ(Access::status(editor).kind, cvl::plugin::ImpulseStatus::Kind::empty);
    EXPECT_FALSE(Access::clearButton(editor).isEnabled());
    // The editor records the loader's version when it is built, so the test starts from a matching
    // version.
    EXPECT_EQ(Access::seenVersion(editor), processor.getLoader().version.load());
}

TEST(EditorWindow, qualityButtonsStartFromTheQualityParameter)
{
    PluginProcessor processor;
    // For each quality 0 to 2, the parameter is set before a new editor is built. This shows that
    // the button states come from construction, with no later sync. Each editor is destroyed at
    // the end of its pass.
    for (int q = 0; q < 3; ++q)
    {
        auto& parameter = parameterOf(processor, "quality.mode");
        parameter.setValueNotifyingHost(parameter.convertTo0to1(static_cast<float>(q)));
        PluginEditor editor(processor);
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(Access::qualityButtons(editor)[static_cast<std::size_t>(i)].getToggleState(), i == q)
                << "quality " << q << ", button " << i;
    }
}

TEST(EditorWindow, seedFieldShowsTheSeedAndKeepsOnlyTenDigits)
{
    PluginProcessor processor;
    // 4294967295, the largest 32-bit unsigned value, has ten digits. It checks that the widest
    // seed is shown in full with no sign.
    processor.setSeed(4294967295u);
    PluginEditor editor(processor);
    auto& field = Access::seedEditor(editor);
    EXPECT_EQ(field.getText(), "4294967295");
    EXPECT_EQ(field.getJustificationType(), juce::Justification::centred);
    EXPECT_TRUE(static_cast<bool>(field.onReturnKey));
    EXPECT_TRUE(static_cast<bool>(field.onFocusLost));

    // The digits are drawn in the window's teal, not in the framework's white.
    Access::setDrawerOpen(editor, true);
    const auto image = field.createComponentSnapshot(field.getLocalBounds());
    int teal = 0, white = 0;
    for (int y = 0; y < image.getHeight(); ++y)
        for (int x = 0; x < image.getWidth(); ++x)
        {
            const auto c = image.getPixelAt(x, y);
            // kTeal's channels (34, 230, 214) pass the teal test. Any pixel bright in all three
            // channels counts as white.
            teal += (c.getGreen() > 200 && c.getBlue() > 190 && c.getRed() < 80) ? 1 : 0;
            white += (c.getRed() > 200 && c.getGreen() > 200 && c.getBlue() > 200) ? 1 : 0;
        }
    EXPECT_GT(teal, 20);
    EXPECT_EQ(white, 0);

    field.clear();
    // The filter drops letters, the minus sign and the space, leaving "1234567890123", and then
    // keeps only the first ten digits: "1234567890".
    field.insertTextAtCaret("12ab-3 4567890123");
    EXPECT_EQ(field.getText(), "1234567890");

    EXPECT_EQ(Access::seedLabel(editor).findColour(juce::Label::textColourId), kMuted);
    EXPECT_TRUE(Access::seedLabel(editor).getFont().isBold());
    EXPECT_FLOAT_EQ(Access::seedLabel(editor).getFont().getHeight(), 11.0f);
}

// A slider builds its value box with the look and feel in force when its text-box style is
// set; knobs configured before joining the window would keep the framework's white boxes.
TEST(EditorWindow, everyKnobsValueBoxCarriesTheProductStyle)
{
    PluginProcessor processor;
    PluginEditor editor(processor);
    // Opening the drawer and switching to the impulse view lays out and shows every knob,
    // including the drawer knobs and IR gain.
    Access::setDrawerOpen(editor, true);
    Access::applyModeView(editor, true);

    juce::LookAndFeel_V4 framework;
    for (const auto& row : kKnobRows)
    {
        SCOPED_TRACE(row.caption);
        auto& slider = knobOf(editor, row.index).slider;
        auto* box = valueBoxOf(slider);
        ASSERT_NE(box, nullptr);

        // What the product's look and feel makes for this slider, and what the framework's would.
        std::unique_ptr<juce::Label> product(Access::lookAndFeel(editor).createSliderTextBox(slider));
        std::unique_ptr<juce::Label> plain(framework.createSliderTextBox(slider));
        for (auto id : { juce::Label::textColourId, juce::Label::backgroundColourId, juce::Label::outlineColourId })
        {
            EXPECT_EQ(box->findColour(id), product->findColour(id)) << "colour id " << id;
        }
        // Requires the background to differ from the framework's, so matching the product's
        // colours cannot pass merely because both use default values.
        EXPECT_NE(box->findColour(juce::Label::backgroundColourId), plain->findColour(juce::Label::backgroundColourId));
        EXPECT_EQ(box->getFont(), product->getFont());
        EXPECT_TRUE(box->getFont().isBold());
        EXPECT_EQ(box->getJustificationType(), juce::Justification::centred);
    }
}

namespace
{
/** Stands in for the window's cached image to record every area the window repaints. */
class RepaintRecorder : public juce::CachedComponentImage
{
public:
    // Draws nothing, so while the recorder is installed the window renders blank; these tests look
    // only at the recorded areas.
    void paint(juce::Graphics&) override {}
    bool invalidateAll() override
    {
        all = true;
        return true;
    }
    bool invalidate(const juce::Rectangle<int>& area) override
    {
        areas.push_back(area);
        return true;
    }
    void releaseResources() override {}

    // Matches only the exact rectangle. A repaint of the whole window goes to invalidateAll and
    // sets the all flag, which saw never looks at.
    bool saw(juce::Rectangle<int> area) const { return std::find(areas.begin(), areas.end(), area) != areas.end(); }
    void clear()
    {
        areas.clear();
        all = false;
    }

    std::vector<juce::Rectangle<int>> areas;
    bool all = false;
};
} // namespace

TEST(EditorWindowThreaded, eachKnobMovesItsParameterAndFollowsTheHostAndRepaintsTheGraphCard)
{
    PluginProcessor processor;
    PluginEditor editor(processor);
    // A component that is not visible does not pass on repaint requests, so the window must be
    // visible for the recorder to see any area.
    editor.setVisible(true);
    auto* recorder = new RepaintRecorder;
    editor.setCachedComponentImage(recorder); // the editor owns it
    // The graph card's rectangle; each knob change must repaint exactly this area.
    const juce::Rectangle<int> graphCard { 18, 426, 924, 218 };

    for (const auto& row : kKnobRows)
    {
        SCOPED_TRACE(row.caption);
        auto& slider = knobOf(editor, row.index).slider;
        auto& parameter = parameterOf(processor, row.parameterId);
        const auto range = parameter.getNormalisableRange();

        // The user turns the knob: the binding writes the parameter at once.
        // Two values away from the current one, so that each step is a change.
        const bool low = parameter.getValue() < 0.5f;
        // snapToLegalValue makes stepped or choice parameters land on a value they can hold, so
        // the readback comparison is not off by one step.
        const float turned = range.snapToLegalValue(range.convertFrom0to1(low ? 0.77f : 0.23f));
        recorder->clear();
        slider.setValue(turned, juce::sendNotificationSync);
        // The tolerance is scaled to the range: for a range of 0 to 100 it is 0.01.
        EXPECT_NEAR(plainValue(processor, row.parameterId), turned, 1e-4f * (range.end - range.start));
        EXPECT_TRUE(recorder->saw(graphCard));
        recorder->clear();

        // The host moves the parameter from its own thread: the knob follows once the message
        // thread runs the binding's update.
        const float automated = range.snapToLegalValue(range.convertFrom0to1(low ? 0.31f : 0.69f));
        // Joining the host thread guarantees the parameter has been written before it is read. The
        // slider itself updates only after the message loop runs the binding's queued update.
        std::thread host([&] { parameter.setValueNotifyingHost(range.convertTo0to1(automated)); });
        host.join();
        EXPECT_NEAR(plainValue(processor, row.parameterId), automated, 1e-4f * (range.end - range.start));
        EXPECT_TRUE(pumpUntil([&] { return std::abs(slider.getValue() - automated) < 1e-4 * (range.end - range.start); }))
            << "slider " << slider.getValue() << ", host " << automated;
        EXPECT_TRUE(recorder->saw(graphCard));
        // After the asynchronous update, the value box must show the formatted text of the new
        // value.
        EXPECT_EQ(valueBoxOf(slider)->getText(), cvl::plugin::valueText(row.parameterId)(slider.getValue()));
    }
}

namespace
{
/** Notes, as each watched control is destroyed, whether it still reached the window's look and
    feel through its parent. */
class TeardownWatch : public juce::ComponentListener
{
public:
    // Keeps a reference, so the window's look and feel must outlive the watch; it is taken before
    // the editor is reset.
    explicit TeardownWatch(const juce::LookAndFeel& windowLookAndFeel) : watched(windowLookAndFeel) {}

    // Called as each component is being destroyed. getLookAndFeel resolves through the component's
    // parents at that moment, so this counts controls that still reach the window's look and feel.
    void componentBeingDeleted(juce::Component& component) override
    {
        ++deleted;
        if (&component.getLookAndFeel() == &watched)
            ++stillStyled;
    }

    const juce::LookAndFeel& watched;
    int deleted = 0;
    int stillStyled = 0;
};
} // namespace

TEST(EditorWindow, noControlReachesTheLookAndFeelWhileTheWindowIsTakenDown)
{
    PluginProcessor processor;
    auto editor = std::make_unique<PluginEditor>(processor);
    TeardownWatch watch(Access::lookAndFeel(*editor));
    std::vector<juce::Component*> controls;
    for (auto& knob : Access::knobs(*editor))
        controls.push_back(&knob.slider);
    controls.push_back(&Access::irGainKnob(*editor).slider);
    controls.push_back(&Access::bypassButton(*editor));
    controls.push_back(&Access::seedEditor(*editor));
    for (auto* control : controls)
    {
        // Confirms that each control uses the window's look and feel before teardown, so a count
        // of zero afterwards means the style was let go, not that it was never there.
        ASSERT_EQ(&control->getLookAndFeel(), &Access::lookAndFeel(*editor));
        control->addComponentListener(&watch);
    }

    editor.reset();
    // Every watched control is an editor member, so each one must report its deletion when the
    // editor is destroyed.
    EXPECT_EQ(watch.deleted, static_cast<int>(controls.size()));
    EXPECT_EQ(watch.stillStyled, 0);
}

// The host opens and closes the window while the audio thread runs and automation arrives on
// it; the loop runs the message queue each time, so a binding's pending update or the poll would
// reach a destroyed window if the teardown order were wrong. Leaks and use after free show
// under ASan or in a debug build (JUCE's leak detector); here the test pins that nothing crashes
// and that the processor lets go of each window.
TEST(EditorWindowThreaded, opensAndClosesAHundredTimesWhileAudioRuns)
{
    PluginProcessor processor;
    // The processor is prepared at 48 kHz with 256-sample blocks before the audio thread starts
    // calling processBlock.
    processor.prepareToPlay(48000.0, 256);

    std::atomic<bool> stop { false };
    std::atomic<int> blocks { 0 };
    std::thread audio([&] {
        juce::AudioBuffer<float> buffer(2, 256);
        juce::MidiBuffer midi;
        auto* size = processor.getParameters().getParameter("room.size");
        // A fixed seed makes the noise and the automation repeat identically on every run. The
        // noise lies in -0.1 to +0.1.
        juce::Random random(7);
        while (!stop.load())
        {
            for (int ch = 0; ch < 2; ++ch)
                for (int i = 0; i < 256; ++i)
                    buffer.setSample(ch, i, random.nextFloat() * 0.2f - 0.1f);
            // Automates room.size from the audio thread on every block, so binding updates keep
            // being queued while windows open and close.
            size->setValueNotifyingHost(random.nextFloat());
            processor.processBlock(buffer, midi);
            blocks.fetch_add(1);
        }
    });

    for (int round = 0; round < 100; ++round)
    {
        // The returned editor is owned by the unique_ptr. While it exists, the processor must
        // report it as its active editor.
        std::unique_ptr<juce::AudioProcessorEditor> editor(processor.createEditorIfNeeded());
        ASSERT_NE(dynamic_cast<PluginEditor*>(editor.get()), nullptr);
        EXPECT_EQ(processor.getActiveEditor(), editor.get());
        // Every tenth round (0, 10, ... 90) the test pumps more messages, giving queued updates
        // and timer ticks more chance to run against the live window.
        pumpMessages(round % 10 == 0 ? 60 : 2);
        editor.reset();
        // After the window is destroyed, the processor must report no active editor.
        EXPECT_EQ(processor.getActiveEditor(), nullptr);
    }
    // Drains whatever is still queued after the last window has gone.
    pumpMessages(20);

    // The audio thread is stopped and joined before releaseResources, so processBlock never runs
    // against released resources.
    stop.store(true);
    audio.join();
    // Shows that the audio thread actually ran alongside the windows.
    EXPECT_GT(blocks.load(), 0);
    processor.releaseResources();
}

// The rendered window at both heights, kept under build/ for people to look at.
TEST(EditorWindow, rendersTheWindowAtBothHeightsIntoTheBuildTree)
{
    PluginProcessor processor;
    PluginEditor editor(processor);
    for (bool open : { false, true })
    {
        Access::setDrawerOpen(editor, open);
        const auto image = editor.createComponentSnapshot(editor.getLocalBounds());
        ASSERT_EQ(image.getWidth(), 960);
        ASSERT_EQ(image.getHeight(), open ? 928 : 698);

        // The files are named by height: editor-window-698.png and editor-window-928.png in the
        // build directory given by CVL_BUILD_DIR.
        const juce::File file(juce::String(CVL_BUILD_DIR) + "/editor-window-" + juce::String(image.getHeight()) + ".png");
        // Deleting the old file first means the read-back can only succeed from this run's file.
        file.deleteFile();
        {
            // The inner scope closes the stream, so the PNG is fully written before it is read
            // back.
            juce::FileOutputStream out(file);
            ASSERT_TRUE(out.openedOk());
            ASSERT_TRUE(juce::PNGImageFormat().writeImageToStream(image, out));
        }
        // loadFrom returns an invalid image when decoding fails, and its empty bounds then fail
        // the comparison.
        const auto readBack = juce::ImageFileFormat::loadFrom(file);
        EXPECT_EQ(readBack.getBounds(), image.getBounds());
    }
}
