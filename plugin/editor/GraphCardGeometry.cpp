// The graph card's shared geometry and its mouse handling: the fixed plot rectangles, the impulse
// plot's time axis and trim markers, the sculptor's decay and frequency axes and nodes, the drag
// laws that turn a pointer position into a parameter value, and the four mouse handlers.

#include "plugin/editor/PluginEditor.h"

#include "dsp/AudioEngine.h"
#include "dsp/EngineTypes.h"

#include <algorithm>
#include <cmath>

namespace cvl::plugin
{
namespace
{

// The impulse plot's left edge and width are also the constants of its time axis.
constexpr double kImpulseLeft = 66.0;
constexpr double kImpulseWidth = 630.0;

// Decay axis: logarithmic from 0.08 s (bottom edge) to 25 s (top edge).
constexpr float kDecayAxisBottomSeconds = 0.08f;
constexpr float kDecayAxisTopSeconds = 25.0f;
constexpr float kDecayAxisRatio = 312.5f; // top / bottom

// Positions of 125 Hz, 1 kHz and 8 kHz on the 20 Hz .. 20 kHz axis: the damping designer's
// probe frequencies, where the nodes sit.
constexpr std::array<float, 3> kNodeFractions { 0.26529333f, 0.56632334f, 0.86735332f };

constexpr float kNodeReach = 14.0f;
constexpr float kMarkerReach = 8.0f;

constexpr std::size_t kDecayKnob = 0;
constexpr std::size_t kBrightnessKnob = 6;
constexpr std::size_t kLowDecayKnob = 8;
constexpr std::size_t kHighDecayKnob = 9;

// Knob that each decay node (low, mid, high) sets.
constexpr std::array<std::size_t, 3> kNodeKnobs { kLowDecayKnob, kDecayKnob, kHighDecayKnob };

constexpr const char* kTrimStartId = "ir.trimStartMs";
constexpr const char* kTrimEndId = "ir.trimEndPct";

/** clamp that sends a value that is not a number to the lower limit. */
template <typename T>
T clampOrLow(T value, T low, T high) noexcept
{
    return value >= low ? std::min(value, high) : low;
}

void resetParameter(juce::RangedAudioParameter& parameter)
{
    parameter.beginChangeGesture();
    parameter.setValueNotifyingHost(parameter.getDefaultValue());
    parameter.endChangeGesture();
}

} // namespace

juce::Rectangle<float> PluginEditor::graphPlotBounds() const
{
    return { 66.0f, 476.0f, 828.0f, 154.0f };
}

juce::Rectangle<float> PluginEditor::impulsePlotBounds() const
{
    return { 66.0f, 478.0f, 630.0f, 148.0f };
}

float PluginEditor::plotXAt(double seconds) const
{
    const double d = status.fileSeconds;
    if (!(d > 0.0))
        return static_cast<float>(kImpulseLeft);
    return static_cast<float>(kImpulseLeft + kImpulseWidth * clampOrLow(seconds / d, 0.0, 1.0));
}

double PluginEditor::plotSecondsAt(float x) const
{
    const float fraction = clampOrLow((x - static_cast<float>(kImpulseLeft)) / static_cast<float>(kImpulseWidth),
                                      0.0f, 1.0f);
    return static_cast<double>(fraction) * status.fileSeconds;
}

PluginEditor::TrimSpan PluginEditor::trimSpan() const
{
    const double d = status.fileSeconds;
    TrimSpan span;
    span.start = std::min(d, static_cast<double>(graphRawValue(kTrimStartId)) / 1000.0);
    span.end = span.start + (d - span.start) * static_cast<double>(graphRawValue(kTrimEndId)) / 100.0;
    return span;
}

float PluginEditor::trimMarkerX(int marker) const
{
    const auto span = trimSpan();
    return plotXAt(marker == 0 ? span.start : span.end);
}

void PluginEditor::dragTrimMarker(int marker, float x)
{
    if (marker != 0 && marker != 1)
        return;

    const double t = plotSecondsAt(x);
    double value = 0.0;
    if (marker == 1)
    {
        const double d = status.fileSeconds;
        const double s = std::min(d, static_cast<double>(graphRawValue(kTrimStartId)) / 1000.0);
        const double span = d - s;
        value = clampOrLow(span > 0.0 ? (t - s) / span * 100.0 : 100.0, 1.0, 100.0);
    }
    else
    {
        value = clampOrLow(1000.0 * t, 0.0, 500.0);
    }

    if (auto* parameter = trimParameter(marker))
        parameter->setValueNotifyingHost(parameter->convertTo0to1(static_cast<float>(value)));
    repaint(graphCardBounds().toNearestInt());
}

dsp::DampingDesigner::BandDecay PluginEditor::displayedBands() const
{
    const double rt60 = graphRawValue("room.rt60");
    const double lowRatio = knobs[kLowDecayKnob].slider.getValue();

    dsp::ReverbParameters record;
    record.rt60Seconds = rt60;
    record.lowDecayRatio = lowRatio;
    record.highDecayRatio = knobs[kHighDecayKnob].slider.getValue();
    record.brightness = knobs[kBrightnessKnob].slider.getValue() / 100.0;
    return dsp::DampingDesigner::bandDecay(rt60, lowRatio, dsp::AudioEngine::effectiveHighRatio(record));
}

float PluginEditor::decayAxisFraction(float seconds) noexcept
{
    if (!(seconds >= kDecayAxisBottomSeconds))
        return 0.0f;
    return std::log(std::min(seconds, kDecayAxisTopSeconds) / kDecayAxisBottomSeconds) / std::log(kDecayAxisRatio);
}

float PluginEditor::decaySecondsAtY(float y, juce::Rectangle<float> plot) noexcept
{
    const float u = (plot.getBottom() - y) / std::max(plot.getHeight(), 1.0f);
    if (!(u >= 0.0f))
        return kDecayAxisBottomSeconds;
    return kDecayAxisBottomSeconds * std::pow(kDecayAxisRatio, std::min(u, 1.0f));
}

float PluginEditor::frequencyAxisFraction(float hz) noexcept
{
    if (!(hz >= 20.0f))
        return 0.0f;
    return std::log(std::min(hz, 20000.0f) / 20.0f) / std::log(1000.0f);
}

float PluginEditor::frequencyAtFraction(float fraction) noexcept
{
    if (!(fraction >= 0.0f))
        return 20.0f;
    return 20.0f * std::pow(1000.0f, std::min(fraction, 1.0f));
}

std::array<juce::Point<float>, 3> PluginEditor::decayNodePositions(juce::Rectangle<float> plot) const
{
    const auto bands = displayedBands();
    const std::array<double, 3> decays { bands.low, bands.mid, bands.high };
    std::array<juce::Point<float>, 3> nodes;
    for (std::size_t i = 0; i < nodes.size(); ++i)
        nodes[i] = { plot.getX() + plot.getWidth() * kNodeFractions[i],
                     plot.getBottom() - plot.getHeight() * decayAxisFraction(static_cast<float>(decays[i])) };
    return nodes;
}

int PluginEditor::hitTestDecayNode(juce::Point<float> p, juce::Rectangle<float> plot) const
{
    // First node within reach in the order low, mid, high, even when a later one is nearer.
    const auto nodes = decayNodePositions(plot);
    for (std::size_t i = 0; i < nodes.size(); ++i)
        if (p.getDistanceFrom(nodes[i]) <= kNodeReach)
            return static_cast<int>(i);
    return -1;
}

void PluginEditor::updateParameterFromGraphDrag(int node, juce::Point<float> p, juce::Rectangle<float> plot)
{
    const double v = decaySecondsAtY(p.y, plot);
    const double rt = knobs[kDecayKnob].slider.getValue();

    switch (node)
    {
        case 0:
            knobs[kLowDecayKnob].slider.setValue(std::clamp(v / std::max(rt, 0.15), 0.25, 4.0),
                                                 juce::sendNotificationSync);
            break;
        case 1:
            knobs[kDecayKnob].slider.setValue(std::clamp(v, 0.15, 20.0), juce::sendNotificationSync);
            break;
        case 2:
        {
            const double tilt = std::exp2(knobs[kBrightnessKnob].slider.getValue() / 100.0);
            knobs[kHighDecayKnob].slider.setValue(std::clamp(v / std::max(rt * tilt, 0.15), 0.25, 4.0),
                                                  juce::sendNotificationSync);
            break;
        }
        default:
            break;
    }
    repaint(graphCardBounds().toNearestInt());
}

int PluginEditor::hitTestTrimMarker(juce::Point<float> p) const
{
    if (status.peaks.empty())
        return -1;
    // The impulse plot, widened by the reach on each side.
    if (!(p.x >= 58.0f && p.x < 704.0f && p.y >= 478.0f && p.y < 626.0f))
        return -1;

    const float startX = trimMarkerX(0);
    const float endX = trimMarkerX(1);
    const float toStart = std::abs(p.x - startX);
    const float toEnd = std::abs(p.x - endX);
    // The nearer marker wins; on a tie (markers on top of each other) the side of the pointer
    // decides, so a marker pushed against the other can always be pulled back out.
    if (toEnd <= kMarkerReach && (toStart > toEnd || p.x >= endX))
        return 1;
    return toStart <= kMarkerReach ? 0 : -1;
}

void PluginEditor::resetToDefault(std::size_t knobIndex)
{
    if (knobIndex < knobs.size() && knobs[knobIndex].parameterId != nullptr)
        if (auto* parameter = processor.getParameters().getParameter(knobs[knobIndex].parameterId))
            resetParameter(*parameter);
    repaint(graphCardBounds().toNearestInt());
}

float PluginEditor::graphRawValue(const char* id) const
{
    const auto* value = processor.getParameters().getRawParameterValue(id);
    return value != nullptr ? value->load() : 0.0f;
}

juce::RangedAudioParameter* PluginEditor::trimParameter(int marker) const
{
    if (marker != 0 && marker != 1)
        return nullptr;
    return processor.getParameters().getParameter(marker == 0 ? kTrimStartId : kTrimEndId);
}

juce::RangedAudioParameter* PluginEditor::decayNodeParameter(int node) const
{
    if (node < 0 || node > 2)
        return nullptr;
    const char* id = knobs[kNodeKnobs[static_cast<std::size_t>(node)]].parameterId;
    return id != nullptr ? processor.getParameters().getParameter(id) : nullptr;
}

void PluginEditor::endGraphGestures()
{
    if (decayGesture != nullptr)
        decayGesture->endChangeGesture();
    decayGesture = nullptr;
    decayDrag = -1;

    if (trimDrag >= 0)
        if (auto* parameter = trimParameter(trimDrag))
            parameter->endChangeGesture();
    trimDrag = -1;
}

void PluginEditor::mouseDown(const juce::MouseEvent& event)
{
    if (graphTab != GraphTab::primary)
        return;

    const auto pos = event.position;
    if (impulseMode)
    {
        trimDrag = hitTestTrimMarker(pos);
        if (auto* parameter = trimParameter(trimDrag))
            parameter->beginChangeGesture();
        return;
    }

    decayDrag = hitTestDecayNode(pos, graphPlotBounds());
    // The knob's binding writes each step without a gesture of its own, so the drag holds one
    // open from press to release: the host records the whole drag as one edit.
    if (decayGesture == nullptr)
        if ((decayGesture = decayNodeParameter(decayDrag)) != nullptr)
            decayGesture->beginChangeGesture();
}

void PluginEditor::mouseDrag(const juce::MouseEvent& event)
{
    const auto pos = event.position;
    if (trimDrag >= 0)
    {
        dragTrimMarker(trimDrag, pos.x);
        return;
    }
    if (graphTab != GraphTab::primary)
        return;
    if (decayDrag >= 0)
        updateParameterFromGraphDrag(decayDrag, pos, graphPlotBounds());
}

void PluginEditor::mouseUp(const juce::MouseEvent&)
{
    endGraphGestures();
}

void PluginEditor::mouseDoubleClick(const juce::MouseEvent& event)
{
    if (graphTab != GraphTab::primary)
        return;

    const auto pos = event.position;
    if (impulseMode)
    {
        const int marker = hitTestTrimMarker(pos);
        auto* parameter = trimParameter(marker);
        if (parameter == nullptr)
            return;
        // The second press of the double click opened a drag gesture; close it so that the
        // reset is a gesture of its own rather than one nested inside another.
        endGraphGestures();
        resetParameter(*parameter);
        repaint(graphCardBounds().toNearestInt());
        return;
    }

    const int node = hitTestDecayNode(pos, graphPlotBounds());
    if (node < 0)
        return;
    endGraphGestures();
    resetToDefault(kNodeKnobs[static_cast<std::size_t>(node)]);
}

} // namespace cvl::plugin
