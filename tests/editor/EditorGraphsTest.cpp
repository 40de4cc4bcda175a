// The graph card: its axes and hit tests, the drags and double clicks on the decay nodes and
// trim markers (observed as the host sees them), the decay sculptor against the engine, the
// impulse plot against the loader and the impulse preparation, the status line, painting with
// odd statuses, and rendered pictures of every plot under build/editor-graphs/ for people to
// look at.

#include "EditorTestAccess.h"
#include "HostLog.h"

#include "dsp/AudioEngine.h"
#include "dsp/Room.h"
#include "dsp/DampingDesigner.h"
#include "dsp/ImpulsePreparation.h"
#include "plugin/Parameters.h"
#include "plugin/PluginProcessor.h"
#include "plugin/editor/PluginEditor.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace cvl::plugin
{

/** The graph card's own helpers, for these tests only. */
struct GraphCardTestAccess
{
    using Editor = PluginEditor;

    // Forwards to the editor's decay axis. The rows below fit a log scale with 0.08 s at 0 and 25
    // s at 1, so the fraction is log(s / 0.08) / log(312.5), clamped at both ends.
    static float decayAxisFraction(float seconds) { return Editor::decayAxisFraction(seconds); }
    // Inverse of that fraction for a height within `plot`. Heights above the plot's top give 25 s
    // and heights below its bottom give 0.08 s.
    static float decaySecondsAtY(float y, juce::Rectangle<float> plot) { return Editor::decaySecondsAtY(y, plot); }
    // Log frequency fraction from 20 Hz at 0 to 20 kHz at 1, log10(hz / 20) / 3. For example 1 kHz
    // gives log10(50) / 3 ≈ 0.5663.
    static float frequencyAxisFraction(float hz) { return Editor::frequencyAxisFraction(hz); }
    static float frequencyAtFraction(float fraction) { return Editor::frequencyAtFraction(fraction); }
    // The value the sculptor's curve shows at `hz`: the decay time of the filter the editor builds
    // from the current parameters and the processor's rate.
    static float sculptorDecaySeconds(const Editor& e, float hz)
    {
        return Editor::sculptorDecaySeconds(e.sculptorFilter(), hz);
    }
    // Length in samples of the delay line the sculptor's filter is computed for. The checks below
    // expect 0.04 s of it: 1920 at 48 kHz and 1764 at 44.1 kHz.
    static double sculptorLineSamples(const Editor& e) { return e.sculptorFilter().lineSamples; }
    // The fade line over the impulse plot. It starts at the start marker on the 0 dB row and runs
    // down toward the -60 dB row.
    static juce::Line<float> fadeLine(const Editor& e, juce::Rectangle<float> plot) { return e.fadeLine(plot); }
    // The half-open range [first, end) of the `n` peaks that column `column` of `columns` reads.
    // It is empty when `n` is 0.
    static std::pair<std::size_t, std::size_t> peakBins(std::size_t n, std::size_t column, std::size_t columns)
    {
        return Editor::peakBins(n, column, columns);
    }
    // Head and detail texts with their colours, as the status line above the card shows them for
    // the editor's current status.
    static Editor::StatusLine statusLine(const Editor& e) { return e.statusLine(); }
    // The envelope picture's positions, exponents and rates for `plot`, derived from the room
    // parameters.
    static Editor::EnvelopeShape envelopeShape(const Editor& e, juce::Rectangle<float> plot)
    {
        return e.envelopeShape(plot);
    }
    // Height, as a fraction, of the late tail at x `px` in a plot whose right edge is `right`.
    static float envelopeLevel(const Editor::EnvelopeShape& s, float px, float right)
    {
        return Editor::envelopeLevel(s, px, right);
    }
};

} // namespace cvl::plugin

namespace
{

using cvl::plugin::GraphCardTestAccess;
using cvl::plugin::ImpulseStatus;
using cvl::plugin::PluginEditor;
using cvl::plugin::PluginProcessor;
using Access = cvl::plugin::PluginEditorTestAccess;
using Kind = ImpulseStatus::Kind;
using cvl::test::HostLog;

// The sculptor and envelope plot in window coordinates. Its bottom is 476 + 154 = 630 and its
// right edge is 894; the expected heights below are written as 630 - 154 · fraction.
const juce::Rectangle<float> kGraphPlot { 66.0f, 476.0f, 828.0f, 154.0f };
// The impulse plot. Time runs from x 66 to x 696 (66 + 630), and level runs from 0 dB at y 478
// down to -60 dB at y 626.
const juce::Rectangle<float> kImpulsePlot { 66.0f, 478.0f, 630.0f, 148.0f };
// The whole graph card, the area renderCard paints into.
const juce::Rectangle<float> kCard { 18.0f, 426.0f, 924.0f, 218.0f };

// Owns a processor that is never prepared, so parameters start at their defaults, and an editor
// built on it. No window is shown; mouse events reach the editor by calling its handlers directly.
struct GraphFixture : ::testing::Test
{
    GraphFixture()
    {
        processor = std::make_unique<PluginProcessor>();
        editor = std::make_unique<PluginEditor>(*processor);
    }

    // The editor is destroyed before the processor it was built from.
    ~GraphFixture() override
    {
        editor.reset();
        processor.reset();
    }

    PluginEditor& e() { return *editor; }

    // Looks a parameter up by id. An unknown id fails the current test through the expectation.
    juce::RangedAudioParameter& parameter(const char* id)
    {
        auto* p = processor->getParameters().getParameter(id);
        EXPECT_NE(p, nullptr) << id;
        return *p;
    }

    // The plain value the processor holds now, read without going through the editor.
    float raw(const char* id) { return processor->getParameters().getRawParameterValue(id)->load(); }

    // Writes a plain value through the parameter's normalised range and notifies the host, as
    // automation would. Tests call it before creating a HostLog, so the log records only what the
    // editor writes.
    void set(const char* id, float value)
    {
        auto& p = parameter(id);
        p.setValueNotifyingHost(p.convertTo0to1(value));
    }

    // The slider of knob `index`. The tests bind index 0 to room.rt60 in the algorithm view, 6 to
    // brightness, 8 to the low ratio and 9 to the high ratio.
    juce::Slider& knob(std::size_t index) { return Access::knobs(e())[index].slider; }

    // Sets up a loaded response in the impulse view without the loader. File length and playing
    // length are both `seconds`, and the flat peaks count as audio, which the trim markers need
    // before they appear or react.
    void showImpulseView(double seconds, std::size_t peakCount = 512)
    {
        Access::impulseMode(e()) = true;
        auto& s = Access::status(e());
        s.kind = Kind::loaded;
        s.name = "Hall";
        s.fileSeconds = seconds;
        s.seconds = seconds;
        s.peaks.assign(peakCount, 0.5f);
    }

    // Builds a left-button event at `position` in editor coordinates. The editor is both the
    // event's component and its originator, the time is now, and `clicks` is the count the
    // handlers read.
    juce::MouseEvent event(juce::Point<float> position, int clicks = 1)
    {
        const auto now = juce::Time::getCurrentTime();
        return juce::MouseEvent(juce::Desktop::getInstance().getMainMouseSource(), position,
                                juce::ModifierKeys(juce::ModifierKeys::leftButtonModifier), 1.0f, 0.0f, 0.0f, 0.0f,
                                0.0f, editor.get(), editor.get(), now, position, now, clicks, false);
    }

    // These three call the editor's own handlers, so no child component is hit-tested on the way.
    void press(juce::Point<float> p) { e().mouseDown(event(p)); }
    void drag(juce::Point<float> p) { e().mouseDrag(event(p)); }
    void release(juce::Point<float> p) { e().mouseUp(event(p)); }
    /** The framework's order for a double click: press, release, press, double click, release. */
    void doubleClick(juce::Point<float> p)
    {
        // Only the second press carries a click count of 2. The double-click tests check that this
        // whole sequence writes the value only once.
        e().mouseDown(event(p));
        e().mouseUp(event(p));
        e().mouseDown(event(p, 2));
        e().mouseDoubleClick(event(p, 2));
        e().mouseUp(event(p, 2));
    }

