/*
 * Gives tests static pass-through functions that take an editor and either return a writable
 * reference to one of its private fields or call one of its private methods. Tests can read state,
 * overwrite it, and trigger actions without sending mouse or keyboard events. Each function does
 * only that one member access or call, so it adds no behaviour, and any order of calls a test
 * needs is the editor's own. The painting functions take the caller's Graphics and rectangle, so a
 * test can render a single part of the window into an image it owns.
 */
#pragma once

// Reaches into the editor's private members for tests: the controls, the view state and the
// operations behind the buttons. One definition for the whole test binary (the editor names
// this struct as its friend), shared by every editor test file.

#include "plugin/editor/PluginEditor.h"

namespace cvl::plugin
{

// Every member is static and takes the editor as an argument, so the struct needs no instance and
// holds no state. Access works only because the editor names this exact type as its friend, so
// renaming the struct or moving it to another namespace cuts the tests off.
struct PluginEditorTestAccess
{
    using Editor = PluginEditor;
    using GraphTab = PluginEditor::GraphTab;
    using KnobControl = PluginEditor::KnobControl;

    // --- members
    static PluginProcessor& processor(Editor& e) { return e.processor; }
    // Tests compare each control's getLookAndFeel() with this address to show that the control
    // uses the editor's own look and feel.
    static PluginEditor::ReverbLookAndFeel& lookAndFeel(Editor& e) { return e.lookAndFeel; }
    // The array holds only the editor's main knobs. The IR gain knob is a separate member and is
    // reached through irGainKnob.
    static std::array<KnobControl, PluginEditor::kKnobCount>& knobs(Editor& e) { return e.knobs; }
    static juce::ToggleButton& bypassButton(Editor& e) { return e.bypassButton; }
    static std::array<juce::TextButton, 2>& graphTabButtons(Editor& e) { return e.graphTabButtons; }
    static juce::TextButton& drawerButton(Editor& e) { return e.drawerButton; }
    static std::array<juce::TextButton, 3>& qualityButtons(Editor& e) { return e.qualityButtons; }
    static juce::Label& seedLabel(Editor& e) { return e.seedLabel; }
    static juce::TextEditor& seedEditor(Editor& e) { return e.seedEditor; }
    static juce::TextButton& newRoomButton(Editor& e) { return e.newRoomButton; }
    static juce::TextButton& algorithmTab(Editor& e) { return e.algorithmTab; }
    static juce::TextButton& impulseTab(Editor& e) { return e.impulseTab; }
    static juce::TextButton& loadButton(Editor& e) { return e.loadButton; }
    static juce::TextButton& clearButton(Editor& e) { return e.clearButton; }
    static juce::TextButton& normaliseButton(Editor& e) { return e.normaliseButton; }
    static juce::TextButton& reverseButton(Editor& e) { return e.reverseButton; }
    static KnobControl& irGainKnob(Editor& e) { return e.irGainKnob; }
    // Returns the unique_ptr itself rather than the chooser, so a test can see whether a chooser
    // is pending and can also replace or reset it.
    static std::unique_ptr<juce::FileChooser>& chooser(Editor& e) { return e.chooser; }
    static juce::File& lastDirectory(Editor& e) { return e.lastDirectory; }
    static juce::String& pendingName(Editor& e) { return e.pendingName; }
    static ImpulseStatus& status(Editor& e) { return e.status; }
    // After construction this equals the processor loader's version. Because the reference is
    // writable, a test can change it before driving a sync.
    static std::int32_t& seenVersion(Editor& e) { return e.seenVersion; }
    static std::array<float, 4>& seenImpulseValues(Editor& e) { return e.seenImpulseValues; }
    static bool& drawerOpen(Editor& e) { return e.drawerOpen; }
    static bool& impulseMode(Editor& e) { return e.impulseMode; }
    static bool& dragHighlight(Editor& e) { return e.dragHighlight; }
    static GraphTab& graphTab(Editor& e) { return e.graphTab; }
    static std::int32_t& decayDrag(Editor& e) { return e.decayDrag; }
    static std::int32_t& trimDrag(Editor& e) { return e.trimDrag; }
    static juce::Image& logo(Editor& e) { return e.logo; }
    static juce::Image& waterStrip(Editor& e) { return e.waterStrip; }
    // These report the editor's timer state. The window test expects the timer to be running with
    // a 50 ms interval as soon as the editor is built.
    static bool isTimerRunning(Editor& e) { return e.isTimerRunning(); }
    static int timerInterval(Editor& e) { return e.getTimerInterval(); }

