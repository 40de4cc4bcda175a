// The graph card: its frame, the choice of plot, the impulse-response status line, the latency
// note, and the reflection and bloom envelope plot.

#include "plugin/editor/PluginEditor.h"
#include "plugin/editor/Palette.h"

#include <algorithm>
#include <cmath>

namespace cvl::plugin
{
namespace
{

// Outline of the rounded graph card.
const juce::Colour kCardOutline { 0xff1f4350 };
// Colour of the header rule and of the vertical divider beside the impulse plot.
const juce::Colour kDivider { 0xff152c36 };

// Indices into the knobs array; the envelope plot reads these sliders' current values.
constexpr std::size_t kPredelayKnob = 3;
constexpr std::size_t kBloomKnob = 4;
constexpr std::size_t kEarlyLevelKnob = 10;
constexpr std::size_t kLateLevelKnob = 11;
constexpr std::size_t kSpreadKnob = 12;

// The file name is cut to this many characters in the status head.
constexpr int kHeadCharacters = 32;
constexpr int kSubjectCharacters = 24;


} // namespace

// Builds the two coloured runs of the status line from the loader status last copied into the
// editor; the head is dimmed while the status has no peaks.
PluginEditor::StatusLine PluginEditor::statusLine() const
{
    StatusLine line;
    line.head = status.name.isEmpty() ? juce::String("NO IR LOADED") : status.name.substring(0, kHeadCharacters);
    line.headColour = status.peaks.empty() ? kMutedText : kLightText;
    line.detailColour = kMutedText.brighter(0.2f);

    // Kinds not listed keep an empty detail.
    switch (status.kind)
    {
        case ImpulseStatus::Kind::empty:
            line.detail = "DROP A WAV OR AIFF FILE HERE, OR PRESS LOAD IR";
            break;
        case ImpulseStatus::Kind::loading:
            line.detail = status.message + "...";
            line.detailColour = kTeal;
            break;
        case ImpulseStatus::Kind::loaded:
            // A 1.5 s response with a session copy reads "LENGTH 1.50 s  |  COPY SAVED IN
            // SESSION".
            line.detail = "LENGTH " + juce::String(status.seconds, 2) + " s"
                          + (status.hasEmbeddedCopy ? "  |  COPY SAVED IN SESSION"
                                                    : "  |  SAVED BY PATH ONLY (TOO LONG TO EMBED)");
            break;
        case ImpulseStatus::Kind::fromEmbeddedCopy:
        case ImpulseStatus::Kind::missing:
            line.detail = status.message;
            line.detailColour = kOrange;
            break;
        case ImpulseStatus::Kind::rejected:
            // A refused file is named in quotes, cut to 24 characters, before the reason.
            line.detail = status.subject.isNotEmpty()
                              ? "\"" + status.subject.substring(0, kSubjectCharacters) + "\" NOT LOADED: " + status.message
                              : status.message;
            line.detailColour = kOrange;
            break;
        default:
            break;
    }
    return line;
}

// Paints the card frame and the header rule 36 px down, the status line in the header's right
// part, then one plot: the envelope tab wins in either view, otherwise the impulse plot with its
// latency note or the decay sculptor.
void PluginEditor::paintEngineeringGraph(juce::Graphics& g, juce::Rectangle<float> area) const
{
    const float x = area.getX();
    const float y = area.getY();
    const float w = area.getWidth();
    const float h = area.getHeight();

    g.setColour(juce::Colours::black);
    g.fillRoundedRectangle(area, 10.0f);
    g.setColour(kCardOutline);
    g.drawRoundedRectangle(area.reduced(0.5f), 10.0f, 1.2f);
    g.setColour(kDivider);
    g.drawLine(x + 12.0f, y + 36.0f, x + w - 12.0f, y + 36.0f, 1.0f);

    // A load in progress or a refused file shows in either view; the rest only where the
    // impulse engine is shown.
    const bool urgent = status.kind == ImpulseStatus::Kind::loading || status.kind == ImpulseStatus::Kind::rejected;
    if (impulseMode || urgent)
        paintImpulseStatus(g, { x + 444.0f, y + 6.0f, w - 456.0f, 25.0f });

    if (graphTab == GraphTab::envelope)
    {
        paintTimeEnvelopePlot(g, graphPlotBounds());
    }
    else if (impulseMode)
    {
        paintImpulsePlot(g, impulsePlotBounds());

        // The divider stands 232 px from the card's right edge; the latency note sits at the
        // bottom of the column to its right.
        const float divider = x + w - 232.0f;
        g.setColour(kDivider);
        g.drawLine(divider, y + 46.0f, divider, y + h - 10.0f, 1.0f);

        g.setColour(kMutedText.withAlpha(0.8f));
        g.setFont(boldFont(10.0f));
        g.drawText("LATENCY: " + juce::String(processor.getLatencySamples()) + " SAMPLES",
                   juce::Rectangle<float>(divider + 12.0f, y + h - 26.0f, 208.0f, 14.0f).toNearestInt(),
                   juce::Justification::centredLeft, false);
    }
    else
    {
        paintDecaySculptorPlot(g, graphPlotBounds());
    }
}

void PluginEditor::paintImpulseStatus(juce::Graphics& g, juce::Rectangle<float> area) const
{
    const auto line = statusLine();

    juce::AttributedString text;
    // Right-justified without wrapping, so the detail ends at the right edge and a long head
    // pushes the text past the left edge.
    text.setJustification(juce::Justification::centredRight);
    text.setWordWrap(juce::AttributedString::none);
    text.append(line.head, boldFont(12.0f), line.headColour);
    text.append("   " + line.detail, boldFont(10.5f), line.detailColour);

    // Whatever does not fit is cut off at the rectangle's edge.
    juce::Graphics::ScopedSaveState saved(g);
    // The saved state restores the clip when the function returns, so later painting is not cut to
    // this rectangle.
    g.reduceClipRegion(area.toNearestInt());
    text.draw(g, area);
}

void PluginEditor::paintTimeEnvelopePlot(juce::Graphics& g, juce::Rectangle<float> plot) const
{
    const float x = plot.getX();
    const float y = plot.getY();
    const float h = plot.getHeight();
    const float bottom = plot.getBottom();
    const float right = plot.getRight();

    g.setColour(kGrid);
    for (const float fraction : { 0.0f, 0.25f, 0.5f, 0.75f, 1.0f })
        g.drawHorizontalLine(juce::roundToInt(y + h * fraction), x, right);

    const auto shape = envelopeShape(plot);
    const float x0 = shape.onsetX;
    const float x1 = shape.bloomEndX;

    // Early reflections: twelve ticks across the bloom, falling and alternating in height.
    g.setColour(kOrange.withAlpha(0.85f));
    for (int i = 1; i <= 12; ++i)
    {
        // Dividing by 13 keeps all twelve ticks strictly between onset and bloom end: the first at
        // 1/13, the last at 12/13.
        const float t = static_cast<float>(i) / 13.0f;
        const float xi = x0 + t * (x1 - x0);
        // The height factor falls from about 0.915 at the first tick to about 0.535 at the last,
        // and even ticks are 78 % of odd ones.
        const float height = 0.85f * h * shape.earlyHeight * (0.95f - 0.45f * t) * (i % 2 == 1 ? 1.0f : 0.78f);
        g.drawLine(xi, bottom, xi, bottom - height, 2.0f);
        g.fillEllipse(juce::Rectangle<float>(5.0f, 5.0f).withCentre({ xi, bottom - height }));
    }

    // Late envelope: the bloom rising to its peak at x1, then the decay.
    juce::Path outline;
    outline.startNewSubPath(x, bottom);
    outline.lineTo(x0, bottom);
    // 121 points run from the onset to the right edge, so the envelope starts at the baseline at
    // x0.
    for (int j = 0; j <= 120; ++j)
    {
        const float px = x0 + (static_cast<float>(j) / 120.0f) * (right - x0);
        outline.lineTo(px, bottom - 0.88f * envelopeLevel(shape, px, right) * shape.lateHeight * h);
    }
    // The stroke uses the open outline and the fill a closed copy, so no line is drawn along the
    // baseline.
    juce::Path area = outline;
    area.lineTo(right, bottom);
    area.closeSubPath();

    g.setColour(kTeal.withAlpha(0.2f));
    g.fillPath(area);
    g.setColour(kTeal);
    g.strokePath(outline, juce::PathStrokeType(2.2f));
}

PluginEditor::EnvelopeShape PluginEditor::envelopeShape(juce::Rectangle<float> plot) const
{
    const auto knob = [this](std::size_t index) { return static_cast<float>(knobs[index].slider.getValue()); };
    const float pre = knob(kPredelayKnob);
    const float spread = knob(kSpreadKnob);
    const float bloom = knob(kBloomKnob);
    const float early = knob(kEarlyLevelKnob);
    const float late = knob(kLateLevelKnob);
    const float rt60 = graphRawValue("room.rt60");

    EnvelopeShape shape;
    // Levels map -60 dB to 0 and +6 dB to 1, floored at 0.05: -24 dB gives 36 / 66, about 0.55.
    shape.earlyHeight = std::clamp((early + 60.0f) / 66.0f, 0.05f, 1.0f);
    shape.lateHeight = std::clamp((late + 60.0f) / 66.0f, 0.05f, 1.0f);
    // A bloom of 0 gives a square-root rise (0.5) and 100 a steeper 2.0 curve.
    shape.bloomExponent = 1.5f * bloom / 100.0f + 0.5f;
    // A longer RT60 gives a slower fall: 2 s gives 2.2 * log10(3.1), about 1.08, so a rate near
    // 3.24; the clamp keeps the rate between about 1.17 and 8.75.
    shape.decayRate = 3.5f / std::clamp(2.2f * std::log10(rt60 + 1.1f), 0.4f, 3.0f);
    // Predelay moves the onset by pre / 500 of the width, kept between 2 % and 30 %: 100 gives 20
    // %.
    shape.onsetX = plot.getX() + std::clamp(pre / 500.0f, 0.02f, 0.3f) * plot.getWidth();
    // The bloom spans spread / 500 of the width after the onset, kept between 5 % and 35 %.
    shape.bloomEndX = shape.onsetX + std::clamp(spread / 500.0f, 0.05f, 0.35f) * plot.getWidth();
    return shape;
}

float PluginEditor::envelopeLevel(const EnvelopeShape& shape, float px, float right) noexcept
{
    const float x0 = shape.onsetX;
    const float x1 = shape.bloomEndX;
    // Up to the bloom end the level rises from 0 at the onset (0 to its left) to 1 at x1; after
    // it, it falls exponentially from 1 to exp(-decayRate) at the right edge, with each span
    // floored at 1 px.
    if (px <= x1)
        return std::pow(std::max(0.0f, px - x0) / std::max(x1 - x0, 1.0f), shape.bloomExponent);
    return std::exp(-shape.decayRate * (px - x1) / std::max(right - x1, 1.0f));
}

} // namespace cvl::plugin