    // Held by unique_ptr so a test can destroy the editor mid-drag and then build a new one on the
    // same processor.
    std::unique_ptr<PluginProcessor> processor;
    std::unique_ptr<PluginEditor> editor;
};

// Paints only the graph card, on the window's dark ground, into a full-window image of 960 × 698.
// Pixel reads can then use window coordinates directly.
juce::Image renderCard(PluginEditor& editor)
{
    juce::Image image(juce::Image::ARGB, 960, 698, true);
    juce::Graphics g(image);
    g.fillAll(juce::Colour(0xff06151c));
    Access::paintEngineeringGraph(editor, g, kCard);
    return image;
}

// Pictures go to editor-graphs under the build directory. Creating a folder that already exists
// changes nothing.
juce::File pictureFile(const juce::String& name)
{
    const auto dir = juce::File(CVL_BUILD_DIR).getChildFile("editor-graphs");
    dir.createDirectory();
    return dir.getChildFile(name + ".png");
}

void savePicture(const juce::Image& image, const juce::String& name)
{
    const auto file = pictureFile(name);
    // juce::FileOutputStream appends to an existing file. The old picture is deleted first so each
    // run writes a single fresh PNG.
    file.deleteFile();
    juce::FileOutputStream out(file);
    ASSERT_TRUE(out.openedOk());
    ASSERT_TRUE(juce::PNGImageFormat().writeImageToStream(image, out));
}

/** Pixels in `area` whose red channel exceeds `threshold`: text and orange marks, not the
    teal curves or the dark grid. */
int brightPixels(const juce::Image& image, juce::Rectangle<int> area, int threshold)
{
    // Counts every pixel of `area`, row by row. The status and latency checks use a threshold of
    // 0x50.
    int count = 0;
    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x)
            if (image.getPixelAt(x, y).getRed() > threshold)
                ++count;
    return count;
}

// --- geometry -------------------------------------------------------------------------------

TEST_F(GraphFixture, plotRectanglesAreFixedWindowCoordinates)
{
    // Both plot rectangles equal the constants above. The rest of the file builds its pointer and
    // pixel coordinates from those constants.
    EXPECT_EQ(Access::graphPlotBounds(e()), kGraphPlot);
    EXPECT_EQ(Access::impulsePlotBounds(e()), kImpulsePlot);
}

TEST_F(GraphFixture, impulseTimeAxisMapsTimesToXAndBackAndClampsAtItsEnds)
{
    // With a 2 s file the axis maps t to 66 + 630 · t / 2, so 0.5 s lands at 223.5 and 1 s at 381.
    // Times below 0 or past 2 s clamp to the plot's edges.
    Access::status(e()).fileSeconds = 2.0;
    struct Row
    {
        double seconds;
        float x;
    };
    const Row rows[] = {
        { -1.0, 66.0f }, { 0.0, 66.0f }, { 0.5, 223.5f }, { 1.0, 381.0f }, { 2.0, 696.0f }, { 3.0, 696.0f },
    };
    for (const auto& row : rows)
        EXPECT_FLOAT_EQ(Access::plotXAt(e(), row.seconds), row.x) << row.seconds;

    // Inverse inside the axis.
    for (double t = 0.0; t <= 2.0; t += 0.125)
        EXPECT_NEAR(Access::plotSecondsAt(e(), Access::plotXAt(e(), t)), t, 1e-6) << t;
    // Outside it, the ends.
    EXPECT_DOUBLE_EQ(Access::plotSecondsAt(e(), 10.0f), 0.0);
    // The plot's own edges, 66 and 696, map back to 0 s and 2 s. Points outside them, such as 10
    // and 900, clamp to the same ends.
    EXPECT_DOUBLE_EQ(Access::plotSecondsAt(e(), 66.0f), 0.0);
    EXPECT_DOUBLE_EQ(Access::plotSecondsAt(e(), 696.0f), 2.0);
    EXPECT_DOUBLE_EQ(Access::plotSecondsAt(e(), 900.0f), 2.0);
}

TEST_F(GraphFixture, withoutALengthEveryTimeAndBothMarkersSitOnTheLeftEdge)
{
    // A zero, negative or NaN length gives no span to divide by, so every time lands on the left
    // edge.
    for (const double d : { 0.0, -1.0, std::numeric_limits<double>::quiet_NaN() })
    {
        Access::status(e()).fileSeconds = d;
        for (const double t : { 0.0, 0.3, 5.0 })
            EXPECT_EQ(Access::plotXAt(e(), t), 66.0f);
    }
    // Even with a 200 ms start and a 40 % kept share, both markers stay at x 66 while the length
    // is 0.
    Access::status(e()).fileSeconds = 0.0;
    set("ir.trimStartMs", 200.0f);
    set("ir.trimEndPct", 40.0f);
    EXPECT_EQ(Access::trimMarkerX(e(), 0), 66.0f);
    EXPECT_EQ(Access::trimMarkerX(e(), 1), 66.0f);
}

TEST(GraphAxes, decayAxisIsLogarithmicFromEightyMillisecondsToTwentyFiveSecondsAndClamps)
{
    struct Row
    {
        float seconds;
        float y; // in the sculptor's plot (66, 476, 828, 154)
    };
    // For example 0.2 s: log(2.5) / log(312.5) = 0.9163 / 5.7446 ≈ 0.1595, and 154 · 0.1595 ≈
    // 24.56, so y = 630 - 24.56 = 605.44. 0.05 s is under the 0.08 s floor and sits on the bottom;
    // 90 s sits on the top.
    const Row rows[] = {
        { 0.0f, 630.0f }, { 0.05f, 630.0f }, { 0.08f, 630.0f },  { 0.2f, 605.44f },  { 0.5f, 580.87f },
        { 1.5f, 551.42f }, { 5.0f, 519.15f }, { 15.0f, 489.69f }, { 25.0f, 476.0f }, { 90.0f, 476.0f },
    };
    for (const auto& row : rows)
        EXPECT_NEAR(630.0f - 154.0f * GraphCardTestAccess::decayAxisFraction(row.seconds), row.y, 0.01f) << row.seconds;

    // Back from height to time: the inverse inside the plot, the ends beyond it.
    for (const float v : { 0.08f, 0.15f, 1.2f, 7.0f, 20.0f, 25.0f })
        EXPECT_NEAR(GraphCardTestAccess::decaySecondsAtY(630.0f - 154.0f * GraphCardTestAccess::decayAxisFraction(v),
                                                         kGraphPlot),
                    v, v * 1e-5f)
            << v;
    // y 400 is above the plot's top at 476, so it reads as the 25 s maximum. y 700 is below its
    // bottom at 630 and reads as 0.08 s.
    EXPECT_FLOAT_EQ(GraphCardTestAccess::decaySecondsAtY(400.0f, kGraphPlot), 25.0f);
    EXPECT_FLOAT_EQ(GraphCardTestAccess::decaySecondsAtY(476.0f, kGraphPlot), 25.0f);
    EXPECT_FLOAT_EQ(GraphCardTestAccess::decaySecondsAtY(630.0f, kGraphPlot), 0.08f);
    EXPECT_FLOAT_EQ(GraphCardTestAccess::decaySecondsAtY(700.0f, kGraphPlot), 0.08f);
    // A plot of no height still gives a time.
    EXPECT_TRUE(std::isfinite(GraphCardTestAccess::decaySecondsAtY(10.0f, { 0.0f, 0.0f, 100.0f, 0.0f })));
}

TEST(GraphAxes, frequencyAxisRunsFromTwentyHertzToTwentyKilohertzAndClamps)
{
    struct Row
    {
        float hz;
        float fraction;
    };
    // For 125 Hz, log10(6.25) / 3 = 0.79588 / 3 ≈ 0.26529; for 8 kHz, log10(400) / 3 ≈ 0.86735. 5
    // Hz and 40 kHz clamp to 0 and 1.
    const Row rows[] = {
        { 5.0f, 0.0f },         { 20.0f, 0.0f },        { 125.0f, 0.26529333f },  { 1000.0f, 0.56632334f },
        { 8000.0f, 0.86735332f }, { 20000.0f, 1.0f },   { 40000.0f, 1.0f },
    };
    for (const auto& row : rows)
        EXPECT_NEAR(GraphCardTestAccess::frequencyAxisFraction(row.hz), row.fraction, 1e-6f) << row.hz;

    for (const float hz : { 20.0f, 125.0f, 1000.0f, 8000.0f, 20000.0f })
        EXPECT_NEAR(GraphCardTestAccess::frequencyAtFraction(GraphCardTestAccess::frequencyAxisFraction(hz)), hz,
                    hz * 1e-5f);
    // The inverse clamps as well. Fractions below 0 give 20 Hz and fractions above 1 give 20 kHz.
    EXPECT_FLOAT_EQ(GraphCardTestAccess::frequencyAtFraction(-0.5f), 20.0f);
    EXPECT_FLOAT_EQ(GraphCardTestAccess::frequencyAtFraction(1.5f), 20000.0f);
}

TEST_F(GraphFixture, defaultBandsAndNodesSitWhereTheDefaultsPutThem)
{
    // With the defaults the mid band is room.rt60's 1.2 s, low is 1.2 · 1.1 = 1.32 s and high is
    // 1.2 · 0.65 = 0.78 s. 1.1 and 0.65 are the values the double clicks below reset the ratios
    // to.
    const auto bands = Access::displayedBands(e());
    EXPECT_NEAR(bands.low, 1.32, 1e-6);
    EXPECT_NEAR(bands.mid, 1.2, 1e-6);
    EXPECT_NEAR(bands.high, 0.78, 1e-6);

    const auto nodes = Access::decayNodePositions(e(), kGraphPlot);
    // Each node sits at its band's frequency and decay. Low: x = 66 + 828 · 0.26529 ≈ 285.66, and
    // y = 630 - 154 · log(1.32 / 0.08) / log(312.5) ≈ 554.85.
    const juce::Point<float> expected[] = { { 285.66f, 554.85f }, { 534.92f, 557.40f }, { 784.17f, 568.95f } };
    for (std::size_t i = 0; i < 3; ++i)
    {
        EXPECT_NEAR(nodes[i].x, expected[i].x, 0.01f) << i;
        EXPECT_NEAR(nodes[i].y, expected[i].y, 0.01f) << i;
    }
}

