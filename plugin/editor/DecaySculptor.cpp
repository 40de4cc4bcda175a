#include "plugin/editor/PluginEditor.h"

namespace cvl::plugin
{

// stub: filled in by editor-graphs
void PluginEditor::paintDecaySculptorPlot(juce::Graphics&, juce::Rectangle<float>) const {}

} // namespace cvl::plugin
