#include "plugin/editor/PluginEditor.h"

namespace cvl::plugin
{

// stub: filled in by editor-graphs
juce::Rectangle<float> PluginEditor::graphPlotBounds() const { return {}; }

// stub: filled in by editor-graphs
juce::Rectangle<float> PluginEditor::impulsePlotBounds() const { return {}; }

// stub: filled in by editor-graphs
float PluginEditor::plotXAt(double) const { return 0.0f; }

// stub: filled in by editor-graphs
double PluginEditor::plotSecondsAt(float) const { return 0.0; }

// stub: filled in by editor-graphs
float PluginEditor::trimMarkerX(int) const { return 0.0f; }

// stub: filled in by editor-graphs
void PluginEditor::dragTrimMarker(int, float) {}

// stub: filled in by editor-graphs
dsp::DampingDesigner::BandDecay PluginEditor::displayedBands() const { return {}; }

// stub: filled in by editor-graphs
std::array<juce::Point<float>, 3> PluginEditor::decayNodePositions(juce::Rectangle<float>) const { return {}; }

// stub: filled in by editor-graphs
int PluginEditor::hitTestDecayNode(juce::Point<float>, juce::Rectangle<float>) const { return -1; }

// stub: filled in by editor-graphs
void PluginEditor::updateParameterFromGraphDrag(int, juce::Point<float>, juce::Rectangle<float>) {}

// stub: filled in by editor-graphs
int PluginEditor::hitTestTrimMarker(juce::Point<float>) const { return -1; }

// stub: filled in by editor-graphs
void PluginEditor::resetToDefault(std::size_t) {}

// stub: filled in by editor-graphs
void PluginEditor::mouseDown(const juce::MouseEvent&) {}

// stub: filled in by editor-graphs
void PluginEditor::mouseDrag(const juce::MouseEvent&) {}

// stub: filled in by editor-graphs
void PluginEditor::mouseUp(const juce::MouseEvent&) {}

// stub: filled in by editor-graphs
void PluginEditor::mouseDoubleClick(const juce::MouseEvent&) {}

} // namespace cvl::plugin