    // --- views, synchronisation and actions
    static void selectMode(Editor& e, int mode) { e.selectMode(mode); }
    // applyModeView and selectMode are both forwarded so a test can change the view directly or
    // through the same path a tab click takes.
    static void applyModeView(Editor& e, bool impulse) { e.applyModeView(impulse); }
    static void bindHero(Editor& e, bool impulse) { e.bindHero(impulse); }
    static void setGraphTab(Editor& e, GraphTab tab) { e.setGraphTab(tab); }
    static void updateImpulseControlsVisibility(Editor& e) { e.updateImpulseControlsVisibility(); }
    static void setDrawerOpen(Editor& e, bool open) { e.setDrawerOpen(open); }
    static void selectQuality(Editor& e, int quality) { e.selectQuality(quality); }
    static void syncQualityButtons(Editor& e) { e.syncQualityButtons(); }
    static void commitSeed(Editor& e) { e.commitSeed(); }
    static void randomiseSeed(Editor& e) { e.randomiseSeed(); }
    static void chooseImpulseFile(Editor& e) { e.chooseImpulseFile(); }
    static void loadImpulse(Editor& e, const juce::File& file) { e.loadImpulse(file); }
    static void syncWithProcessor(Editor& e) { e.syncWithProcessor(); }
    // Lets a test run one poll tick synchronously instead of waiting for the timer to fire.
    static void timerCallback(Editor& e) { e.timerCallback(); }
    static float rawParameter(const Editor& e, const char* id) { return e.rawParameter(id); }
    // Returns a pointer, not a reference, so the caller must handle whatever the editor returns
    // for an id it does not know.
    static juce::Slider* sliderFor(Editor& e, std::string_view id) { return e.sliderFor(id); }

    // --- graph card geometry and interaction
    static juce::Rectangle<float> graphPlotBounds(const Editor& e) { return e.graphPlotBounds(); }
    static juce::Rectangle<float> impulsePlotBounds(const Editor& e) { return e.impulsePlotBounds(); }
    static float plotXAt(const Editor& e, double seconds) { return e.plotXAt(seconds); }
    static double plotSecondsAt(const Editor& e, float x) { return e.plotSecondsAt(x); }
    static float trimMarkerX(const Editor& e, int marker) { return e.trimMarkerX(marker); }
    static void dragTrimMarker(Editor& e, int marker, float x) { e.dragTrimMarker(marker, x); }
    static dsp::DampingDesigner::BandDecay displayedBands(const Editor& e) { return e.displayedBands(); }
    // Takes the plot rectangle explicitly, so node positions can be checked against any plot size
    // without laying out the window.
    static std::array<juce::Point<float>, 3> decayNodePositions(const Editor& e, juce::Rectangle<float> plot)
    {
        return e.decayNodePositions(plot);
    }
    static int hitTestDecayNode(const Editor& e, juce::Point<float> p, juce::Rectangle<float> plot)
    {
        return e.hitTestDecayNode(p, plot);
    }
    // The same plot rectangle must be passed here as to hitTestDecayNode, so that the node index
    // and the point refer to one layout.
    static void updateParameterFromGraphDrag(Editor& e, int node, juce::Point<float> p, juce::Rectangle<float> plot)
    {
        e.updateParameterFromGraphDrag(node, p, plot);
    }
    static int hitTestTrimMarker(const Editor& e, juce::Point<float> p) { return e.hitTestTrimMarker(p); }
    static void resetToDefault(Editor& e, std::size_t knobIndex) { e.resetToDefault(knobIndex); }

    // --- painting
    static void paintImpulsePlot(const Editor& e, juce::Graphics& g, juce::Rectangle<float> r) { e.paintImpulsePlot(g, r); }
    static void paintDecaySculptorPlot(const Editor& e, juce::Graphics& g, juce::Rectangle<float> r)
    {
        e.paintDecaySculptorPlot(g, r);
    }
    static void paintHeader(const Editor& e, juce::Graphics& g, juce::Rectangle<float> r) { e.paintHeader(g, r); }
    static void paintWaterDeck(const Editor& e, juce::Graphics& g, juce::Rectangle<float> r) { e.paintWaterDeck(g, r); }
    static void paintGroupCard(const Editor& e, juce::Graphics& g, juce::Rectangle<float> r, const juce::String& title,
                               bool highlighted)
    {
        e.paintGroupCard(g, r, title, highlighted);
    }
    static void paintDrawerBar(const Editor& e, juce::Graphics& g, juce::Rectangle<float> r) { e.paintDrawerBar(g, r); }
    static void paintDrawerPanel(const Editor& e, juce::Graphics& g, juce::Rectangle<float> r) { e.paintDrawerPanel(g, r); }
    static void paintEngineeringGraph(const Editor& e, juce::Graphics& g, juce::Rectangle<float> r)
    {
        e.paintEngineeringGraph(g, r);
    }
    static void paintImpulseStatus(const Editor& e, juce::Graphics& g, juce::Rectangle<float> r)
    {
        e.paintImpulseStatus(g, r);
    }
    static void paintTimeEnvelopePlot(const Editor& e, juce::Graphics& g, juce::Rectangle<float> r)
    {
        e.paintTimeEnvelopePlot(g, r);
    }
};

} // namespace cvl::plugin
