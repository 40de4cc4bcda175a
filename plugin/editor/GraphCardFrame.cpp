#include "plugin/editor/PluginEditor.h"

namespace cvl::plugin
{

// stub: filled in by editor-graphs
void PluginEditor::paintEngineeringGraph(juce::Graphics&, juce::Rectangle<float>) const {}

// stub: filled in by editor-graphs
void PluginEditor::paintImpulseStatus(juce::Graphics&, juce::Rectangle<float>) const {}

// stub: filled in by editor-graphs
void PluginEditor::paintTimeEnvelopePlot(juce::Graphics&, juce::Rectangle<float>) const {}

} // namespace cvl::plugin