TEST_F(GraphFixture, trimMarkersSitAtTheTrimStartAndTheKeptShareOfTheRest)
{
    // With a 2 s file, a 0.5 s start is 0.25 of the axis. The end keeps 50 % of the 1.5 s after
    // the start, so it sits at 1.25 s, 0.625 of the axis.
    Access::status(e()).fileSeconds = 2.0;
    set("ir.trimStartMs", 500.0f);
    set("ir.trimEndPct", 50.0f);
    // s = 0.5 s, e = 0.5 + 1.5 * 0.5 = 1.25 s
    EXPECT_NEAR(Access::trimMarkerX(e(), 0), 66.0f + 630.0f * 0.25f, 1e-3f);
    EXPECT_NEAR(Access::trimMarkerX(e(), 1), 66.0f + 630.0f * 0.625f, 1e-3f);

    // A start trim longer than the response puts both markers at its end.
    Access::status(e()).fileSeconds = 0.2;
    EXPECT_NEAR(Access::trimMarkerX(e(), 0), 696.0f, 1e-3f);
    EXPECT_NEAR(Access::trimMarkerX(e(), 1), 696.0f, 1e-3f);
}

// --- hit tests ------------------------------------------------------------------------------

TEST_F(GraphFixture, trimMarkerHitTestsFollowReachBoundsAndTies)
{
    // A 1 s response with the default trims puts the start marker at 66 and the end marker at 696.
    showImpulseView(1.0);
    // Start at 66, end at 696.
    struct Row
    {
        juce::Point<float> p;
        int marker;
    };
    // The rows trace the reach. The start marker answers from 58 to 74 inclusive. The end marker
    // answers from 688 up to, but not including, 704. Heights count only from 478 up to, but not
    // including, 626. x 380 lies between the two reaches.
    const Row rows[] = {
        { { 66.0f, 500.0f }, 0 },   { { 74.0f, 500.0f }, 0 },  { { 74.01f, 500.0f }, -1 }, { { 58.0f, 500.0f }, 0 },
        { { 57.99f, 500.0f }, -1 }, { { 696.0f, 500.0f }, 1 }, { { 688.0f, 500.0f }, 1 },  { { 687.99f, 500.0f }, -1 },
        { { 703.9f, 500.0f }, 1 },  { { 704.0f, 500.0f }, -1 }, { { 696.0f, 478.0f }, 1 }, { { 696.0f, 477.9f }, -1 },
        { { 696.0f, 625.9f }, 1 },  { { 696.0f, 626.0f }, -1 }, { { 380.0f, 500.0f }, -1 },
    };
    for (const auto& row : rows)
        EXPECT_EQ(Access::hitTestTrimMarker(e(), row.p), row.marker) << row.p.toString();

    // Markers on top of each other (start trim to the very end): at or right of them the end
    // marker, left of them the start marker.
    Access::status(e()).fileSeconds = 0.4;
    set("ir.trimStartMs", 450.0f);
    ASSERT_FLOAT_EQ(Access::trimMarkerX(e(), 0), Access::trimMarkerX(e(), 1));
    // At or right of the shared x the end marker wins; 1 px to the left picks the start marker.
    EXPECT_EQ(Access::hitTestTrimMarker(e(), { 696.0f, 500.0f }), 1);
    EXPECT_EQ(Access::hitTestTrimMarker(e(), { 700.0f, 500.0f }), 1);
    EXPECT_EQ(Access::hitTestTrimMarker(e(), { 695.0f, 500.0f }), 0);

    // Both within reach but apart: the nearer wins.
    Access::status(e()).fileSeconds = 1.0;
    set("ir.trimStartMs", 0.0f);
    set("ir.trimEndPct", 1.0f); // end at 66 + 6.3
    EXPECT_EQ(Access::hitTestTrimMarker(e(), { 67.0f, 500.0f }), 0);
    EXPECT_EQ(Access::hitTestTrimMarker(e(), { 71.0f, 500.0f }), 1);

    // No audio, no markers.
    Access::status(e()).peaks.clear();
    // Without peaks the hit test answers -1, even exactly on the start marker's x.
    EXPECT_EQ(Access::hitTestTrimMarker(e(), { 66.0f, 500.0f }), -1);
}

TEST_F(GraphFixture, decayNodeHitTestReachesFourteenPixelsAndPrefersTheEarlierNode)
{
    const auto nodes = Access::decayNodePositions(e(), kGraphPlot);
    for (int i = 0; i < 3; ++i)
    {
        const auto n = nodes[static_cast<std::size_t>(i)];
        // The reach is a distance of up to 14 px: points exactly 14 px below or to the right still
        // hit, and 14.05 px misses.
        EXPECT_EQ(Access::hitTestDecayNode(e(), n, kGraphPlot), i);
        EXPECT_EQ(Access::hitTestDecayNode(e(), n + juce::Point<float>(0.0f, 14.0f), kGraphPlot), i);
        EXPECT_EQ(Access::hitTestDecayNode(e(), n + juce::Point<float>(14.0f, 0.0f), kGraphPlot), i);
        EXPECT_EQ(Access::hitTestDecayNode(e(), n + juce::Point<float>(0.0f, 14.05f), kGraphPlot), -1);
    }
    EXPECT_EQ(Access::hitTestDecayNode(e(), { 400.0f, 500.0f }, kGraphPlot), -1);

    // In a narrow plot the low and mid nodes are 12.5 px apart: a point near both, nearer to
    // the mid node, still takes the low node.
    const juce::Rectangle<float> narrow { 0.0f, 476.0f, 41.5f, 154.0f };
    const auto close = Access::decayNodePositions(e(), narrow);
    ASSERT_LT(close[0].getDistanceFrom(close[1]), 14.0f);
    const auto nearMid = close[1] + juce::Point<float>(-1.0f, 0.0f);
    EXPECT_LT(nearMid.getDistanceFrom(close[1]), nearMid.getDistanceFrom(close[0]));
    // The first node within reach wins, not the nearest one.
    EXPECT_EQ(Access::hitTestDecayNode(e(), nearMid, narrow), 0);
}

// --- interaction ----------------------------------------------------------------------------

TEST_F(GraphFixture, draggingTheMidNodeSetsDecayByHeightAsOneGesture)
{
    // The log exists before the press, so it records the gesture from its begin to its end.
    HostLog log(*processor);
    const auto mid = Access::decayNodePositions(e(), kGraphPlot)[1];
    press(mid);
    // The press opens the gesture on room.rt60 and leaves the value at its default, 1.2.
    EXPECT_EQ(log.touched().size(), 1u) << "a press opens the gesture and changes nothing";
    EXPECT_FLOAT_EQ(raw("room.rt60"), 1.2f);

    // 5 s sits at n(5) of the height; the value follows the pointer.
    const float y5 = 630.0f - 154.0f * std::log(5.0f / 0.08f) / std::log(312.5f);
    drag({ mid.x + 40.0f, y5 });
    EXPECT_NEAR(raw("room.rt60"), 5.0f, 0.01f);
    // The knob's slider follows the parameter while the drag is still going on.
    EXPECT_NEAR(knob(0).getValue(), 5.0, 0.01) << "the knob follows the node";
    drag({ mid.x, 300.0f }); // above the plot: 25 s, limited to 20
    EXPECT_NEAR(raw("room.rt60"), 20.0f, 1e-4f);
    drag({ mid.x, 800.0f }); // below it: 0.08 s, limited to 0.15
    EXPECT_NEAR(raw("room.rt60"), 0.15f, 1e-4f);
    release({ mid.x, 800.0f });

    // Across three drags and a release, only room.rt60 is touched, inside one begin/end pair. The
    // release puts the node-drag index back to -1.
    EXPECT_EQ(log.touched(), std::vector<std::string> { "room.rt60" });
    EXPECT_EQ(log.wellFormedGestures("room.rt60"), 1);
    EXPECT_EQ(Access::decayDrag(e()), -1);
}

