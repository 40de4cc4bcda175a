// The impulse-response plot: the decoded response's peak envelope in dB over time, its grids,
// the parts the trim removes, the decay fade and the two draggable trim markers.

#include "plugin/editor/PluginEditor.h"
#include "plugin/editor/Palette.h"

#include <algorithm>
#include <cmath>

namespace cvl::plugin
{
namespace
{


constexpr float kFloorDb = -60.0f;
constexpr double kNoFadeSeconds = 20.0;
// More ticks than any length can ask for: a guard against a length the step rule cannot serve.
constexpr int kMaxTimeTicks = 64;


/** Height of a level in dB on the plot: 0 dB and above at the top, -60 dB and below at the bottom. */
float levelY(float db, float top, float height) noexcept
{
    const float fraction = db / kFloorDb;
    return top + (fraction >= 0.0f ? std::min(fraction, 1.0f) : 0.0f) * height;
}

/** Step of the time grid for a response of `seconds`: about six divisions of 1, 2, 2.5 or 5
    times a power of ten. */
double timeGridStep(double seconds) noexcept
{
    const double rough = std::max(0.0001, seconds / 6.0);
    const double base = std::pow(10.0, std::floor(std::log10(rough)));
    for (const double m : { 1.0, 2.0, 2.5, 5.0 })
        if (m * base >= rough)
            return m * base;
    return 10.0 * base;
}

int timeGridDecimals(double step) noexcept
{
    const double mantissa = step / std::pow(10.0, std::floor(std::log10(step)));
    return (std::abs(mantissa - 2.5) <= 1e-9 ? 1 : 0) + (step < 1.0 ? 1 : 0);
}

void drawLabelBox(juce::Graphics& g, juce::Rectangle<float> box, const juce::String& text, bool outlined)
{
    g.setColour(kLabelBox.withAlpha(0.88f));
    g.fillRoundedRectangle(box, 4.0f);
    if (outlined)
    {
        g.setColour(kOrange.withAlpha(0.65f));
        g.drawRoundedRectangle(box, 4.0f, 1.0f);
    }
    g.setColour(kLightText);
    g.drawText(text, juce::Rectangle<int>(juce::roundToInt(box.getX()), juce::roundToInt(box.getY()),
                                          juce::roundToInt(box.getWidth()), juce::roundToInt(box.getHeight())),
               juce::Justification::centred, false);
}

} // namespace

std::pair<std::size_t, std::size_t> PluginEditor::peakBins(std::size_t peakCount, std::size_t column,
                                                          std::size_t columns) noexcept
{
    if (peakCount == 0 || columns == 0 || column >= columns)
        return { 0, 0 };
    const std::size_t first = peakCount * column / columns;
    return { first, std::min(peakCount, std::max(first + 1, peakCount * (column + 1) / columns)) };
}

juce::Line<float> PluginEditor::fadeLine(juce::Rectangle<float> plot) const
{
    const double f = graphRawValue("ir.fadeSeconds");
    const auto span = trimSpan();
    const double fadeEnd = std::min(span.end, span.start + f);
    const float fadeEndDb = static_cast<float>(-60.0 * (fadeEnd - span.start) / f);
    return { trimMarkerX(0), plot.getY(), plotXAt(fadeEnd), levelY(fadeEndDb, plot.getY(), plot.getHeight()) };
}

void PluginEditor::paintImpulsePlot(juce::Graphics& g, juce::Rectangle<float> plot) const
{
    const float x = plot.getX();
    const float top = plot.getY();
    const float w = plot.getWidth();
    const float h = plot.getHeight();
    const float bottom = plot.getBottom();
    const float right = plot.getRight();

    g.setFont(boldFont(10.0f));

    // dB grid, with or without audio.
    for (const int level : { 0, -12, -24, -36, -48, -60 })
    {
        const float y = top + h * (static_cast<float>(level) / kFloorDb);
        g.setColour(kGrid);
        g.drawHorizontalLine(juce::roundToInt(y), x, right);
        g.setColour(kMutedText.withAlpha(0.65f));
        g.drawText(level == 0 ? juce::String("0 dB") : juce::String(level),
                   juce::Rectangle<int>(static_cast<int>(x) - 46, static_cast<int>(y) - 6, 40, 12),
                   juce::Justification::centredRight, false);
    }

    if (status.peaks.empty())
    {
        const bool missing = status.kind == ImpulseStatus::Kind::missing;
        const juce::String prompt = missing ? status.message.toUpperCase() + ": " + status.name
                                                  + "\nLOAD IT AGAIN OR DROP IT HERE"
                                            : juce::String("DROP A WAV OR AIFF IMPULSE RESPONSE HERE\nOR PRESS LOAD IR");
        g.setFont(boldFont(12.0f));
        g.setColour(missing ? kOrange : kMutedText);
        g.drawFittedText(prompt, plot.toNearestInt(), juce::Justification::centred, 2);
        return;
    }

    // Time grid. A length that is not a finite number has no time axis to mark.
    const double d = status.fileSeconds;
    if (std::isfinite(d))
    {
        const double step = timeGridStep(d);
        const int decimals = timeGridDecimals(step);
        int ticks = 0;
        // Accumulated, with an allowance so that the tick at the very end survives rounding.
        for (double t = 0.0; t <= d + 1e-9 && ticks < kMaxTimeTicks; t += step, ++ticks)
        {
            const float tx = plotXAt(t);
            g.setColour(kGrid);
            g.drawVerticalLine(juce::roundToInt(tx), top, bottom);
            g.setColour(kMutedText.withAlpha(0.65f));
            const juce::String label = step < 0.1 ? juce::String(juce::roundToInt(1000.0 * t)) + " ms"
                                                  : juce::String(t, decimals) + " s";
            g.drawText(label, juce::Rectangle<int>(static_cast<int>(tx) - 30, static_cast<int>(bottom) + 3, 60, 12),
                       juce::Justification::centred, false);
        }
    }

    // Waveform: the largest peak under each column; bins repeat when there are fewer peaks than
    // columns, so every column has a value.
    {
        const auto& peaks = status.peaks;
        const std::size_t n = peaks.size();
        const std::size_t columns = static_cast<std::size_t>(std::max(1, static_cast<int>(w)));
        const bool reversed = graphRawValue("ir.reverse") >= 0.5f;

        juce::Path fill;
        juce::Path line;
        fill.startNewSubPath(x, bottom);
        for (std::size_t i = 0; i < columns; ++i)
        {
            const auto [a, b] = peakBins(n, i, columns);
            float p = 0.0f;
            for (std::size_t k = a; k < b; ++k)
                p = std::max(p, peaks[reversed ? n - 1 - k : k]);

            const float db = 20.0f * std::log10(std::max(1.0e-6f, p));
            const juce::Point<float> vertex { x + (static_cast<float>(i) + 0.5f) * w / static_cast<float>(columns),
                                              levelY(db, top, h) };
            fill.lineTo(vertex);
            if (i == 0)
                line.startNewSubPath(vertex);
            else
                line.lineTo(vertex);
        }
        fill.lineTo(right, bottom);
        fill.closeSubPath();

        g.setGradientFill(juce::ColourGradient(kTeal.withAlpha(0.30f), x + w / 2.0f, top, kTeal.withAlpha(0.03f),
                                               x + w / 2.0f, bottom, false));
        g.fillPath(fill);
        g.setColour(kTeal);
        g.strokePath(line, juce::PathStrokeType(1.4f, juce::PathStrokeType::curved, juce::PathStrokeType::rounded));
    }

    // Trimmed parts.
    const float startX = trimMarkerX(0);
    const float endX = trimMarkerX(1);
    g.setColour(juce::Colours::black.withAlpha(0.62f));
    g.fillRect(juce::Rectangle<float>(x, top, startX - x, h));
    g.fillRect(juce::Rectangle<float>(endX, top, right - endX, h));

    // Decay fade, from 0 dB at the trim start to -60 dB at the fade time (or the trim end).
    const double fade = graphRawValue("ir.fadeSeconds");
    if (fade < kNoFadeSeconds && fade > 0.0)
    {
        const auto lineToFadeEnd = fadeLine(plot);
        juce::Path solid;
        solid.startNewSubPath(lineToFadeEnd.getStart());
        solid.lineTo(lineToFadeEnd.getEnd());
        juce::Path dashed;
        const float dashes[] = { 5.0f, 4.0f };
        juce::PathStrokeType(1.6f).createDashedStroke(dashed, solid, dashes, 2);
        g.setColour(kOrange.withAlpha(0.9f));
        g.fillPath(dashed);

        const float cx = (lineToFadeEnd.getStartX() + lineToFadeEnd.getEndX()) / 2.0f;
        const float halfDb = (lineToFadeEnd.getEndY() - top) / 2.0f; // half the drawn depth
        const float cy = top + halfDb;
        const float bx = cx + 8.0f < x ? x : std::min(cx + 8.0f, right - 84.0f);
        const float by = cy - 4.0f < top + 40.0f ? top + 40.0f : std::min(cy - 4.0f, bottom - 16.0f);
        drawLabelBox(g, { bx, by, 84.0f, 16.0f },
                     "FADE " + juce::String(fade, fade < 10.0 ? 2 : 1) + " s", false);
    }

    // Trim markers, start first.
    const juce::String startText = "START " + juce::String(juce::roundToInt(graphRawValue("ir.trimStartMs"))) + " ms";
    const juce::String endText = "END " + juce::String(juce::roundToInt(graphRawValue("ir.trimEndPct"))) + " %";
    for (int marker = 0; marker < 2; ++marker)
    {
        const float mx = marker == 0 ? startX : endX;
        g.setColour(kOrange.withAlpha(trimDrag == marker ? 0.35f : 0.2f));
        g.fillRect(juce::Rectangle<float>(mx - 3.0f, top, 6.0f, h));
        g.setColour(kOrange);
        g.drawLine(mx, top, mx, bottom, 1.8f);

        const juce::Rectangle<float> box = marker == 0
                                               ? juce::Rectangle<float>(std::min(startX + 4.0f, right - 74.0f),
                                                                        bottom - 20.0f, 74.0f, 16.0f)
                                               : juce::Rectangle<float>(std::max(x, endX - 78.0f), top + 4.0f,
                                                                        74.0f, 16.0f);
        drawLabelBox(g, box, marker == 0 ? startText : endText, true);
    }
}

} // namespace cvl::plugin
