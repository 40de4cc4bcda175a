#pragma once

#include "dsp/DampingDesigner.h"
#include "plugin/ImpulseLoader.h"
#include "plugin/PluginProcessor.h"
#include "plugin/editor/LookAndFeel.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>

namespace cvl::plugin
{

/** The plug-in's window: fourteen knobs, the engine view tabs, the bypass switch, the graph card
    with its tabs and impulse-response buttons, and the fine-tuning drawer with the quality
    buttons and the room seed.

    The window has fixed pixel geometry: 960 × 698 with the drawer closed, 960 × 928 with it
    open, never resizable. Every control sits at fixed bounds; `resized` ignores the size.

    Knobs, the bypass switch and the NORMALISE and REVERSE buttons are bound to their host
    parameters through the framework's attachments. Everything else the window shows (engine
    view, seed, quality, impulse status) follows the processor through a 20 Hz poll.

    Lifetime: the processor's `createEditor` makes it and the host's view deletes it; the
    processor outlives it. The destructor drops the look and feel before any member goes, and
    every attachment is declared after the control it binds, so it is destroyed first.

    Threading: message thread only, like every component. What it reads from the processor
    without a lock is atomic (the seed, the loader's version, raw parameter values). */
class PluginEditor : public juce::AudioProcessorEditor, public juce::FileDragAndDropTarget, private juce::Timer
{
public:
    using ReverbLookAndFeel = cvl::plugin::ReverbLookAndFeel;

    /** The graph card's tabs; the value is the index into `graphTabButtons`. */
    enum class GraphTab : int
    {
        primary = 0,  ///< the decay sculptor, or the impulse-response plot in the impulse view
        envelope = 1, ///< the reflection and bloom envelope
    };

    /** One knob: slider, caption and its binding. The binding is declared last, so it is
        destroyed before the slider it binds. */
    struct KnobControl
    {
        const char* parameterId = nullptr; ///< bound parameter; knob 0 changes it with the view
        juce::Slider slider;
        juce::Label label;
        std::unique_ptr<juce::AudioProcessorValueTreeState::SliderAttachment> attachment;
    };

    /** One vertical line of the decay sculptor's frequency grid. */
    struct FrequencyGridLine
    {
        float hz;
        const char* label;
        bool major; ///< a node frequency, drawn brighter
    };

    static constexpr int kWidth = 960;
    static constexpr int kClosedHeight = 698;
    static constexpr int kOpenHeight = 928;
    static constexpr std::size_t kKnobCount = 13;

    static constexpr std::array<FrequencyGridLine, 10> kFrequencyGrid { {
        { 20.0f, "20", false },
        { 50.0f, "50", false },
        { 125.0f, "125 Hz", true },
        { 250.0f, "250", false },
        { 500.0f, "500", false },
        { 1000.0f, "1 kHz", true },
        { 2000.0f, "2k", false },
        { 4000.0f, "4k", false },
        { 8000.0f, "8 kHz", true },
        { 16000.0f, "16k", false },
    } };
    static constexpr std::array<float, 5> kDecayGridSeconds { 0.2f, 0.5f, 1.5f, 5.0f, 15.0f };

    explicit PluginEditor(PluginProcessor& processor);
    ~PluginEditor() override;

    PluginEditor(const PluginEditor&) = delete;
    PluginEditor& operator=(const PluginEditor&) = delete;

    // --- juce::Component
    void mouseDown(const juce::MouseEvent& event) override;
    void mouseDrag(const juce::MouseEvent& event) override;
    void mouseUp(const juce::MouseEvent& event) override;
    void mouseDoubleClick(const juce::MouseEvent& event) override;
    void paint(juce::Graphics& g) override;
    void paintOverChildren(juce::Graphics& g) override;
    /** Gives every control its fixed bounds; the drawer's controls only while it is open. */
    void resized() override;

    // --- juce::FileDragAndDropTarget
    bool isInterestedInFileDrag(const juce::StringArray& files) override;
    void fileDragEnter(const juce::StringArray& files, int x, int y) override;
    void fileDragExit(const juce::StringArray& files) override;
    void filesDropped(const juce::StringArray& files, int x, int y) override;

    /** The graph card (18, 426, 924, 218), the area repainted after a change that concerns it. */
    juce::Rectangle<float> graphCardBounds() const;

private:
    // --- juce::Timer
    void timerCallback() override;

    // --- construction and layout
    /** Sets up one knob: style, flags, caption, binding to `id` and its value texts. */
    void configureKnob(KnobControl& knob, const char* id, const char* caption, bool hero, bool bipolar,
                       bool inert);