TEST_F(GraphFixture, closingTheWindowOrSwitchingViewMidDragClosesTheHostGesture)
{
    {
        HostLog log(*processor);
        const auto mid = Access::decayNodePositions(e(), kGraphPlot)[1];
        press(mid);
        drag({ mid.x, mid.y - 30.0f });
        editor.reset(); // the host closes the window while the node is held
        // Destroying the editor while the node is held ends the open gesture, so the last event
        // logged for room.rt60 is "end".
        EXPECT_EQ(log.wellFormedGestures("room.rt60"), 1);
        EXPECT_EQ(log.eventsOf("room.rt60").back(), "end");
    }

    // A fresh editor on the same processor. The first log went out of scope with its block.
    editor = std::make_unique<PluginEditor>(*processor);
    showImpulseView(2.0);
    HostLog log(*processor);
    // A press on the start marker's current x, at y 560 inside the impulse plot.
    const juce::Point<float> start { Access::trimMarkerX(e(), 0), 560.0f };
    press(start);
    drag({ start.x + 40.0f, start.y });
    Access::applyModeView(e(), false); // the user picks the algorithm view mid-drag
    release({ start.x + 80.0f, start.y });
    // The view switch and the later release together still leave exactly one well-formed gesture
    // on the trim start.
    EXPECT_EQ(log.wellFormedGestures("ir.trimStartMs"), 1);
}

TEST_F(GraphFixture, lowAndHighNodesSetTheirRatiosRelativeToDecayAndBrightness)
{
    struct Row
    {
        int node;
        const char* id;
        float decay, brightness, pointerSeconds, expected;
    };
    // The rows trace the rule. Low ratio = pointer seconds / rt60. High ratio = pointer seconds /
    // (rt60 · 2^(brightness / 100)). Both are limited to 0.25..4, so 25 / (4 · 2^0.5) ≈ 4.42
    // becomes 4.
    const Row rows[] = {
        { 0, "room.lowDecayRatio", 2.0f, 0.0f, 25.0f, 4.0f },        // 12.5 limited to 4
        { 0, "room.lowDecayRatio", 2.0f, 0.0f, 3.0f, 1.5f },
        { 0, "room.lowDecayRatio", 0.15f, 0.0f, 0.08f, 0.53333f },    // 0.08 / 0.15
        { 2, "room.highDecayRatio", 2.0f, 0.0f, 1.0f, 0.5f },
        { 2, "room.highDecayRatio", 2.0f, 100.0f, 2.0f, 0.5f },      // 2 / (2 * 2^1)
        { 2, "room.highDecayRatio", 1.0f, -100.0f, 0.08f, 0.25f },   // 0.16 limited to 0.25
        { 2, "room.highDecayRatio", 4.0f, 50.0f, 25.0f, 4.0f },
    };
    for (const auto& row : rows)
    {
        set("room.rt60", row.decay);
        set("room.brightness", row.brightness);
        set(row.id, 1.0f);
        // A new log for each row. The three set calls above run before it, so it sees only the
        // node's writes.
        HostLog log(*processor);
        const auto node = Access::decayNodePositions(e(), kGraphPlot)[static_cast<std::size_t>(row.node)];
        // The height for pointerSeconds on the same log axis: 25 s lands on the plot's top and
        // 0.08 s on its bottom.
        const float y = 630.0f - 154.0f * std::log(row.pointerSeconds / 0.08f) / std::log(312.5f);
        press(node);
        drag({ node.x, y });
        release({ node.x, y });
        EXPECT_NEAR(raw(row.id), row.expected, 1e-3f) << row.id << " " << row.pointerSeconds;
        EXPECT_EQ(log.touched(), std::vector<std::string> { row.id });
        EXPECT_EQ(log.wellFormedGestures(row.id), 1);
    }
}

TEST_F(GraphFixture, draggingTrimMarkersWritesStartAndKeptShareAsOneGestureEach)
{
    // A 0.4 s response spread over 630 px, so each 0.1 s is 157.5 px.
    showImpulseView(0.4);
    {
        HostLog log(*processor);
        // x 66 is the start marker, so the press picks marker 0.
        press({ 66.0f, 550.0f });
        EXPECT_EQ(Access::trimDrag(e()), 0);
        // 0.25 of the axis is 0.1 s, written as 100 ms.
        drag({ 66.0f + 630.0f * 0.25f, 550.0f }); // 0.1 s
        EXPECT_NEAR(raw("ir.trimStartMs"), 100.0f, 0.05f);
        drag({ 900.0f, 550.0f }); // past the right edge: the whole 0.4 s
        EXPECT_NEAR(raw("ir.trimStartMs"), 400.0f, 0.05f);
        // x 0 clamps to the plot's left edge. The height outside the plot is ignored, so the start
        // goes back to 0.
        drag({ 0.0f, 700.0f }); // left of the plot, below it: back to 0
        EXPECT_NEAR(raw("ir.trimStartMs"), 0.0f, 0.05f);
        drag({ 66.0f + 630.0f * 0.5f, 550.0f });
        release({ 66.0f + 630.0f * 0.5f, 550.0f });
        // Releasing at half of 0.4 s leaves the start at 200 ms.
        EXPECT_NEAR(raw("ir.trimStartMs"), 200.0f, 0.05f);
        EXPECT_EQ(log.touched(), std::vector<std::string> { "ir.trimStartMs" });
        EXPECT_EQ(log.wellFormedGestures("ir.trimStartMs"), 1);
        EXPECT_EQ(Access::trimDrag(e()), -1);
    }
    {
        // Start at 0.2 s of 0.4 s: the end marker is at 696 and sets the kept share of the rest.
        HostLog log(*processor);
        // The first block left the start at 0.2 s and the end at 696, so a press there picks
        // marker 1.
        press({ 696.0f, 500.0f });
        EXPECT_EQ(Access::trimDrag(e()), 1);
        // 0.3 s is 0.1 s past the start, which is half of the 0.2 s rest, so the share is 50 %.
        drag({ 66.0f + 630.0f * 0.75f, 500.0f }); // 0.3 s: half of what the start leaves
        EXPECT_NEAR(raw("ir.trimEndPct"), 50.0f, 0.01f);
        drag({ 100.0f, 500.0f }); // left of the start marker
        // Left of the start marker the share stops at 1 %, the least the end keeps.
        EXPECT_NEAR(raw("ir.trimEndPct"), 1.0f, 1e-4f);
        release({ 100.0f, 500.0f });
        EXPECT_EQ(log.touched(), std::vector<std::string> { "ir.trimEndPct" });
        EXPECT_EQ(log.wellFormedGestures("ir.trimEndPct"), 1);
    }
}

TEST_F(GraphFixture, aStartedTrimDragFollowsThePointerEvenAfterTheTabChanges)
{
    // The marker is chosen at the press. Switching to the envelope tab afterwards does not stop
    // the drag from writing; the release at half of 0.4 s gives 200 ms.
    showImpulseView(0.4);
    press({ 66.0f, 550.0f });
    Access::graphTab(e()) = PluginEditor::GraphTab::envelope;
    drag({ 66.0f + 630.0f * 0.5f, 550.0f });
    release({ 66.0f + 630.0f * 0.5f, 550.0f });
    EXPECT_NEAR(raw("ir.trimStartMs"), 200.0f, 0.05f);
}

TEST_F(GraphFixture, endMarkerWithoutALengthWritesTheWholeRest)
{
    // With length 0 both markers sit at 66 and the tie goes to the end marker.
    showImpulseView(0.0);
    set("ir.trimEndPct", 30.0f);
    press({ 66.0f, 500.0f });
    ASSERT_EQ(Access::trimDrag(e()), 1);
    drag({ 400.0f, 500.0f });
    release({ 400.0f, 500.0f });
    // With no length there is no span to measure against, so any pointer position writes 100 %.
    EXPECT_FLOAT_EQ(raw("ir.trimEndPct"), 100.0f);
}

TEST_F(GraphFixture, doubleClicksResetTheNamedParameterInOneGestureAndTheKnobFollows)
{
    struct Row
    {
        int node;
        const char* id;
        float changed, expected;
        std::size_t knobIndex;
    };
    // Each row changes a value, then expects the default back: low ratio 1.1 on knob 8, rt60 1.2
    // on knob 0, high ratio 0.65 on knob 9.
    const Row rows[] = {
        { 0, "room.lowDecayRatio", 3.0f, 1.1f, 8 },
        { 1, "room.rt60", 7.0f, 1.2f, 0 },
        { 2, "room.highDecayRatio", 2.0f, 0.65f, 9 },
    };
    for (const auto& row : rows)
    {
        set(row.id, row.changed);
        HostLog log(*processor);
        doubleClick(Access::decayNodePositions(e(), kGraphPlot)[static_cast<std::size_t>(row.node)]);
        EXPECT_NEAR(raw(row.id), row.expected, 1e-4f) << row.id;
        EXPECT_NEAR(knob(row.knobIndex).getValue(), row.expected, 1e-4) << row.id;
        EXPECT_EQ(log.touched(), std::vector<std::string> { row.id });
        EXPECT_GE(log.wellFormedGestures(row.id), 1) << "gestures never nest";
        const auto events = log.eventsOf(row.id);
        // Exactly one "set" among the events, although the sequence contains two presses and a
        // double click.
        EXPECT_EQ(std::count(events.begin(), events.end(), "set"), 1);
    }

    showImpulseView(1.0);
    set("ir.trimStartMs", 100.0f);
    set("ir.trimEndPct", 40.0f);
    // The end marker goes first. With a 100 ms start on 1 s it sits at 0.1 + 0.9 · 0.4 = 0.46 s;
    // after that, the start marker is double-clicked at 0.1 s.
    for (const int marker : { 1, 0 })
    {
        const char* id = marker == 0 ? "ir.trimStartMs" : "ir.trimEndPct";
        HostLog log(*processor);
        doubleClick({ Access::trimMarkerX(e(), marker), 550.0f });
        EXPECT_EQ(log.touched(), std::vector<std::string> { id });
        EXPECT_GE(log.wellFormedGestures(id), 1);
        // No trim drag stays active after a double click.
        EXPECT_EQ(Access::trimDrag(e()), -1);
    }
    EXPECT_FLOAT_EQ(raw("ir.trimStartMs"), 0.0f);
    EXPECT_FLOAT_EQ(raw("ir.trimEndPct"), 100.0f);
}

