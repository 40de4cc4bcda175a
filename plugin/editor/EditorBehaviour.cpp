// What the editor window does: its two engine views, the graph tabs, the drawer, the quality
// and seed controls, loading an impulse response by dialog or drop, and the 20 Hz poll that
// keeps the window in step with the processor, the host and the impulse loader.
//
// Threading: message thread only. The editor takes no lock: the seed and the loader's version
// are atomics, parameter values the framework's atomic floats, and the status copy is taken
// by the loader under its own lock.

#include "plugin/editor/PluginEditor.h"
#include "plugin/editor/Palette.h"

#include "plugin/StateSchema.h"
#include "plugin/editor/ValueTexts.h"

#include <cmath>
#include <random>

namespace cvl::plugin
{

namespace
{

constexpr float kInertCaptionAlpha = 0.55f;

const juce::Rectangle<int> kGraphCard { 18, 426, 924, 218 };
constexpr int kDrawerBarTop = 654;
constexpr int kDrawerBarHeight = 44;
constexpr int kWindowWidth = 960;
constexpr int kClosedHeight = 698;
constexpr int kOpenHeight = 928;

// Knobs that do nothing in the impulse view: SIZE, DISTANCE, BLOOM, DIFFUSION, LOW DECAY,
// HIGH DECAY and SPREAD.
constexpr int kModeSensitiveKnobs[] = { 1, 2, 4, 5, 8, 9, 12 };
constexpr int kFirstDrawerKnob = 8;

int qualityIndexFor(const juce::AudioProcessorValueTreeState& parameters)
{
    const auto* raw = parameters.getRawParameterValue("quality.mode");
    if (raw == nullptr)
        return 1;
    const auto q = std::round(raw->load()); // halves away from zero
    return static_cast<int>(juce::jlimit(0.0f, 2.0f, q));
}

void writeChoice(juce::AudioProcessorValueTreeState& parameters, const char* id, int value)
{
    auto* parameter = parameters.getParameter(id);
    if (parameter == nullptr)
        return;
    parameter->beginChangeGesture();
    parameter->setValueNotifyingHost(parameter->convertTo0to1(static_cast<float>(value)));
    parameter->endChangeGesture();
}

} // namespace

float PluginEditor::rawParameter(const char* id) const
{
    const auto* raw = processor.getParameters().getRawParameterValue(id);
    return raw != nullptr ? raw->load() : 0.0f;
}

juce::Slider* PluginEditor::sliderFor(std::string_view id)
{
    for (auto& knob : knobs)
        if (knob.parameterId != nullptr && id == knob.parameterId)
            return &knob.slider;
    if (id == "ir.gainDb")
        return &irGainKnob.slider;
    return nullptr;
}

void PluginEditor::selectMode(int mode)
{
    pendingName = {}; // the user's choice cancels an automatic switch still waiting
    writeChoice(processor.getParameters(), "engine.mode", mode);
    applyModeView(mode == 1);
}

void PluginEditor::applyModeView(bool impulse)
{
    impulseMode = impulse;
    algorithmTab.setToggleState(! impulse, juce::dontSendNotification);
    impulseTab.setToggleState(impulse, juce::dontSendNotification);

    bindHero(impulse);

    for (const int index : kModeSensitiveKnobs)
    {
        auto& knob = knobs[static_cast<std::size_t>(index)];
        knob.slider.getProperties().set(knobflags::inert, impulse);
        knob.label.setColour(juce::Label::textColourId,
                             impulse ? kMutedText.withAlpha(kInertCaptionAlpha) : kCaptionText);
        // The value box is rebuilt in the inert style only when the slider hears of a change.
        knob.slider.sendLookAndFeelChange();
    }

    graphTabButtons[0].setButtonText(impulse ? "IMPULSE RESPONSE" : "DECAY SCULPTOR (RT60)");

    // A view switch ends any drag on the graph card, closing its host gesture exactly once.
    endGraphGestures();

    updateImpulseControlsVisibility();
    repaint();
}

void PluginEditor::bindHero(bool impulse)
{
    const char* id = impulse ? "ir.fadeSeconds" : "room.rt60";
    auto& hero = knobs[0];
    if (hero.attachment != nullptr && hero.parameterId != nullptr && std::string_view(hero.parameterId) == id)
        return;

    endSliderDrag(hero.slider); // a host's view switch under the user's drag closes its gesture first
    hero.attachment.reset();    // let go of the old parameter before binding the new one
    hero.parameterId = id;
    hero.label.setText(impulse ? "IR FADE" : "DECAY", juce::dontSendNotification);
    hero.attachment = std::make_unique<juce::AudioProcessorValueTreeState::SliderAttachment>(
        processor.getParameters(), id, hero.slider);
    hero.slider.textFromValueFunction = valueText(id);
    hero.slider.valueFromTextFunction = valueFromText(id);
    hero.slider.updateText();
}

void PluginEditor::setGraphTab(GraphTab tab)
{
    graphTab = tab;
    graphTabButtons[0].setToggleState(tab == GraphTab::primary, juce::dontSendNotification);
    graphTabButtons[1].setToggleState(tab == GraphTab::envelope, juce::dontSendNotification);
    updateImpulseControlsVisibility();
    repaint(kGraphCard);
}

void PluginEditor::updateImpulseControlsVisibility()
{
    const bool show = impulseMode && graphTab == GraphTab::primary;
    for (juce::Component* c : std::initializer_list<juce::Component*> {
             &loadButton, &clearButton, &normaliseButton, &reverseButton, &irGainKnob.slider,
             &irGainKnob.label })
        c->setVisible(show);
}

void PluginEditor::setDrawerOpen(bool open)
{
    drawerOpen = open;
    drawerButton.setToggleState(open, juce::dontSendNotification);
    drawerButton.setButtonText(open ? "^  HIDE FINE TUNING & ROOM SETUP" : "v  FINE TUNING & ROOM SETUP");

    for (std::size_t i = kFirstDrawerKnob; i < knobs.size(); ++i)
    {
        knobs[i].slider.setVisible(open);
        knobs[i].label.setVisible(open);
    }
    for (auto& button : qualityButtons)
        button.setVisible(open);
    seedLabel.setVisible(open);
    seedEditor.setVisible(open);
    newRoomButton.setVisible(open);

    setSize(kWindowWidth, open ? kOpenHeight : kClosedHeight);
    resized(); // also when the size stayed: the drawer controls are placed only while open
    repaint();
}

void PluginEditor::selectQuality(int quality)
{
    writeChoice(processor.getParameters(), "quality.mode", quality);
    syncQualityButtons();
    repaintDrawerBar(); // the bar names the quality too
}

void PluginEditor::syncQualityButtons()
{
    const int q = qualityIndexFor(processor.getParameters());
    for (int i = 0; i < static_cast<int>(qualityButtons.size()); ++i)
        qualityButtons[static_cast<std::size_t>(i)].setToggleState(i == q, juce::dontSendNotification);
}

void PluginEditor::commitSeed()
{
    const auto parsed = parseSeed(seedEditor.getText());
    const auto current = processor.getSeed();
    if (! parsed.has_value())
        showSeedText(juce::String(current));
    else if (*parsed != current)
        processor.setSeed(*parsed);
    committedSeedText = seedEditor.getText(); // also a kept text, such as leading zeros
    repaintDrawerBar();
}

void PluginEditor::commitSeedEdit()
{
    // A field the user left unedited holds no choice of theirs: committing its old text would
    // undo a seed that changed meanwhile (a state restore while the field had the focus).
    if (seedEditor.getText() != committedSeedText)
        commitSeed();
}

void PluginEditor::randomiseSeed()
{
    std::random_device device("/dev/urandom");
    std::mt19937 generator(device());
    std::uniform_int_distribution<std::uint32_t> draw(1u, 4294967295u);
    const auto seed = draw(generator);

    processor.setSeed(seed);
    showSeedText(juce::String(seed));
    repaintDrawerBar();
}

void PluginEditor::chooseImpulseFile()
{
    FileDialogSettings settings;
    settings.title = "Load an impulse response";
    settings.startLocation = lastDirectory;
    settings.patterns = "*.wav;*.aif;*.aiff";
    settings.flags = juce::FileBrowserComponent::openMode | juce::FileBrowserComponent::canSelectFiles;

    // Replacing the chooser destroys a dialog still open; it then delivers no result.
    chooser = std::make_unique<juce::FileChooser>(settings.title, settings.startLocation, settings.patterns,
                                                  settings.useNativeDialog, settings.treatFilePackagesAsDirectories,
                                                  nullptr);

    juce::Component::SafePointer<PluginEditor> safeThis(this);
    auto onResult = [safeThis](const juce::File& result) {
        if (safeThis != nullptr && result != juce::File())
            safeThis->loadImpulse(result);
    };

    if (fileDialogLauncher)
        fileDialogLauncher(*chooser, settings, std::move(onResult));
    else
        chooser->launchAsync(settings.flags, [onResult](const juce::FileChooser& fc) { onResult(fc.getResult()); });
}

void PluginEditor::loadImpulse(const juce::File& file)
{
    lastDirectory = file.getParentDirectory();
    processor.loadImpulseFile(file);
    pendingName = impulseMode ? juce::String() : file.getFileNameWithoutExtension();
    if (graphTab != GraphTab::primary)
        setGraphTab(GraphTab::primary);
    syncWithProcessor(); // a status published while taking the request shows at once
}

bool PluginEditor::isInterestedInFileDrag(const juce::StringArray& files)
{
    // The loader judges the file; the window only insists on exactly one.
    return files.size() == 1;
}

void PluginEditor::fileDragEnter(const juce::StringArray&, int, int)
{
    dragHighlight = true;
    repaint();
}

void PluginEditor::fileDragExit(const juce::StringArray&)
{
    dragHighlight = false;
    repaint();
}

void PluginEditor::filesDropped(const juce::StringArray& files, int, int)
{
    dragHighlight = false;
    repaint();
    if (files.size() == 1)
        loadImpulse(juce::File(files[0]));
}

void PluginEditor::timerCallback() { syncWithProcessor(); }

void PluginEditor::syncWithProcessor()
{
    // 1. The seed field, unless the user is typing in it. The field hears that it lost the
    //    focus only later, from the message queue, and the click that took the focus may sync
    //    first (CLEAR does at once): what the user typed is committed before anything replaces it.
    if (! seedEditor.hasKeyboardFocus(true))
    {
        commitSeedEdit();
        const juce::String seedText(processor.getSeed());
        if (seedEditor.getText() != seedText)
        {
            showSeedText(seedText);
            repaintDrawerBar();
        }
    }

    // 2. The quality buttons; the drawer bar names the quality too.
    const int shownQuality = qualityIndexFor(processor.getParameters());
    const bool qualityMoved = ! qualityButtons[static_cast<std::size_t>(shownQuality)].getToggleState();
    syncQualityButtons();
    if (qualityMoved)
        repaintDrawerBar();

    // 3. The engine view follows automation and restores without writing the parameter.
    const auto* modeValue = processor.getParameters().getRawParameterValue("engine.mode");
    const bool impulse = modeValue != nullptr && modeValue->load() >= 0.5f;
    if (impulse != impulseMode)
        applyModeView(impulse);

    // 4. The loader's status, copied only when it moved.
    auto& loader = processor.getLoader();
    const auto version = loader.version.load();
    if (version != seenVersion)
    {
        seenVersion = version;
        status = loader.status();
        clearButton.setEnabled(status.kind != ImpulseStatus::Kind::empty);
        repaint(kGraphCard);

        if (pendingName.isNotEmpty() && status.kind != ImpulseStatus::Kind::loading)
        {
            const bool loadedThatFile = status.kind == ImpulseStatus::Kind::loaded && status.name == pendingName;
            pendingName = {};
            if (loadedThatFile && ! impulseMode)
                selectMode(1);
        }
    }

    // 5. The trim, fade and reverse settings that the impulse plot draws.
    const std::array<float, 4> values { rawParameter("ir.trimStartMs"), rawParameter("ir.trimEndPct"),
                                        rawParameter("ir.fadeSeconds"), rawParameter("ir.reverse") };
    bool moved = false;
    for (std::size_t i = 0; i < values.size(); ++i)
        moved = moved || ! (values[i] == seenImpulseValues[i]); // NaN always counts as moved
    if (moved)
    {
        for (std::size_t i = 0; i < values.size(); ++i)
            seenImpulseValues[i] = values[i];
        if (impulseMode)
            repaint(kGraphCard);
    }
}

void PluginEditor::repaintDrawerBar() { repaint(0, kDrawerBarTop, getWidth(), kDrawerBarHeight); }

void PluginEditor::showSeedText(const juce::String& text)
{
    seedEditor.setText(text, juce::dontSendNotification);
    committedSeedText = text;
}

void PluginEditor::endSliderDrag(juce::Slider& slider)
{
    // The thumb index is set by the press that starts a drag and cleared when the drag ends.
    if (slider.getThumbBeingDragged() < 0)
        return;
    // The slider's release ends the drag (its binding ends the gesture) and forgets the thumb,
    // so the rest of the press moves nothing and the real release finds no drag to end. The
    // slider reads nothing of the event.
    const auto now = juce::Time::getCurrentTime();
    const auto position = slider.getMouseXYRelative().toFloat();
    slider.mouseUp(juce::MouseEvent(juce::Desktop::getInstance().getMainMouseSource(), position, juce::ModifierKeys(),
                                    juce::MouseInputSource::defaultPressure, 0.0f, 0.0f, 0.0f, 0.0f, &slider, &slider,
                                    now, position, now, 1, true));
}

} // namespace cvl::plugin