    // --- views, synchronisation and actions
    void selectMode(int mode);
    void applyModeView(bool impulse);
    void bindHero(bool impulse);
    void setGraphTab(GraphTab tab);
    void updateImpulseControlsVisibility();
    void setDrawerOpen(bool open);
    void selectQuality(int quality);
    void syncQualityButtons();
    void commitSeed();
    /** Leaving the seed field: commits what the user typed there, and nothing when they typed
        nothing since the editor last showed or committed its text. */
    void commitSeedEdit();
    void randomiseSeed();
    void chooseImpulseFile();
    void loadImpulse(const juce::File& file);
    void syncWithProcessor();
    /** The store's raw value for `id`, 0 when there is no such parameter. */
    float rawParameter(const char* id) const;
    /** The slider bound to `id`: a knob's, else IR GAIN's for "ir.gainDb", else null. */
    juce::Slider* sliderFor(std::string_view id);

    // --- graph card geometry and interaction
    juce::Rectangle<float> graphPlotBounds() const;
    juce::Rectangle<float> impulsePlotBounds() const;
    float plotXAt(double seconds) const;
    double plotSecondsAt(float x) const;
    float trimMarkerX(int marker) const;
    void dragTrimMarker(int marker, float x);
    dsp::DampingDesigner::BandDecay displayedBands() const;
    std::array<juce::Point<float>, 3> decayNodePositions(juce::Rectangle<float> plot) const;
    int hitTestDecayNode(juce::Point<float> p, juce::Rectangle<float> plot) const;
    void updateParameterFromGraphDrag(int node, juce::Point<float> p, juce::Rectangle<float> plot);
    int hitTestTrimMarker(juce::Point<float> p) const;
    void resetToDefault(std::size_t knobIndex);

    // --- plots
    void paintImpulsePlot(juce::Graphics& g, juce::Rectangle<float> plot) const;
    void paintDecaySculptorPlot(juce::Graphics& g, juce::Rectangle<float> plot) const;

    // --- window chrome
    void paintHeader(juce::Graphics& g, juce::Rectangle<float> area) const;
    void paintWaterDeck(juce::Graphics& g, juce::Rectangle<float> area) const;
    void paintGroupCard(juce::Graphics& g, juce::Rectangle<float> area, juce::String const& title,
                        bool highlighted) const;
    void paintDrawerBar(juce::Graphics& g, juce::Rectangle<float> area) const;
    void paintDrawerPanel(juce::Graphics& g, juce::Rectangle<float> area) const;

    // --- graph card frame, status line and envelope plot
    void paintEngineeringGraph(juce::Graphics& g, juce::Rectangle<float> area) const;
    void paintImpulseStatus(juce::Graphics& g, juce::Rectangle<float> area) const;
    void paintTimeEnvelopePlot(juce::Graphics& g, juce::Rectangle<float> plot) const;

    // --- members, in construction order (destruction runs backwards)
    PluginProcessor& processor;
    ReverbLookAndFeel lookAndFeel;
    std::array<KnobControl, kKnobCount> knobs;
    juce::ToggleButton bypassButton;
    std::unique_ptr<juce::AudioProcessorValueTreeState::ButtonAttachment> bypassAttachment;
    std::array<juce::TextButton, 2> graphTabButtons;
    juce::TextButton drawerButton;
    std::array<juce::TextButton, 3> qualityButtons;
    juce::Label seedLabel;
    juce::TextEditor seedEditor { juce::String(), 0 };
    juce::TextButton newRoomButton;
    juce::TextButton algorithmTab, impulseTab;
    juce::TextButton loadButton, clearButton;
    juce::TextButton normaliseButton, reverseButton;
    std::unique_ptr<juce::AudioProcessorValueTreeState::ButtonAttachment> normaliseAttachment, reverseAttachment;
    KnobControl irGainKnob;
    std::unique_ptr<juce::FileChooser> chooser;
    juce::File lastDirectory;
    juce::String pendingName;
    ImpulseStatus status;
    std::int32_t seenVersion = 0;
    std::array<float, 4> seenImpulseValues { 0.0f, 0.0f, 0.0f, 0.0f };
    bool drawerOpen = false;
    bool impulseMode = false;
    bool dragHighlight = false;
    GraphTab graphTab = GraphTab::primary;
    std::int32_t decayDrag = -1;
    std::int32_t trimDrag = -1;
    juce::Image logo;
    juce::Image waterStrip;

    // Tests inspect the controls and drive the views through this.
    friend struct PluginEditorTestAccess;