TEST_F(GraphFixture, resetToDefaultResetsTheKnobsParameterInOneGesture)
{
    set("room.brightness", 40.0f);
    HostLog log(*processor);
    // Knob 6 is bound to room.brightness, whose default is 0. The reset is a single begin, set,
    // end.
    Access::resetToDefault(e(), 6);
    EXPECT_FLOAT_EQ(raw("room.brightness"), 0.0f);
    EXPECT_EQ(log.eventsOf("room.brightness"), (std::vector<std::string> { "begin", "set", "end" }));
    // Index 99 is past the last knob. Nothing is logged, so the touched list keeps its single
    // entry.
    Access::resetToDefault(e(), 99); // no such knob: nothing
    EXPECT_EQ(log.touched().size(), 1u);
}

TEST_F(GraphFixture, pressesOutsideEveryHitAreaOrOnTheEnvelopeTabChangeNothing)
{
    HostLog log(*processor);
    const auto mid = Access::decayNodePositions(e(), kGraphPlot)[1];

    // Algorithm view, away from the nodes.
    for (const auto p : { juce::Point<float>(400.0f, 600.0f), juce::Point<float>(10.0f, 10.0f) })
    {
        // (400, 600) is in the plot but away from every node, and (10, 10) is outside the card
        // altogether.
        press(p);
        drag({ p.x, 480.0f });
        release({ p.x, 480.0f });
        doubleClick(p);
    }
    // Envelope tab, on a node.
    Access::graphTab(e()) = PluginEditor::GraphTab::envelope;
    // On the envelope tab, a press exactly on the mid node's position hits nothing.
    press(mid);
    drag({ mid.x, 480.0f });
    release({ mid.x, 480.0f });
    doubleClick(mid);

    // Impulse view: no audio, so no markers; then audio but a press between the markers.
    Access::graphTab(e()) = PluginEditor::GraphTab::primary;
    // The impulse view with the status as it was, without peaks, so no markers can be hit.
    Access::impulseMode(e()) = true;
    press({ 66.0f, 500.0f });
    drag({ 300.0f, 500.0f });
    release({ 300.0f, 500.0f });
    doubleClick({ 66.0f, 500.0f });
    showImpulseView(1.0);
    // x 380 lies between the markers at 66 and 696, outside both reaches.
    press({ 380.0f, 500.0f });
    drag({ 500.0f, 500.0f });
    release({ 500.0f, 500.0f });

    // Nothing in any of these sequences reached the host, and rt60 keeps its default.
    EXPECT_TRUE(log.touched().empty());
    EXPECT_FLOAT_EQ(raw("room.rt60"), 1.2f);
}

// --- the sculptor against the engine --------------------------------------------------------

TEST_F(GraphFixture, sculptorPlotsTheEnginesBandDecaysAtTheNodeFrequencies)
{
    struct Row
    {
        float decay, low, high, brightness;
    };
    // The rows combine the limits (rt60 0.15..20, ratios 0.25..4, brightness -100..100) and add a
    // few values in between.
    const Row rows[] = {
        { 1.2f, 1.1f, 0.65f, 0.0f },   { 20.0f, 4.0f, 4.0f, 100.0f }, { 0.15f, 0.25f, 0.25f, -100.0f },
        { 0.15f, 4.0f, 4.0f, 100.0f }, { 20.0f, 0.25f, 0.25f, 0.0f }, { 3.0f, 1.0f, 1.0f, 0.0f },
        { 5.0f, 0.5f, 2.0f, 60.0f },   { 2.0f, 2.0f, 0.5f, -60.0f },  { 8.0f, 1.5f, 3.0f, 100.0f },
    };
    for (const double rate : { 44100.0, 48000.0 })
        for (const auto& row : rows)
        {
            // The rate goes to the processor, which is where the editor's sculptor filter takes
            // its rate from.
            processor->setRateAndBufferSizeDetails(rate, 512);
            set("room.rt60", row.decay);
            set("room.lowDecayRatio", row.low);
            set("room.highDecayRatio", row.high);
            set("room.brightness", row.brightness);

            // A separate engine, prepared at the same rate and fed the same values and seed,
            // serves as the reference for what is heard.
            cvl::dsp::AudioEngine engine;
            cvl::dsp::ReverbProcessSpec spec;
            spec.sampleRate = rate;
            engine.prepare(spec);
            engine.setTargetParameters(cvl::plugin::toEngine(processor->readValues(), processor->getSeed()));
            const auto& network = engine.room().getNetwork();
            // The engine's band decays, computed from its network's decay and ratios.
            const auto bands = cvl::dsp::DampingDesigner::bandDecay(network.decaySeconds, network.lowRatio,
                                                                    network.highRatio);
            const double engineBands[] = { bands.low, bands.mid, bands.high };

            const auto shown = Access::displayedBands(e());
            const double shownBands[] = { shown.low, shown.mid, shown.high };
            const float nodeHz[] = { 125.0f, 1000.0f, 8000.0f };
            const auto nodes = Access::decayNodePositions(e(), kGraphPlot);
            for (std::size_t i = 0; i < 3; ++i)
            {
                const auto where = ::testing::Message() << rate << " Hz, decay " << row.decay << ", low "
                                                        << row.low << ", high " << row.high << ", brightness "
                                                        << row.brightness << ", band " << i;
                // The bands the editor shows match the engine's to a relative 1e-6.
                EXPECT_NEAR(shownBands[i], engineBands[i], engineBands[i] * 1e-6) << where;
                // The curve at the node's frequency and the node itself show the engine's decay.
                const float plotted = GraphCardTestAccess::sculptorDecaySeconds(e(), nodeHz[i]);
                EXPECT_NEAR(plotted, engineBands[i], engineBands[i] * 0.0001) << where;
                EXPECT_NEAR(nodes[i].y,
                            630.0f - 154.0f * GraphCardTestAccess::decayAxisFraction(static_cast<float>(engineBands[i])),
                            0.01f)
                    << where;
                // The engine's own lines decay at the same rate at that frequency.
                const auto& filter = network.filters[0];
                const double db = cvl::dsp::DampingDesigner::magnitudeDb(filter, nodeHz[i], rate);
                // A line of D samples losing -db dB per pass reaches -60 dB after 60 / -db passes,
                // that is 60 · D / (-db · rate) seconds. For example, D = 1920 at 48 kHz and db =
                // -3 give 20 passes of 0.04 s, or 0.8 s.
                const double lineDecay = 60.0 * static_cast<double>(network.delays[0]) / (-db * rate);
                EXPECT_NEAR(plotted, lineDecay, lineDecay * 0.0001) << where;
            }
            // The sculptor's line is 0.04 s long: 1764 samples at 44.1 kHz and 1920 at 48 kHz.
            EXPECT_DOUBLE_EQ(GraphCardTestAccess::sculptorLineSamples(e()), rate == 44100.0 ? 1764.0 : 1920.0);
        }
}

TEST_F(GraphFixture, sculptorUsesFortyEightKilohertzBeforeTheHostGivesARateAndFlattensAboveNyquist)
{
    // A rate of 0 means none has been given yet; the sculptor then uses 48 kHz, which gives 1920
    // samples.
    processor->setRateAndBufferSizeDetails(0.0, 512);
    EXPECT_DOUBLE_EQ(GraphCardTestAccess::sculptorLineSamples(e()), 1920.0);

    processor->setRateAndBufferSizeDetails(32000.0, 512);
    // At 32 kHz the Nyquist frequency is 16 kHz, so 17 kHz and 20 kHz read the same flattened
    // value.
    EXPECT_FLOAT_EQ(GraphCardTestAccess::sculptorDecaySeconds(e(), 17000.0f),
                    GraphCardTestAccess::sculptorDecaySeconds(e(), 20000.0f));

    // Equal bands: a flat curve at the mid decay.
    processor->setRateAndBufferSizeDetails(48000.0, 512);
    set("room.lowDecayRatio", 1.0f);
    set("room.highDecayRatio", 1.0f);
    // With both ratios at 1, every frequency decays at rt60's default 1.2 s, to within 1 ms.
    for (const float hz : { 20.0f, 125.0f, 1000.0f, 8000.0f, 20000.0f })
        EXPECT_NEAR(GraphCardTestAccess::sculptorDecaySeconds(e(), hz), 1.2f, 1e-3f) << hz;
}

