#include "plugin/editor/PluginEditor.h"
#include "plugin/editor/Palette.h"

#include "plugin/Parameters.h"
#include "plugin/editor/Images.h"
#include "plugin/editor/ValueTexts.h"

#include <algorithm>
#include <cmath>

namespace cvl::plugin
{

namespace
{

// kMutedText brightened by 0.2: each channel c becomes 255 - (255 - c) / 1.2, truncated.
constexpr float kInertCaptionAlpha = 0.55f;

/** Where one knob of `PluginEditor::knobs` sits, and what it is bound to at construction. */
struct KnobLayout
{
    const char* parameterId;
    const char* caption;
    bool hero;
    bool bipolar;
    juce::Rectangle<int> slider;
    juce::Rectangle<int> label;
};

// Rows in the order of `knobs`. Knobs 8 to 12 live in the drawer. The hero knob's caption sits
// below it; every other caption sits above its knob.
const std::array<KnobLayout, PluginEditor::kKnobCount> kKnobLayout { {
    { "room.rt60", "DECAY", true, false, { 344, 106, 216, 274 }, { 344, 380, 216, 26 } },
    { "room.size", "SIZE", false, false, { 32, 124, 132, 129 }, { 32, 104, 132, 20 } },
    { "room.distance", "DISTANCE", false, false, { 172, 124, 132, 129 }, { 172, 104, 132, 20 } },
    { "room.predelayMs", "PRE-DELAY", false, false, { 102, 277, 132, 129 }, { 102, 257, 132, 20 } },
    { "room.bloomShape", "BLOOM", false, false, { 604, 124, 154, 129 }, { 604, 104, 154, 20 } },
    { "room.diffusion", "DIFFUSION", false, false, { 770, 124, 154, 129 }, { 770, 104, 154, 20 } },
    { "room.brightness", "BRIGHTNESS", false, true, { 604, 277, 154, 129 }, { 604, 257, 154, 20 } },
    { "mix.wetPct", "MIX", false, false, { 770, 277, 154, 129 }, { 770, 257, 154, 20 } },
    { "room.lowDecayRatio", "LOW DECAY", false, false, { 28, 766, 99, 140 }, { 28, 746, 99, 20 } },
    { "room.highDecayRatio", "HIGH DECAY", false, false, { 131, 766, 99, 140 }, { 131, 746, 99, 20 } },
    { "room.earlyLevelDb", "EARLY LEVEL", false, false, { 262, 766, 99, 140 }, { 262, 746, 99, 20 } },
    { "room.lateLevelDb", "LATE LEVEL", false, false, { 365, 766, 99, 140 }, { 365, 746, 99, 20 } },
    { "room.bloomTimeMs", "SPREAD", false, false, { 547, 766, 99, 140 }, { 547, 746, 99, 20 } },
} };

constexpr std::size_t kFirstDrawerKnob = 8;

const juce::Rectangle<int> kIrGainSlider { 722, 526, 96, 90 };
const juce::Rectangle<int> kIrGainLabel { 722, 506, 96, 20 };


} // namespace

PluginEditor::PluginEditor(PluginProcessor& owner)
    : juce::AudioProcessorEditor(owner),
      processor(owner)
{
    setLookAndFeel(&lookAndFeel);

    for (std::size_t i = 0; i < kKnobCount; ++i)
    {
        const auto& row = kKnobLayout[i];
        configureKnob(knobs[i], row.parameterId, row.caption, row.hero, row.bipolar, false);
    }

    algorithmTab.setButtonText(juce::String(kEngineModeNames[0]).toUpperCase());
    algorithmTab.onClick = [this] { selectMode(0); };
    addAndMakeVisible(algorithmTab);
    impulseTab.setButtonText(juce::String(kEngineModeNames[1]).toUpperCase());
    impulseTab.onClick = [this] { selectMode(1); };
    addAndMakeVisible(impulseTab);

    loadButton.setButtonText("LOAD IR");
    loadButton.onClick = [this] { chooseImpulseFile(); };
    addChildComponent(loadButton);
    clearButton.setButtonText("CLEAR");
    clearButton.onClick = [this]
    {
        processor.clearImpulse();
        syncWithProcessor();
    };
    addChildComponent(clearButton);

    normaliseButton.setClickingTogglesState(true);
    reverseButton.setClickingTogglesState(true);
    addChildComponent(normaliseButton);
    addChildComponent(reverseButton);
    normaliseButton.setButtonText("NORMALISE");
    reverseButton.setButtonText("REVERSE");
    auto& store = processor.getParameters();
    normaliseAttachment = std::make_unique<juce::AudioProcessorValueTreeState::ButtonAttachment>(
        store, "ir.normalise", normaliseButton);
    reverseAttachment = std::make_unique<juce::AudioProcessorValueTreeState::ButtonAttachment>(
        store, "ir.reverse", reverseButton);

    configureKnob(irGainKnob, "ir.gainDb", "IR GAIN", false, true, false);

    lastDirectory = juce::File::getSpecialLocation(juce::File::userMusicDirectory);

    status = processor.getLoader().status();
    seenVersion = processor.getLoader().version.load();
    clearButton.setEnabled(status.kind != ImpulseStatus::Kind::empty);

    addAndMakeVisible(bypassButton);
    bypassAttachment = std::make_unique<juce::AudioProcessorValueTreeState::ButtonAttachment>(
        store, "mix.bypass", bypassButton);

    graphTabButtons[0].setButtonText("DECAY SCULPTOR (RT60)");
    graphTabButtons[0].onClick = [this] { setGraphTab(GraphTab::primary); };
    addAndMakeVisible(graphTabButtons[0]);
    graphTabButtons[1].setButtonText("REFLECTION & BLOOM ENVELOPE");
    graphTabButtons[1].onClick = [this] { setGraphTab(GraphTab::envelope); };
    addAndMakeVisible(graphTabButtons[1]);
    setGraphTab(GraphTab::primary);

    drawerButton.setButtonText("v  FINE TUNING & ROOM SETUP");
    drawerButton.onClick = [this] { setDrawerOpen(!drawerOpen); };
    addAndMakeVisible(drawerButton);

    // A missing quality parameter counts as the middle quality.
    int quality = 1;
    if (const auto* raw = store.getRawParameterValue("quality.mode"))
        quality = std::clamp(static_cast<int>(std::lround(raw->load())), 0, 2);
    for (int i = 0; i < 3; ++i)
    {
        auto& button = qualityButtons[static_cast<std::size_t>(i)];
        button.setButtonText(kQualityNames[i]);
        button.onClick = [this, i] { selectQuality(i); };
        addAndMakeVisible(button);
        button.setToggleState(i == quality, juce::dontSendNotification);
    }

    seedLabel.setText("ROOM SEED", juce::dontSendNotification);
    seedLabel.setFont(boldFont(11.0f));
    seedLabel.setColour(juce::Label::textColourId, kMutedText);
    addAndMakeVisible(seedLabel);

    seedEditor.setInputRestrictions(10, "0123456789");
    seedEditor.setJustification(juce::Justification::centred);
    seedEditor.setFont(boldFont(13.0f));
    showSeedText(juce::String(processor.getSeed()));
    seedEditor.onReturnKey = [this] { commitSeed(); };
    seedEditor.onFocusLost = [this] { commitSeedEdit(); };
    addAndMakeVisible(seedEditor);

    newRoomButton.setButtonText("NEW ROOM");
    newRoomButton.onClick = [this] { randomiseSeed(); };
    addAndMakeVisible(newRoomButton);

    // A slider builds its value box with the look and feel in force when its text-box style is
    // set; the knobs were configured before they joined this window, so their boxes still have
    // the framework's default style until every child is told of the window's look and feel.
    sendLookAndFeelChange();
    // The seed field keeps the colour its text was inserted with, which was the framework's
    // while the field had no parent: give the shown text the window's colour as well.
    seedEditor.applyColourToAllText(seedEditor.findColour(juce::TextEditor::textColourId));

    waterStrip = waterStripImage();
    logo = logoImage();

    applyModeView(rawParameter("engine.mode") >= 0.5f);
    setDrawerOpen(false);
    startTimerHz(20);
}

PluginEditor::~PluginEditor()
{
    // Closing the window takes the focus from the seed field too, but the field's callback
    // would come after the window has gone: what the user typed there is committed now.
    commitSeedEdit();
    // A window closed in the middle of a drag must not leave the host inside a gesture.
    endGraphGestures();
    for (auto& knob : knobs)
        endSliderDrag(knob.slider);
    endSliderDrag(irGainKnob.slider);
    // No control may refer to the look and feel while the members (it among them) are destroyed.
    setLookAndFeel(nullptr);
}

juce::Rectangle<float> PluginEditor::graphCardBounds() const { return { 18.0f, 426.0f, 924.0f, 218.0f }; }

void PluginEditor::configureKnob(KnobControl& knob, const char* id, const char* caption, bool hero, bool bipolar,
                                 bool inert)
{
    knob.parameterId = id;

    auto& slider = knob.slider;
    slider.setSliderStyle(juce::Slider::RotaryHorizontalVerticalDrag);
    slider.setTextBoxStyle(juce::Slider::TextBoxBelow, false, hero ? 96 : 74, hero ? 24 : 20);
    auto& knobProperties = slider.getProperties();
    knobProperties.set(knobflags::hero, hero);
    knobProperties.set(knobflags::bipolar, bipolar);
    knobProperties.set(knobflags::inert, inert);
    // The graph card draws from the knobs' values, whoever moves them (user, host, binding).
    slider.onValueChange = [this] { repaint(graphCardBounds().toNearestInt()); };
    addAndMakeVisible(slider);

    auto& label = knob.label;
    label.setText(caption, juce::dontSendNotification);
    label.setJustificationType(juce::Justification::centred);
    label.setFont(boldFont(hero ? 13.5f : 11.0f));
    label.setColour(juce::Label::textColourId,
                    inert ? kMutedText.withAlpha(kInertCaptionAlpha) : hero ? kTeal : kCaptionText);
    addAndMakeVisible(label);

    // The old binding lets go of the slider before the new one takes it.
    knob.attachment.reset();
    knob.attachment = std::make_unique<juce::AudioProcessorValueTreeState::SliderAttachment>(
        processor.getParameters(), id, slider);

    // Replaces the binding's own conversions with the product's texts.
    slider.textFromValueFunction = valueText(id);
    slider.valueFromTextFunction = valueFromText(id);
    slider.updateText();
}

void PluginEditor::resized()
{
    // Fixed pixel geometry: nothing here depends on the window's size.
    for (std::size_t i = 0; i < kFirstDrawerKnob; ++i)
    {
        knobs[i].slider.setBounds(kKnobLayout[i].slider);
        knobs[i].label.setBounds(kKnobLayout[i].label);
    }

    bypassButton.setBounds(822, 13, 118, 32);
    algorithmTab.setBounds(610, 13, 104, 32);
    impulseTab.setBounds(718, 13, 92, 32);
    graphTabButtons[0].setBounds(30, 432, 185, 25);
    graphTabButtons[1].setBounds(222, 432, 225, 25);
    loadButton.setBounds(722, 472, 130, 28);
    clearButton.setBounds(858, 472, 72, 28);
    irGainKnob.slider.setBounds(kIrGainSlider);
    irGainKnob.label.setBounds(kIrGainLabel);
    normaliseButton.setBounds(826, 531, 104, 26);
    reverseButton.setBounds(826, 565, 104, 26);
    drawerButton.setBounds(18, 661, 250, 30);

    // Closed, the drawer's controls keep their last bounds and stay hidden.
    if (!drawerOpen)
        return;

    for (std::size_t i = kFirstDrawerKnob; i < kKnobCount; ++i)
    {
        knobs[i].slider.setBounds(kKnobLayout[i].slider);
        knobs[i].label.setBounds(kKnobLayout[i].label);
    }
    for (std::size_t i = 0; i < qualityButtons.size(); ++i)
        qualityButtons[i].setBounds(734 + 66 * static_cast<int>(i), 748, 62, 34);
    seedLabel.setBounds(734, 796, 194, 18);
    seedEditor.setBounds(734, 818, 104, 30);
    newRoomButton.setBounds(844, 818, 84, 30);
}

} // namespace cvl::plugin
