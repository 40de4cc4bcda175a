#include "plugin/editor/LookAndFeel.h"
#include "plugin/editor/Palette.h"

#include <algorithm>
#include <cmath>

namespace cvl::plugin
{

namespace
{

// The look and feel's own shades (ARGB); the shared palette is in Palette.h.
const juce::Colour kInertAccent { 0xff5a7078 };
const juce::Colour kMinorTick { 0xff2a4854 };
const juce::Colour kKnobTrack { 0xff102630 };
const juce::Colour kBodyTop { 0xff30424c };
const juce::Colour kBodyBottom { 0xff11191f };
const juce::Colour kCapLight { 0xff23333c };
const juce::Colour kCapDark { 0xff0d151a };
const juce::Colour kRidge { 0xff0a1014 };
const juce::Colour kCapRim { 0xff4a6775 };
const juce::Colour kPillTop { 0xff2c3d46 };
const juce::Colour kPillBottom { 0xff10181d };
const juce::Colour kLedWell { 0xff0b1115 };
const juce::Colour kButtonOffTop { 0xff162229 };
const juce::Colour kButtonOffBottom { 0xff0c1318 };
const juce::Colour kButtonOnTop { 0xff163d48 };
const juce::Colour kButtonOnBottom { 0xff0b2229 };
const juce::Colour kButtonIdleOutline { 0xff29424e };
const juce::Colour kValueBoxBackground { 0xff071217 };
const juce::Colour kValueBoxOutline { 0xff193540 };
const juce::Colour kValueBoxEditing { 0xff061015 };

// Inert knobs are drawn at this fraction of every alpha (except the drop shadow).
constexpr float kInertAlpha = 0.38f;

constexpr float kButtonCorner = 6.0f;


bool knobFlag(const juce::Slider& slider, const char* name)
{
    return static_cast<bool>(slider.getProperties().getWithDefault(juce::Identifier(name), false));
}

juce::Rectangle<float> circle(juce::Point<float> centre, float radius)
{
    return { centre.x - radius, centre.y - radius, 2.0f * radius, 2.0f * radius };
}

void strokeArc(juce::Graphics& g, juce::Point<float> centre, float radius, float fromAngle, float toAngle,
               float thickness)
{
    juce::Path arc;
    arc.addCentredArc(centre.x, centre.y, radius, radius, 0.0f, fromAngle, toAngle, true);
    g.strokePath(arc, juce::PathStrokeType(thickness, juce::PathStrokeType::curved, juce::PathStrokeType::rounded));
}

// A straight, flat-ended line along the ray at `angle` (clockwise from twelve o'clock) between
// two radii.
void drawRadialLine(juce::Graphics& g, juce::Point<float> centre, float angle, float innerRadius,
                    float outerRadius, float thickness)
{
    g.drawLine(juce::Line<float>(centre.getPointOnCircumference(innerRadius, angle),
                                 centre.getPointOnCircumference(outerRadius, angle)),
               thickness);
}

} // namespace

ReverbLookAndFeel::ReverbLookAndFeel()
{
    setColour(juce::ResizableWindow::backgroundColourId, juce::Colour(0xff06151c));
    setColour(juce::Label::textColourId, kLightText);
    setColour(juce::TextEditor::backgroundColourId, juce::Colour(0xff071015));
    setColour(juce::TextEditor::textColourId, kTeal);
    setColour(juce::TextEditor::outlineColourId, juce::Colour(0xff1e424e));
    setColour(juce::TextEditor::focusedOutlineColourId, kTeal);
}

void ReverbLookAndFeel::drawButtonBackground(juce::Graphics& g, juce::Button& button, const juce::Colour&,
                                             bool highlighted, bool down)
{
    const auto b = button.getLocalBounds().toFloat().reduced(1.5f);
    const bool on = button.getToggleState();

    g.setGradientFill(juce::ColourGradient(on ? kButtonOnTop : kButtonOffTop, b.getX(), b.getY(),
                                           on ? kButtonOnBottom : kButtonOffBottom, b.getX(), b.getBottom(), false));
    g.fillRoundedRectangle(b, kButtonCorner);

    const auto outline = b.reduced(0.5f);
    if (on)
    {
        // A selected button keeps its full outline even when disabled: it still shows the choice.
        g.setColour(kTeal.withAlpha(0.22f));
        g.drawRoundedRectangle(outline, kButtonCorner, 3.0f);
        g.setColour(kTeal);
        g.drawRoundedRectangle(outline, kButtonCorner, 1.6f);
    }
    else
    {
        auto colour = highlighted ? kTeal.withAlpha(0.65f) : kButtonIdleOutline;
        if (! button.isEnabled())
            colour = colour.withMultipliedAlpha(0.45f);
        g.setColour(colour);
        g.drawRoundedRectangle(outline, kButtonCorner, 1.0f);
    }

    if (down)
    {
        g.setColour(juce::Colours::white.withAlpha(0.1f));
        g.fillRoundedRectangle(b, kButtonCorner);
    }
}

void ReverbLookAndFeel::drawButtonText(juce::Graphics& g, juce::TextButton& button, bool highlighted, bool)
{
    juce::Colour colour;
    if (! button.isEnabled())
        colour = kMutedText.withAlpha(0.35f);
    else if (button.getToggleState())
        colour = kTeal;
    else if (highlighted)
        colour = kLightText;
    else
        colour = kMutedText.brighter(0.25f);

    g.setColour(colour);
    g.setFont(boldFont(11.5f));
    g.drawText(button.getButtonText(), button.getLocalBounds(), juce::Justification::centred, false);
}

void ReverbLookAndFeel::drawToggleButton(juce::Graphics& g, juce::ToggleButton& button, bool highlighted, bool down)
{
    const auto b = button.getLocalBounds().toFloat().reduced(2.0f);
    const float h = b.getHeight();
    const bool on = button.getToggleState(); // true while bypassed

    // Pill.
    g.setGradientFill(juce::ColourGradient(kPillTop, b.getX(), b.getY(), kPillBottom, b.getX(), b.getBottom(), false));
    g.fillRoundedRectangle(b, h / 2.0f);

    const auto accent = on ? kOrange : kTeal;

    // Outline, brighter under the mouse.
    g.setColour(accent.withAlpha(highlighted ? 0.85f : 0.55f));
    g.drawRoundedRectangle(b.reduced(1.0f), (h - 2.0f) / 2.0f, 1.5f);

    // LED: a dark well, a soft ring with a crisp ring over it, and a dot in the middle.
    const auto well = juce::Rectangle<float>(b.getX() + 5.0f, b.getY() + 4.0f, h - 8.0f, h - 8.0f);
    g.setColour(kLedWell);
    g.fillEllipse(well);
    const auto ring = well.reduced(3.2f);
    g.setColour(accent.withAlpha(on ? 0.35f : 0.2f));
    g.drawEllipse(ring, 4.0f);
    g.setColour(accent);
    g.drawEllipse(ring, 1.8f);
    g.fillEllipse(circle(well.getCentre(), 2.5f));

    // State text, right of the LED.
    auto textArea = b;
    textArea.removeFromLeft(std::min(textArea.getWidth(), h + 2.0f));
    textArea.removeFromRight(std::min(textArea.getWidth(), 8.0f));
    g.setColour(on ? kOrange : kLightText);
    g.setFont(boldFont(12.0f));
    g.drawText(on ? "BYPASSED" : "ACTIVE", textArea.toNearestInt(), juce::Justification::centred, false);

    if (down)
    {
        g.setColour(juce::Colours::white.withAlpha(0.08f));
        g.fillRoundedRectangle(b, h / 2.0f);
    }
}

void ReverbLookAndFeel::drawRotarySlider(juce::Graphics& g, int x, int y, int width, int height, float position,
                                         float startAngle, float endAngle, juce::Slider& slider)
{
    // 1. Bounds: the area less 4 px on every side; too small a knob is not drawn at all.
    const float w = static_cast<float>(std::max(width - 8, 0));
    const float h = static_cast<float>(std::max(height - 8, 0));
    if (std::min(w, h) <= 8.0f)
        return;
    const float r = std::min(w, h) / 2.0f;
    const juce::Point<float> centre(static_cast<float>(x) + 4.0f + w / 2.0f, static_cast<float>(y) + 4.0f + h / 2.0f);

    // 2. Flags. An inert knob is dimmed throughout and loses the teal accent.
    const bool hero = knobFlag(slider, knobflags::hero);
    const bool bipolar = knobFlag(slider, knobflags::bipolar);
    const bool inert = knobFlag(slider, knobflags::inert);
    const float m = inert ? kInertAlpha : 1.0f;
    const auto accent = (inert ? kInertAccent : kTeal).withMultipliedAlpha(m);

    // 3. Hero glow, fading out just beyond the tick ring.
    if (hero)
    {
        g.setGradientFill(juce::ColourGradient(accent.withAlpha(0.18f * m), centre.x, centre.y,
                                               juce::Colours::transparentBlack, centre.x + 1.15f * r, centre.y, true));
        g.fillEllipse(circle(centre, 1.08f * r));
    }

    // 4. Ticks over the travel; the ends and the centre are major.
    const int ticks = hero ? 25 : 15;
    for (int i = 0; i < ticks; ++i)
    {
        const bool major = i == 0 || i == ticks - 1 || i == ticks / 2;
        const float angle = startAngle + static_cast<float>(i) / static_cast<float>(ticks - 1) * (endAngle - startAngle);
        g.setColour((major ? kMutedText : kMinorTick).withMultipliedAlpha(m));
        drawRadialLine(g, centre, angle, 0.90f * r, 0.98f * r, major ? 1.6f : 1.0f);
    }

    // 5. Track.
    const float thickness = hero ? 4.5f : 3.2f;
    g.setColour(kKnobTrack.withMultipliedAlpha(m));
    strokeArc(g, centre, 0.82f * r, startAngle, endAngle, thickness);

    // 6. Value arc from the start (or, bipolar, from the centre of the travel) to the value,
    //    a wide faint stroke under the solid one. None when the value sits on the origin.
    const float valueAngle = startAngle + position * (endAngle - startAngle);
    const float origin = bipolar ? (startAngle + endAngle) / 2.0f : startAngle;
    if (std::abs(valueAngle - origin) > 0.005f)
    {
        const float from = std::min(valueAngle, origin);
        const float to = std::max(valueAngle, origin);
        g.setColour(accent.withAlpha(0.28f * m));
        strokeArc(g, centre, 0.82f * r, from, to, 2.4f * thickness);
        g.setColour(accent);
        strokeArc(g, centre, 0.82f * r, from, to, thickness);
    }

    // 7. Drop shadow, below and right of the body; not dimmed, so inert knobs still sit on the panel.
    const float bodyRadius = 0.68f * r;
    g.setColour(juce::Colours::black.withAlpha(0.55f));
    g.fillEllipse(circle(centre, bodyRadius).translated(1.5f, 3.0f));

    // 8. Body, lit from above.
    g.setGradientFill(juce::ColourGradient(kBodyTop.withMultipliedAlpha(m), centre.x, centre.y - bodyRadius,
                                           kBodyBottom.withMultipliedAlpha(m), centre.x, centre.y + bodyRadius, false));
    g.fillEllipse(circle(centre, bodyRadius));

    // 9. Grip ridges around the body's edge, fixed to the knob.
    const int ridges = hero ? 48 : 32;
    g.setColour(kRidge.withAlpha(0.65f * m));
    for (int j = 0; j < ridges; ++j)
    {
        const float angle = juce::MathConstants<float>::twoPi * static_cast<float>(j) / static_cast<float>(ridges);
        drawRadialLine(g, centre, angle, 0.86f * bodyRadius, 0.98f * bodyRadius, 1.1f);
    }

    // 10. Cap: a radial gradient lit from the upper left, with a faint rim.
    const float capRadius = 0.82f * bodyRadius;
    g.setGradientFill(juce::ColourGradient(kCapLight.withMultipliedAlpha(m), centre.x - 0.3f * capRadius,
                                           centre.y - 0.5f * capRadius, kCapDark.withMultipliedAlpha(m),
                                           centre.x + 0.5f * capRadius, centre.y + 0.7f * capRadius, true));
    g.fillEllipse(circle(centre, capRadius));
    g.setColour(kCapRim.withAlpha(0.45f * m));
    g.drawEllipse(circle(centre, capRadius), 1.0f);

    // 11-12. Pointer at the value, with a light tip.
    g.setColour(accent);
    drawRadialLine(g, centre, valueAngle, 0.28f * capRadius, 0.82f * capRadius, hero ? 2.6f : 2.0f);
    g.setColour(kLightText.withMultipliedAlpha(m));
    g.fillEllipse(circle(centre.getPointOnCircumference(0.82f * capRadius, valueAngle), hero ? 3.2f : 2.2f));
}

juce::Label* ReverbLookAndFeel::createSliderTextBox(juce::Slider& slider)
{
    // Every colour the box shows is set on the label itself, so a box made for a knob that was
    // built before this look and feel reached it comes out right once the slider is told of the
    // change and asks again.
    auto* label = juce::LookAndFeel_V4::createSliderTextBox(slider);
    const bool hero = knobFlag(slider, knobflags::hero);
    const bool inert = knobFlag(slider, knobflags::inert);

    label->setFont(boldFont(hero ? 15.0f : 12.0f));
    label->setJustificationType(juce::Justification::centred);

    label->setColour(juce::Label::textColourId, inert ? kMutedText.withAlpha(0.5f) : hero ? kTeal : kLightText);
    label->setColour(juce::Label::backgroundColourId, kValueBoxBackground.withAlpha(0.75f));
    label->setColour(juce::Label::outlineColourId, kValueBoxOutline.withAlpha(hero ? 0.8f : 0.4f));
    // The in-place editor opened to type a value copies these from the label.
    label->setColour(juce::TextEditor::textColourId, kTeal);
    label->setColour(juce::TextEditor::backgroundColourId, kValueBoxEditing);
    label->setColour(juce::TextEditor::outlineColourId, kTeal);
    return label;
}

} // namespace cvl::plugin