// --- the impulse plot against the loader and the preparation ----------------------------------

struct LoadedImpulse
{
    // The samples in the form the preparation takes them. They are used to compute what the
    // prepared response must contain.
    cvl::dsp::ImpulseAudio audio;
    juce::File file;
};

/** One second at 48 kHz: 0.5 for the first half, 0.005 for the second (-6 and -46 dB). */
LoadedImpulse writeStepImpulse()
{
    LoadedImpulse result;
    // 48000 frames at 48 kHz make one second.
    constexpr int frames = 48000;
    result.audio.sampleRate = 48000.0;
    result.audio.channels.assign(1, std::vector<float>(frames));
    juce::AudioBuffer<float> buffer(1, frames);
    for (int i = 0; i < frames; ++i)
    {
        // 20 · log10(0.5) ≈ -6.02 dB and 20 · log10(0.005) ≈ -46.02 dB: the two levels the plot
        // test looks for.
        const float v = i < frames / 2 ? 0.5f : 0.005f;
        result.audio.channels[0][static_cast<std::size_t>(i)] = v;
        buffer.setSample(0, i, v);
    }
    // A randomly named folder under the temp directory. LoadedFixture deletes it afterwards.
    result.file = juce::File::getSpecialLocation(juce::File::tempDirectory)
                      .getChildFile("corvale-graphs-" + juce::String(juce::Random::getSystemRandom().nextInt()))
                      .getChildFile("Step Hall.wav");
    result.file.getParentDirectory().createDirectory();
    juce::WavAudioFormat wav;
    // The writer takes over the released stream: mono, 32 bit, 48 kHz. The file is complete once
    // the writer is destroyed on return.
    std::unique_ptr<juce::AudioFormatWriter> writer(
        wav.createWriterFor(result.file.createOutputStream().release(), 48000.0, 1, 32, {}, 0));
    writer->writeFromAudioSampleBuffer(buffer, 0, frames);
    return result;
}

struct LoadedFixture : GraphFixture
{
    LoadedFixture()
    {
        fixture = writeStepImpulse();
        // Prepared at 48 kHz, the rate the trim checks below convert frames with.
        processor->prepareToPlay(48000.0, 512);
        processor->loadImpulseFile(fixture.file);
        // The wait's result is not checked here. The tests check that status.kind is loaded.
        processor->getLoader().waitUntilIdle(10000);
        // Copies the loader's status into the editor directly, so no poll has to run first.
        Access::status(e()) = processor->getLoader().status();
        Access::impulseMode(e()) = true;
    }

    // Removes the temp folder together with the written file.
    ~LoadedFixture() override { fixture.file.getParentDirectory().deleteRecursively(); }

    LoadedImpulse fixture;
};

TEST_F(LoadedFixture, impulsePlotDrawsTheLoadersPeaksAndMirrorsThemWhenReversed)
{
    const auto& status = Access::status(e());
    ASSERT_EQ(status.kind, Kind::loaded) << status.message;
    ASSERT_EQ(status.peaks.size(), 512u);
    EXPECT_DOUBLE_EQ(status.fileSeconds, 1.0);

    // Counts a pixel as the plot's teal line when green and blue are above 150 and red is below
    // 120.
    const auto teal = [](juce::Colour c) { return c.getGreen() > 150 && c.getBlue() > 150 && c.getRed() < 120; };
    // 0 dB maps to y 478 and -60 dB to y 626. The loud -6.02 dB lands on row 493 and the quiet
    // -46.02 dB on row 592.
    const auto lineRow = [](float db) { return juce::roundToInt(478.0f + 148.0f * (db / -60.0f)); };
    // Somewhere within a pixel of the line's row at a column in each half.
    const auto lineAt = [&](const juce::Image& image, int x, float db)
    {
        // Any of the three rows around the line's row counts, which allows for rounding and
        // antialiasing.
        for (int y = lineRow(db) - 1; y <= lineRow(db) + 1; ++y)
            if (teal(image.getPixelAt(x, y)))
                return true;
        return false;
    };
    const float loud = 20.0f * std::log10(0.5f);
    const float quiet = 20.0f * std::log10(0.005f);

    auto image = renderCard(e());
    // Column 200 is (200 - 66) / 630 ≈ 0.21 s, in the loud half; column 560 is ≈ 0.78 s, in the
    // quiet half.
    EXPECT_TRUE(lineAt(image, 200, loud));
    EXPECT_FALSE(lineAt(image, 200, quiet));
    EXPECT_TRUE(lineAt(image, 560, quiet));
    EXPECT_FALSE(lineAt(image, 560, loud));

    set("ir.reverse", 1.0f);
    // Reversed, the plot is mirrored in time, so the two columns swap levels.
    image = renderCard(e());
    EXPECT_TRUE(lineAt(image, 200, quiet));
    EXPECT_TRUE(lineAt(image, 560, loud));
}

TEST_F(LoadedFixture, trimAndFadeMarksSitWhereThePreparedResponseStartsEndsAndFades)
{
    struct Row
    {
        float startMs, endPct, fadeSeconds;
    };
    // The rows include a kept share of 1 % after a 500 ms start, a fade longer than the kept part,
    // and a 20 s fade.
    const Row rows[] = { { 100.0f, 50.0f, 0.3f }, { 0.0f, 100.0f, 0.15f }, { 250.0f, 80.0f, 2.0f },
                         { 500.0f, 1.0f, 0.5f },  { 40.0f, 33.0f, 20.0f } };
    const double rate = 48000.0;
    for (const auto& row : rows)
    {
        set("ir.trimStartMs", row.startMs);
        set("ir.trimEndPct", row.endPct);
        set("ir.fadeSeconds", row.fadeSeconds);
        const auto where = ::testing::Message() << row.startMs << " ms, " << row.endPct << " %, " << row.fadeSeconds << " s";

        // The expected marks come from the same preparation the engine runs on the raw samples.
        const auto settings = cvl::plugin::impulseSettings(processor->readValues());
        const auto prepared = cvl::dsp::prepareImpulse(fixture.audio, settings);
        // The start is rounded to whole frames: 100 ms gives 4800 frames, which is 0.1 s.
        const double firstFrame = static_cast<double>(std::llround(settings.trimStartMs / 1000.0 * rate));
        const double startSeconds = firstFrame / rate;
        // The end is the start frame plus the prepared length in frames.
        const double endSeconds = (firstFrame + static_cast<double>(prepared.length)) / rate;
        EXPECT_NEAR(Access::trimMarkerX(e(), 0), Access::plotXAt(e(), startSeconds), 0.05f) << where;
        EXPECT_NEAR(Access::trimMarkerX(e(), 1), Access::plotXAt(e(), endSeconds), 0.05f) << where;

        // Rows with a fade of 20 s or more skip the level and fade-line checks.
        if (row.fadeSeconds >= 20.0f)
            continue;
        // Level of the prepared response against the raw one, in dB, at a kept frame.
        const auto preparedDb = [&](std::size_t frame)
        {
            // The early part may be shorter than the late part; past its end only the late part
            // counts.
            const float sample = prepared.late[0][frame] + (frame < prepared.early[0].size() ? prepared.early[0][frame] : 0.0f);
            // Compared with the raw sample at the same position, counted from the trimmed start.
            const float original = fixture.audio.channels[0][static_cast<std::size_t>(firstFrame) + frame];
            return 20.0 * std::log10(std::abs(static_cast<double>(sample)) / original);
        };
        const auto line = GraphCardTestAccess::fadeLine(e(), kImpulsePlot);
        EXPECT_FLOAT_EQ(line.getStartX(), Access::trimMarkerX(e(), 0)) << where;
        EXPECT_FLOAT_EQ(line.getStartY(), 478.0f) << where;
        // The line's end height converted back to dB: y 478 is 0 dB and y 626 is -60 dB.
        const double lineEndDb = -60.0 * (line.getEndY() - 478.0f) / 148.0f;
        // Where the line ends, the prepared response has faded by the line's depth: -60 dB at
        // the fade time, or less where the kept part ends first (before its 10 ms end fade).
        const double lineEndSeconds = Access::plotSecondsAt(e(), line.getEndX());
        const auto frame = static_cast<std::size_t>(std::llround((lineEndSeconds - startSeconds) * rate));
        const auto kept = static_cast<std::size_t>(prepared.length);
        // True when fewer frames are kept than remain after the start trim, that is, when the end
        // was cut.
        const bool endCut = kept < fixture.audio.channels[0].size() - static_cast<std::size_t>(firstFrame);
        // 480 frames is 10 ms at 48 kHz, capped at the kept length, and those frames are excluded
        // from the probe.
        const std::size_t endFade = endCut ? std::min<std::size_t>(480, kept) : 0;
        if (kept > endFade + 1)
        {
            // If the line ends beyond the kept frames, the probe moves back to the last frame
            // before the end fade.
            const std::size_t probe = std::min(frame, kept - 1 - endFade);
            // The fade falls 60 dB over fadeSeconds · rate frames. Each frame between the probe
            // and the line's end, plus 2, is allowed that slope; a 0.3 s fade gives 60 / 14400 ≈
            // 0.0042 dB per frame.
            const double tolerance = 60.0 * (static_cast<double>(frame - probe) + 2.0) / (row.fadeSeconds * rate) + 0.05;
            EXPECT_NEAR(preparedDb(probe), lineEndDb, tolerance) << where;
        }
        // Row 1 starts at 0.1 s and ends at 0.1 + 0.9 · 0.5 = 0.55 s; its fade ends at 0.4 s,
        // sooner, so the line reaches -60 dB there. Row 3's fade ends at 2.25 s, past 0.85 s, so
        // the line stops at the end marker.
        if (startSeconds + row.fadeSeconds < endSeconds)
        {
            EXPECT_NEAR(lineEndDb, -60.0, 1e-3) << where;
            EXPECT_NEAR(line.getEndX(), Access::plotXAt(e(), startSeconds + row.fadeSeconds), 0.05f) << where;
        }
        else
        {
            EXPECT_NEAR(line.getEndX(), Access::trimMarkerX(e(), 1), 0.05f) << where;
        }
    }
}

