#include "plugin/editor/PluginEditor.h"

namespace cvl::plugin
{

// stub: filled in by editor-chrome
void PluginEditor::paint(juce::Graphics& g) { g.fillAll(juce::Colour(0xff06151c)); }

// stub: filled in by editor-chrome
void PluginEditor::paintOverChildren(juce::Graphics&) {}

// stub: filled in by editor-chrome
void PluginEditor::paintHeader(juce::Graphics&, juce::Rectangle<float>) const {}

// stub: filled in by editor-chrome
void PluginEditor::paintWaterDeck(juce::Graphics&, juce::Rectangle<float>) const {}

// stub: filled in by editor-chrome
void PluginEditor::paintGroupCard(juce::Graphics&, juce::Rectangle<float>, juce::String const&, bool) const {}

// stub: filled in by editor-chrome
void PluginEditor::paintDrawerBar(juce::Graphics&, juce::Rectangle<float>) const {}

// stub: filled in by editor-chrome
void PluginEditor::paintDrawerPanel(juce::Graphics&, juce::Rectangle<float>) const {}

} // namespace cvl::plugin
