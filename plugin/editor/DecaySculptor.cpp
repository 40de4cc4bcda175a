// The decay sculptor: the reverb tail's decay time against frequency, computed from the very
// loop filter the feedback delay network designs, with the three draggable band nodes.

#include "plugin/editor/PluginEditor.h"
#include "plugin/editor/Palette.h"

#include <algorithm>
#include <cmath>

namespace cvl::plugin
{
namespace
{

// Fill of each node's inner disc, painted over the node's translucent halo and under its coloured
// ring and centre dot.
const juce::Colour kNodeBody { 0xff071218 };

// The curve's vertex count, giving 160 segments across the plot: on a plot 800 px wide a vertex
// falls every 5 px.
constexpr int kCurvePoints = 161;
// The decay returned in place of an infinite one, where the loop filter shows no loss at a
// frequency.
constexpr float kTopOfAxisSeconds = 25.0f;

} // namespace

PluginEditor::SculptorFilter PluginEditor::sculptorFilter() const
{
    // The result is rebuilt on each call from the current bands, so the curve always matches the
    // nodes being dragged.
    SculptorFilter result;
    const double rate = processor.getSampleRate();
    // Falls back to 48 kHz when the processor reports no positive rate, so the line length and the
    // designed filter stay finite.
    result.sampleRate = rate > 0.0 ? rate : 48000.0;
    // A 40 ms line, as the network's lines are of that order.
    result.lineSamples = std::round(0.04 * result.sampleRate);
    // At 48 kHz the line is 1920 samples; the filter is designed for that line and the bands the
    // nodes show.
    result.filter = dsp::DampingDesigner::designLineFilter(result.lineSamples, result.sampleRate, displayedBands());
    return result;
}

float PluginEditor::sculptorDecaySeconds(const SculptorFilter& curve, float hz) noexcept
{
    const double probe = std::min(curve.sampleRate / 2.0, static_cast<double>(hz));
    // The probe is clamped to Nyquist so the filter is never evaluated above half the rate.
    const double db = dsp::DampingDesigner::magnitudeDb(curve.filter, probe, curve.sampleRate);
    // One pass loses -db; the tail has fallen by 60 dB after 60 / -db passes of the line.
    if (!(db < 0.0))
        return kTopOfAxisSeconds;
    // Reached only for a strictly negative gain, as zero, positive or NaN gain returned above,
    // which also avoids dividing by zero; for example 1920 samples at 48 kHz losing 0.5 dB per
    // pass gives 60 * 1920 / (0.5 * 48000) = 4.8 s.
    return static_cast<float>(60.0 * curve.lineSamples / (-db * curve.sampleRate));
}

// Paints in layers, each over the last: frequency grid and labels, decay grid and labels, the
// filled curve, then the nodes and their label boxes.
void PluginEditor::paintDecaySculptorPlot(juce::Graphics& g, juce::Rectangle<float> plot) const
{
    const float x = plot.getX();
    const float top = plot.getY();
    const float w = plot.getWidth();
    const float h = plot.getHeight();
    const float bottom = plot.getBottom();
    const float right = plot.getRight();

    g.setFont(boldFont(10.0f));

    for (const auto& row : kFrequencyGrid)
    {
        const float xl = x + frequencyAxisFraction(row.hz) * w;
        g.setColour(row.major ? kTeal.withAlpha(0.22f) : kGrid);
        g.drawVerticalLine(juce::roundToInt(xl), top, bottom);
        g.setColour(row.major ? kTeal.withAlpha(0.9f) : kMutedText.withAlpha(0.65f));
        // Each frequency label sits in a 48 px box centred on its line, just below the plot.
        g.drawText(row.label, juce::Rectangle<int>(static_cast<int>(xl) - 24, static_cast<int>(bottom) + 2, 48, 12),
                   juce::Justification::centred, false);
    }

    for (const float seconds : kDecayGridSeconds)
    {
        const float yl = bottom - decayAxisFraction(seconds) * h;
        g.setColour(kGrid);
        g.drawHorizontalLine(juce::roundToInt(yl), x, right);
        g.setColour(kMutedText.withAlpha(0.65f));
        // Whole values print without decimals and the rest with one: 2.0 shows as "2s", 0.5 as
        // "0.5s".
        const bool whole = seconds == std::floor(seconds);
        g.drawText((whole ? juce::String(static_cast<int>(seconds)) : juce::String(seconds, 1)) + "s",
                   juce::Rectangle<int>(static_cast<int>(x) - 42, static_cast<int>(yl) - 6, 36, 12),
                   juce::Justification::centredRight, false);
    }

    // The curve, evenly spaced on the logarithmic frequency axis.
    const auto curve = sculptorFilter();
    juce::Path line;
    juce::Path fill;
    for (int i = 0; i < kCurvePoints; ++i)
    {
        const float xi = x + (static_cast<float>(i) / static_cast<float>(kCurvePoints - 1)) * w;
        // The fraction is taken from the vertex's own x, and the width is floored at 1 px so an
        // empty plot never divides by zero.
        const float hz = frequencyAtFraction((xi - x) / std::max(w, 1.0f));
        const juce::Point<float> vertex { xi, bottom - decayAxisFraction(sculptorDecaySeconds(curve, hz)) * h };
        if (i == 0)
        {
            line.startNewSubPath(vertex);
            // The fill starts at the bottom-left corner so that, once closed at the bottom-right,
            // it covers the area under the curve.
            fill.startNewSubPath(x, bottom);
        }
        else
        {
            line.lineTo(vertex);
        }
        fill.lineTo(vertex);
    }
    fill.lineTo(right, bottom);
    fill.closeSubPath();

    g.setGradientFill(juce::ColourGradient(kTeal.withAlpha(0.28f), x + w / 2.0f, top, kTeal.withAlpha(0.02f),
                                           x + w / 2.0f, bottom, false));
    g.fillPath(fill);
    const juce::PathStrokeType::JointStyle joint = juce::PathStrokeType::curved;
    g.setColour(kTeal.withAlpha(0.30f));
    // A wide translucent stroke under the thin opaque one below gives the curve its glow.
    g.strokePath(line, juce::PathStrokeType(5.0f, joint, juce::PathStrokeType::rounded));
    g.setColour(kTeal);
    g.strokePath(line, juce::PathStrokeType(2.2f, joint, juce::PathStrokeType::rounded));

    // Nodes, with their band decays and ratios to the mid band.
    const auto bands = displayedBands();
    const float low = static_cast<float>(bands.low);
    const float mid = static_cast<float>(bands.mid);
    const float high = static_cast<float>(bands.high);
    // The outer bands show their ratio to the mid band, for example low 3.0 s and mid 2.0 s read
    // "LOW: 3.00s (1.50x)".
    const std::array<juce::String, 3> labels {
        "LOW: " + juce::String(low, 2) + "s (" + juce::String(low / mid, 2) + "x)",
        "MID: " + juce::String(mid, 2) + "s",
        "HIGH: " + juce::String(high, 2) + "s (" + juce::String(high / mid, 2) + "x)",
    };
    const auto nodes = decayNodePositions(plot);
    for (std::size_t i = 0; i < nodes.size(); ++i)
    {
        const auto node = nodes[i];
        // The mid node, at index 1, is teal and the outer ones orange; the same index picks its
        // label and box width.
        const juce::Colour c = i == 1 ? kTeal : kOrange;

        g.setColour(c.withAlpha(0.28f));
        g.fillEllipse(juce::Rectangle<float>(20.0f, 20.0f).withCentre(node));
        g.setColour(kNodeBody);
        g.fillEllipse(juce::Rectangle<float>(12.0f, 12.0f).withCentre(node));
        g.setColour(c);
        g.drawEllipse(juce::Rectangle<float>(12.0f, 12.0f).withCentre(node), 2.2f);
        g.fillEllipse(juce::Rectangle<float>(5.0f, 5.0f).withCentre(node));

        // Above the node, unless that would leave the plot at the top.
        const float boxWidth = i == 1 ? 88.0f : 124.0f;
        // With the plot top at 100 and a node at y 120, 120 - 26 < 100, so the box moves to y 130
        // below the node.
        const float boxTop = node.y - 26.0f < top ? node.y + 10.0f : node.y - 24.0f;
        const juce::Rectangle<float> box { node.x - boxWidth / 2.0f, boxTop, boxWidth, 16.0f };
        g.setColour(kLabelBox.withAlpha(0.88f));
        g.fillRoundedRectangle(box, 4.0f);
        g.setColour(c.withAlpha(0.65f));
        g.drawRoundedRectangle(box, 4.0f, 1.0f);
        g.setColour(kLightText);
        g.drawText(labels[i],
                   juce::Rectangle<int>(juce::roundToInt(box.getX()), juce::roundToInt(box.getY()),
                                        juce::roundToInt(box.getWidth()), 16),
                   juce::Justification::centred, false);
    }
}

} // namespace cvl::plugin