// --- status line ----------------------------------------------------------------------------

TEST_F(GraphFixture, statusLineShowsEveryKindWithItsTextAndColour)
{
    const juce::Colour muted { 0xff7fa2ad };
    const juce::Colour light { 0xffe8f2f5 };
    const juce::Colour teal { 0xff22e6d6 };
    const juce::Colour orange { 0xfff5a623 };
    // The default detail colour is the muted colour brightened by 0.2.
    const juce::Colour detailDefault = muted.brighter(0.2f);

    struct Row
    {
        Kind kind;
        const char* name;
        const char* message;
        const char* subject;
        double seconds;
        bool embedded, audio;
        const char* head;
        juce::Colour headColour;
        const char* detail;
        juce::Colour detailColour;
    };
    // The rows cover each kind. A long subject is cut to 24 characters in quotes, and a long name
    // to 32 characters. Lengths show two decimals, so 12.345 becomes 12.35. An unknown kind 17
    // shows its name in muted with an empty detail.
    const Row rows[] = {
        { Kind::empty, "", "", "", 0.0, false, false, "NO IR LOADED", muted,
          "DROP A WAV OR AIFF FILE HERE, OR PRESS LOAD IR", detailDefault },
        { Kind::loading, "Plate", "Loading Big Hall", "Big Hall", 0.0, false, true, "Plate", light,
          "Loading Big Hall...", teal },
        { Kind::loaded, "Big Hall", "", "", 1.5, true, true, "Big Hall", light,
          "LENGTH 1.50 s  |  COPY SAVED IN SESSION", detailDefault },
        { Kind::loaded, "Cathedral", "", "", 12.345, false, true, "Cathedral", light,
          "LENGTH 12.35 s  |  SAVED BY PATH ONLY (TOO LONG TO EMBED)", detailDefault },
        { Kind::fromEmbeddedCopy, "Big Hall", "File changed; playing the copy saved in the session", "", 1.5, true,
          true, "Big Hall", light, "File changed; playing the copy saved in the session", orange },
        { Kind::missing, "Big Hall", "File not found", "", 0.0, false, false, "Big Hall", muted, "File not found",
          orange },
        { Kind::rejected, "Plate", "Unsupported file", "abcdefghijklmnopqrstuvwxyz0123", 0.8, false, true, "Plate",
          light, "\"abcdefghijklmnopqrstuvwx\" NOT LOADED: Unsupported file", orange },
        { Kind::rejected, "", "Unsupported file", "", 0.0, false, false, "NO IR LOADED", muted, "Unsupported file",
          orange },
        { Kind::loaded, "abcdefghijklmnopqrstuvwxyz0123456789ABCD", "", "", 2.0, true, true,
          "abcdefghijklmnopqrstuvwxyz012345", light, "LENGTH 2.00 s  |  COPY SAVED IN SESSION", detailDefault },
        { static_cast<Kind>(17), "X", "m", "", 0.0, false, false, "X", muted, "", detailDefault },
    };
    for (const auto& row : rows)
    {
        auto& s = Access::status(e());
        // Cleared before each row so no field carries over from the previous row.
        s = {};
        s.kind = row.kind;
        s.name = row.name;
        s.message = row.message;
        s.subject = row.subject;
        s.seconds = row.seconds;
        s.hasEmbeddedCopy = row.embedded;
        if (row.audio)
            s.peaks.assign(512, 0.25f);
        const auto line = GraphCardTestAccess::statusLine(e());
        EXPECT_EQ(line.head, juce::String(row.head)) << row.name;
        EXPECT_EQ(line.headColour, row.headColour) << row.name;
        EXPECT_EQ(line.detail, juce::String(row.detail)) << row.name;
        EXPECT_EQ(line.detailColour, row.detailColour) << row.name;
    }
}

TEST_F(GraphFixture, statusLineShowsInTheImpulseViewAndForLoadingOrRejectedInEitherView)
{
    // The status text's area in window coordinates: x 462..930 and y 432..457, above the plot.
    const juce::Rectangle<int> statusArea { 462, 432, 468, 25 };
    for (const auto kind : { Kind::empty, Kind::loading, Kind::loaded, Kind::fromEmbeddedCopy, Kind::missing,
                             Kind::rejected })
        for (const bool impulse : { false, true })
        {
            auto& s = Access::status(e());
            s = {};
            s.kind = kind;
            s.name = "Big Hall";
            s.message = "Something to say";
            Access::impulseMode(e()) = impulse;
            // The line is painted in the impulse view for every kind, but in the algorithm view
            // only while loading or rejected.
            const bool shown = impulse || kind == Kind::loading || kind == Kind::rejected;
            // More than 20 pixels with red above 0x50 means text was drawn there.
            const int pixels = brightPixels(renderCard(e()), statusArea, 0x50);
            if (shown)
                EXPECT_GT(pixels, 20) << static_cast<int>(kind) << " " << impulse;
            else
                EXPECT_EQ(pixels, 0) << static_cast<int>(kind) << " " << impulse;
        }
}

TEST_F(GraphFixture, latencyNoteAppearsOnlyInTheImpulseView)
{
    // Right of the sculptor's labels and below its nodes, only the note can be bright.
    const juce::Rectangle<int> noteArea { 722, 618, 208, 13 };
    // The processor reports no latency here, yet the note still appears in the impulse view.
    EXPECT_EQ(processor->getLatencySamples(), 0);
    EXPECT_EQ(brightPixels(renderCard(e()), noteArea, 0x50), 0);
    Access::impulseMode(e()) = true;
    // In the impulse view on the primary tab the note paints into the area; on the envelope tab it
    // does not.
    EXPECT_GT(brightPixels(renderCard(e()), noteArea, 0x50), 20);
    Access::graphTab(e()) = PluginEditor::GraphTab::envelope;
    EXPECT_EQ(brightPixels(renderCard(e()), noteArea, 0x50), 0);
}

// --- envelope -------------------------------------------------------------------------------

TEST_F(GraphFixture, envelopeShapeFollowsTheKnobsWithinItsLimits)
{
    auto shape = GraphCardTestAccess::envelopeShape(e(), kGraphPlot);
    // The 300 ms case below shows onset = 66 + predelay seconds · 828, so the default 85.87
    // corresponds to about 24 ms.
    EXPECT_NEAR(shape.onsetX, 85.87f, 0.01f);
    EXPECT_NEAR(shape.bloomEndX, 176.95f, 0.01f);
    EXPECT_NEAR(shape.bloomExponent, 1.025f, 1e-5f);
    EXPECT_NEAR(shape.decayRate, 4.398f, 0.001f);
    // The tail's level at the bloom's end, scaled by 0.88 and by the late height, lands at y
    // 506.8.
    EXPECT_NEAR(630.0f - 0.88f * GraphCardTestAccess::envelopeLevel(shape, shape.bloomEndX, 894.0f) * shape.lateHeight * 154.0f,
                506.8f, 0.05f);
    // The first early tick.
    EXPECT_NEAR(0.85f * 154.0f * shape.earlyHeight * (0.95f - 0.45f / 13.0f), 103.5f, 0.05f);

    set("room.predelayMs", 300.0f);
    set("room.bloomTimeMs", 0.0f);
    set("room.rt60", 0.15f);
    set("room.bloomShape", 100.0f);
    set("room.earlyLevelDb", -60.0f);
    shape = GraphCardTestAccess::envelopeShape(e(), kGraphPlot);
    // A 300 ms predelay puts the onset at 66 + 0.3 · 828 = 314.4. A bloom time of 0 still spans
    // 0.05 · 828 = 41.4 px.
    EXPECT_NEAR(shape.onsetX, 66.0f + 0.3f * 828.0f, 0.01f);
    EXPECT_NEAR(shape.bloomEndX - shape.onsetX, 0.05f * 828.0f, 0.01f);
    // At rt60 0.15 the rate is 8.75. The -60 dB early level gives the 0.05 floor height, and a
    // bloom shape of 100 gives exponent 2.
    EXPECT_NEAR(shape.decayRate, 8.75f, 1e-4f);
    EXPECT_FLOAT_EQ(shape.bloomExponent, 2.0f);
    EXPECT_FLOAT_EQ(shape.earlyHeight, 0.05f);

    set("room.rt60", 20.0f);
    // At the 20 s maximum the rate falls to about 1.2015.
    EXPECT_NEAR(GraphCardTestAccess::envelopeShape(e(), kGraphPlot).decayRate, 1.2015f, 1e-3f);
}

