#include "plugin/editor/PluginEditor.h"

namespace cvl::plugin
{

// stub: filled in by editor-chrome
void PluginEditor::selectMode(int) {}

// stub: filled in by editor-chrome (only what the window needs to open in the right view)
void PluginEditor::applyModeView(bool impulse)
{
    impulseMode = impulse;
    updateImpulseControlsVisibility();
}

// stub: filled in by editor-chrome
void PluginEditor::bindHero(bool) {}

// stub: filled in by editor-chrome (only what the window needs to show the right controls)
void PluginEditor::setGraphTab(GraphTab tab)
{
    graphTab = tab;
    updateImpulseControlsVisibility();
}

// stub: filled in by editor-chrome (only what the window needs to show the right controls)
void PluginEditor::updateImpulseControlsVisibility()
{
    const bool show = impulseMode && graphTab == GraphTab::primary;
    for (juce::Component* c : { static_cast<juce::Component*>(&loadButton), static_cast<juce::Component*>(&clearButton),
                                static_cast<juce::Component*>(&normaliseButton),
                                static_cast<juce::Component*>(&reverseButton),
                                static_cast<juce::Component*>(&irGainKnob.slider),
                                static_cast<juce::Component*>(&irGainKnob.label) })
        c->setVisible(show);
}

// stub: filled in by editor-chrome (only what the window needs for its size and drawer)
void PluginEditor::setDrawerOpen(bool open)
{
    drawerOpen = open;
    for (std::size_t i = 8; i < kKnobCount; ++i)
    {
        knobs[i].slider.setVisible(open);
        knobs[i].label.setVisible(open);
    }
    for (auto& b : qualityButtons)
        b.setVisible(open);
    seedLabel.setVisible(open);
    seedEditor.setVisible(open);
    newRoomButton.setVisible(open);
    setSize(kWidth, open ? kOpenHeight : kClosedHeight);
    resized();
    repaint();
}

// stub: filled in by editor-chrome
void PluginEditor::selectQuality(int) {}

// stub: filled in by editor-chrome
void PluginEditor::syncQualityButtons() {}

// stub: filled in by editor-chrome
void PluginEditor::commitSeed() {}

// stub: filled in by editor-chrome
void PluginEditor::randomiseSeed() {}

// stub: filled in by editor-chrome
void PluginEditor::chooseImpulseFile() {}

// stub: filled in by editor-chrome
void PluginEditor::loadImpulse(const juce::File&) {}

// stub: filled in by editor-chrome
void PluginEditor::syncWithProcessor() {}

// stub: filled in by editor-chrome (only what the window needs to read its start view)
float PluginEditor::rawParameter(const char* id) const
{
    const auto* raw = processor.getParameters().getRawParameterValue(id);
    return raw != nullptr ? raw->load() : 0.0f;
}

// stub: filled in by editor-chrome
juce::Slider* PluginEditor::sliderFor(std::string_view) { return nullptr; }

// stub: filled in by editor-chrome
void PluginEditor::timerCallback() {}

// stub: filled in by editor-chrome
bool PluginEditor::isInterestedInFileDrag(const juce::StringArray&) { return false; }

// stub: filled in by editor-chrome
void PluginEditor::fileDragEnter(const juce::StringArray&, int, int) {}

// stub: filled in by editor-chrome
void PluginEditor::fileDragExit(const juce::StringArray&) {}

// stub: filled in by editor-chrome
void PluginEditor::filesDropped(const juce::StringArray&, int, int) {}

} // namespace cvl::plugin