    // --- graph card helpers (editor-graphs)
    /** Trim start and end on the impulse plot's time axis, in seconds. */
    struct TrimSpan
    {
        double start = 0.0; ///< min(decoded length, trim start)
        double end = 0.0;   ///< the kept percentage of what the start trim leaves
    };
    /** The loop filter the decay sculptor evaluates: one 40 ms line at the host's rate. */
    struct SculptorFilter
    {
        dsp::DampingDesigner::LineFilter filter;
        double lineSamples = 1920.0; ///< line length in samples
        double sampleRate = 48000.0; ///< Hz
    };
    /** The status line's two parts and their colours. */
    struct StatusLine
    {
        juce::String head;
        juce::Colour headColour;
        juce::String detail;
        juce::Colour detailColour;
    };
    /** The envelope plot's shape for the current knob values, in plot pixels. */
    struct EnvelopeShape
    {
        float earlyHeight = 0.0f;   ///< 0.05 .. 1 of the full tick height
        float lateHeight = 0.0f;    ///< 0.05 .. 1 of the full envelope height
        float bloomExponent = 1.0f; ///< contour of the rise
        float decayRate = 1.0f;     ///< exponential rate over the rest of the plot
        float onsetX = 0.0f;        ///< where the bloom starts
        float bloomEndX = 0.0f;     ///< where the bloom peaks
    };

    /** The store's raw value for `id`, 0 when there is no such parameter. */
    float graphRawValue(const char* id) const;
    TrimSpan trimSpan() const;
    /** Peak bins [first, end) that waveform column `column` of `columns` shows: at least one
        bin per column (bins repeat when there are fewer peaks than columns), never past
        `peakCount`; (0, 0) when there are no peaks. */
    static std::pair<std::size_t, std::size_t> peakBins(std::size_t peakCount, std::size_t column,
                                                        std::size_t columns) noexcept;
    /** The decay fade's dashed line: 0 dB at the trim start to its level at the fade's end. */
    juce::Line<float> fadeLine(juce::Rectangle<float> plot) const;
    juce::RangedAudioParameter* trimParameter(int marker) const;
    /** The parameter of the knob a decay node (0 low, 1 mid, 2 high) sets, or null. */
    juce::RangedAudioParameter* decayNodeParameter(int node) const;
    /** Ends the change gestures a node or marker drag holds open and forgets both drags. */
    void endGraphGestures();
    /** Position of a decay time on the sculptor's axis: 0 at 0.08 s and below, 1 at 25 s and above. */
    static float decayAxisFraction(float seconds) noexcept;
    /** Decay time at pointer height `y` in `plot`: 25 s above the plot, 0.08 s below it. */
    static float decaySecondsAtY(float y, juce::Rectangle<float> plot) noexcept;
    /** Position of a frequency on the sculptor's axis: 0 at 20 Hz and below, 1 at 20 kHz and above. */
    static float frequencyAxisFraction(float hz) noexcept;
    /** Frequency at a fraction of the sculptor's width: 20 Hz left of it, 20 kHz right of it. */
    static float frequencyAtFraction(float fraction) noexcept;
    SculptorFilter sculptorFilter() const;
    /** The decay time the sculptor plots at `hz`: the filter's loss per pass turned into the time
        to fall by 60 dB; 25 s (the top of the axis) where the filter loses nothing. */
    static float sculptorDecaySeconds(const SculptorFilter& curve, float hz) noexcept;
    StatusLine statusLine() const;
    EnvelopeShape envelopeShape(juce::Rectangle<float> plot) const;
    /** The late envelope at `px`, 0 .. 1: the bloom's rise up to its end, then the decay. */
    static float envelopeLevel(const EnvelopeShape& shape, float px, float right) noexcept;

    /** The parameter whose change gesture a node drag holds open from press to release, or null. */
    juce::RangedAudioParameter* decayGesture = nullptr;

    /** Ends a mouse drag in progress on `slider` as its release would: its binding closes the
        change gesture it opened, and the slider ignores the rest of that press, so the release
        that follows ends nothing. The framework's binding does not end a gesture when it is
        destroyed, so this runs before a knob's binding goes in the middle of a drag. */
    static void endSliderDrag(juce::Slider& slider);

    friend struct GraphCardTestAccess;

    // --- chrome and behaviour helpers (editor-chrome)
public:
    /** What the open-file dialog is asked for. */
    struct FileDialogSettings
    {
        juce::String title;
        juce::File startLocation;
        juce::String patterns;
        bool useNativeDialog = true;
        bool treatFilePackagesAsDirectories = false;
        int flags = 0; ///< `juce::FileBrowserComponent` mode flags
    };

    /** Shows the dialog `chooseImpulseFile` made, with its settings, and later calls `onResult`
        on the message thread with the chosen file, or the empty file when cancelled. Empty (the
        default): the dialog's own asynchronous launch. Tests put a stand-in here to see the
        settings and pick the file. */
    std::function<void(juce::FileChooser& dialog, const FileDialogSettings& settings,
                       std::function<void(const juce::File&)> onResult)>
        fileDialogLauncher;

private:
    /** Repaints the drawer bar (0, 654, width, 44), which shows the quality and the seed. */
    void repaintDrawerBar();
    /** Shows `text` in the seed field without notification and counts it as committed. */
    void showSeedText(const juce::String& text);

    /** The seed field's text as the editor last showed or committed it; any other text in the
        field is an edit the user has not committed yet. */
    juce::String committedSeedText;
};

} // namespace cvl::plugin