// --- robustness -----------------------------------------------------------------------------

TEST(GraphPeakBins, everyColumnReadsAtLeastOneBinAndNeverPastTheEnd)
{
    // The sizes include 0, a few small counts, and values around 512 and 630, so some tests have
    // more peaks than columns and some fewer. Each size is tried with 1 column and with 630, the
    // impulse plot's width.
    for (const std::size_t n : { 0u, 1u, 2u, 3u, 511u, 512u, 513u, 629u, 630u, 631u, 5000u })
        for (const std::size_t columns : { 1u, 630u })
        {
            std::size_t covered = 0;
            for (std::size_t i = 0; i < columns; ++i)
            {
                const auto [first, end] = GraphCardTestAccess::peakBins(n, i, columns);
                // With no peaks every range is empty.
                if (n == 0)
                {
                    EXPECT_EQ(first, end);
                    continue;
                }
                ASSERT_LT(first, end) << n << " " << i;
                ASSERT_LE(end, n) << n << " " << i;
                // Each range starts at or before the end covered so far, so ranges may overlap but
                // never leave a gap. Reaching n at the end shows the last range stops exactly
                // there.
                EXPECT_LE(first, covered) << "no bin is skipped";
                covered = std::max(covered, end);
            }
            EXPECT_EQ(covered, n) << n;
        }
}

TEST_F(GraphFixture, oddStatusesPaintInEveryViewAndShowMarkersOnlyWithAudio)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const float fnan = std::numeric_limits<float>::quiet_NaN();
    // The peak sets include empty, single and pairs, sizes around 512, a large set, and NaN,
    // infinity and negative values.
    const std::vector<std::vector<float>> peakSets = {
        {}, { 0.5f }, { 0.0f, 1.0f }, std::vector<float>(511, 0.1f), std::vector<float>(512, 2.0f),
        std::vector<float>(513, 1e-9f), std::vector<float>(5000, 0.3f), { fnan, std::numeric_limits<float>::infinity(), -1.0f },
    };
    // 8 peak sets · 9 lengths · 7 kinds · 2 views · 2 tabs make 2016 paints.
    for (const auto& peaks : peakSets)
        for (const double seconds : { 0.0, 1e-9, 0.05, 1.0, 20.0, -3.0, nan, inf, 1e300 })
            for (const auto kind : { Kind::empty, Kind::loading, Kind::loaded, Kind::fromEmbeddedCopy, Kind::missing,
                                     Kind::rejected, static_cast<Kind>(99) })
            {
                auto& s = Access::status(e());
                s = {};
                s.kind = kind;
                s.peaks = peaks;
                s.fileSeconds = seconds;
                s.seconds = seconds;
                s.message = "Failed";
                for (const bool impulse : { false, true })
                    for (const auto tab : { PluginEditor::GraphTab::primary, PluginEditor::GraphTab::envelope })
                    {
                        Access::impulseMode(e()) = impulse;
                        Access::graphTab(e()) = tab;
                        const auto image = renderCard(e());
                        if (impulse && tab == PluginEditor::GraphTab::primary)
                        {
                            // The start marker (at the left edge, whatever the length) is drawn
                            // exactly when there is audio.
                            const auto c = image.getPixelAt(66, 550);
                            // Orange means red above 200, green above 120 and blue below 100.
                            // Point (66, 550) is on the start marker at the left edge, whatever
                            // the length.
                            const bool orange = c.getRed() > 200 && c.getGreen() > 120 && c.getBlue() < 100;
                            EXPECT_EQ(orange, !peaks.empty()) << peaks.size() << " peaks, " << seconds << " s";
                        }
                    }
            }
}

// --- pictures -------------------------------------------------------------------------------

TEST_F(LoadedFixture, rendersEveryPlotAndStatusIntoPicturesForPeopleToLookAt)
{
    // Saves the card as a picture and checks that the file exists.
    const auto write = [&](const juce::String& name)
    {
        savePicture(renderCard(e()), name);
        EXPECT_TRUE(pictureFile(name).existsAsFile()) << name;
    };

    // Impulse view with the step response, trimmed and faded, the end marker being dragged.
    set("ir.trimStartMs", 60.0f);
    set("ir.trimEndPct", 85.0f);
    set("ir.fadeSeconds", 0.6f);
    // Setting the drag index by hand makes the picture show the end marker as held. It is reset
    // right after.
    Access::trimDrag(e()) = 1;
    write("impulse-loaded");
    Access::trimDrag(e()) = -1;

    // A longer, decaying response with a fade longer than the kept part.
    auto& s = Access::status(e());
    s.fileSeconds = 2.6;
    s.seconds = 2.6;
    // 0.9 · e^(-7i / 512), rippled by 0.8 + 0.2 · sin i. The peaks fall from about 0.9 to about
    // 0.0008 across the 512 bins.
    for (std::size_t i = 0; i < s.peaks.size(); ++i)
        s.peaks[i] = 0.9f * std::exp(-7.0f * static_cast<float>(i) / 512.0f) * (0.8f + 0.2f * std::sin(static_cast<float>(i)));
    set("ir.trimStartMs", 0.0f);
    set("ir.trimEndPct", 100.0f);
    set("ir.fadeSeconds", 5.0f);
    // The 5 s fade is longer than the 2.6 s response.
    write("impulse-decaying");

    // Every status kind in the impulse view.
    const auto statusOf = [&](Kind kind, const char* name, const char* message, const char* subject, bool audio)
    {
        // Every kind gets a 2.6 s length and an embedded copy. Without audio its peaks are
        // cleared, which is why they are copied below.
        s.kind = kind;
        s.name = name;
        s.message = message;
        s.subject = subject;
        s.seconds = 2.6;
        s.hasEmbeddedCopy = true;
        if (!audio)
            s.peaks.clear();
    };
    // A copy kept so the peaks can be restored after the missing and empty statuses clear them.
    const auto peaks = s.peaks;
    set("ir.fadeSeconds", 20.0f);
    statusOf(Kind::loading, "Step Hall", "Loading Plate", "Plate", true);
    write("status-loading");
    statusOf(Kind::loaded, "Step Hall", "", "", true);
    write("status-loaded");
    statusOf(Kind::fromEmbeddedCopy, "Step Hall", "File changed; playing the copy saved in the session", "", true);
    write("status-from-embedded-copy");
    statusOf(Kind::rejected, "Step Hall", "Not a WAV or AIFF file", "notes.txt", true);
    write("status-rejected");
    statusOf(Kind::missing, "Step Hall", "File not found", "", false);
    write("status-missing");
    statusOf(Kind::empty, "", "", "", false);
    write("status-empty");

    // Algorithm view: the sculptor with defaults and at extremes, and the envelope.
    Access::impulseMode(e()) = false;
    // Restores the peaks that the missing and empty statuses cleared.
    s.peaks = peaks;
    write("sculptor-defaults");
    set("room.rt60", 20.0f);
    set("room.lowDecayRatio", 0.25f);
    set("room.highDecayRatio", 4.0f);
    set("room.brightness", 100.0f);
    write("sculptor-extremes");
    set("room.rt60", 0.3f);
    set("room.lowDecayRatio", 4.0f);
    set("room.highDecayRatio", 0.25f);
    set("room.brightness", -100.0f);
    write("sculptor-short");
    // Returns the four sculptor parameters to their defaults by converting each default from the
    // normalised range to a plain value.
    for (const char* id : { "room.rt60", "room.lowDecayRatio", "room.highDecayRatio", "room.brightness" })
        set(id, parameter(id).convertFrom0to1(parameter(id).getDefaultValue()));
    // A rejected status in the algorithm view, which shows its line above the sculptor.
    statusOf(Kind::rejected, "Step Hall", "Not a WAV or AIFF file", "notes.txt", true);
    write("sculptor-with-rejected-status");
    // Switches to the envelope tab for the last picture.
    Access::graphTab(e()) = PluginEditor::GraphTab::envelope;
    write("envelope");
}

} // namespace
