// The painted parts of the editor window: header, water deck, control cards, drawer bar and
// panel, and the highlight shown while a file is dragged over the window. The graph card is
// painted by the graph card frame.
//
// Threading: message thread only.

#include "plugin/editor/PluginEditor.h"
#include "plugin/editor/Palette.h"

#include "plugin/Parameters.h"
#include "plugin/editor/Images.h"

#include <algorithm>
#include <cmath>

namespace cvl::plugin
{

namespace
{



// Fills the rectangle with a vertical linear gradient from top at its upper edge to bottom at its
// lower edge, and leaves that gradient set on the context until the next setColour or fill.
void fillVertical(juce::Graphics& g, juce::Rectangle<float> area, juce::Colour top, juce::Colour bottom)
{
    g.setGradientFill(juce::ColourGradient(top, area.getX(), area.getY(), bottom, area.getX(), area.getBottom(),
                                           false));
    g.fillRect(area);
}

} // namespace

// Paints back to front on fixed heights: header 0 to 58, water deck 58 to 654, three group cards
// 70 to 414, the graph card, the drawer bar 654 to 698, and the drawer panel 698 to 928. Only the
// width follows the component.
void PluginEditor::paint(juce::Graphics& g)
{
    const auto width = static_cast<float>(getWidth());

    paintHeader(g, { 0.0f, 0.0f, width, 58.0f });
    paintWaterDeck(g, { 0.0f, 58.0f, width, 596.0f });

    paintGroupCard(g, { 18.0f, 70.0f, 300.0f, 344.0f }, "ROOM GEOMETRY", false);
    // Only the middle card is highlighted, and its title follows impulseMode.
    paintGroupCard(g, { 332.0f, 70.0f, 240.0f, 344.0f }, impulseMode ? "TAIL FADE" : "PRIMARY DECAY", true);
    // The third card fills the rest of the width, ending 18 px from the right edge: at width 1000
    // it is max(964, 0) - 568 = 396 wide and ends at 982.
    paintGroupCard(g, { 586.0f, 70.0f, std::max(width - 36.0f, 0.0f) - 568.0f, 344.0f }, "ONSET, TONE & MIX", false);

    paintEngineeringGraph(g, graphCardBounds());
    paintDrawerBar(g, { 0.0f, 654.0f, width, 44.0f });
    if (drawerOpen)
        paintDrawerPanel(g, { 0.0f, 698.0f, width, 230.0f });
}

// Drawn after the child components, so the drop highlight covers the knobs too; nothing is drawn
// while dragHighlight is false.
void PluginEditor::paintOverChildren(juce::Graphics& g)
{
    if (! dragHighlight)
        return;

    const auto bounds = getLocalBounds().toFloat();
    // Insets 3 px, capped at half of each side, so very small bounds shrink to a line instead of
    // turning inside out: a width of 4 gives an inset of 2.
    const auto r = bounds.reduced(std::min(3.0f, bounds.getWidth() / 2.0f), std::min(3.0f, bounds.getHeight() / 2.0f));
    g.setColour(kTeal.withAlpha(0.08f));
    g.fillRoundedRectangle(r, 12.0f);
    g.setColour(kTeal);
    g.drawRoundedRectangle(r, 12.0f, 2.0f);

    // A fixed 360 × 44 box centred on the highlight holds the drop prompt.
    const auto box = juce::Rectangle<float>(360.0f, 44.0f).withCentre(r.getCentre());
    g.setColour(juce::Colour(0xff061015).withAlpha(0.92f));
    g.fillRoundedRectangle(box, 10.0f);
    g.setColour(kTeal);
    g.drawRoundedRectangle(box, 10.0f, 1.5f);

    g.setFont(boldFont(14.0f));
    g.drawText("DROP TO LOAD IMPULSE RESPONSE", box.toNearestInt(), juce::Justification::centred, false);
}

void PluginEditor::paintHeader(juce::Graphics& g, juce::Rectangle<float> area) const
{
    fillVertical(g, area, juce::Colour(0xff101c24), juce::Colour(0xff081015));

    g.setColour(kTeal.withAlpha(0.35f));
    // The rule is drawn half a pixel above the bottom, so the 1 px line covers the last pixel row,
    // and it spans the whole component width.
    g.drawLine(0.0f, area.getBottom() - 0.5f, static_cast<float>(getWidth()), area.getBottom() - 0.5f, 1.0f);

    // The image helper draws at full opacity whatever colour the line above left set.
    drawImageOpaque(g, logo, { 416.0f, -6.0f, 128.0f, 43.0f }, juce::RectanglePlacement::centred);

    g.setColour(kLightText);
    g.setFont(boldFont(20.0f));
    // Text boxes use fixed positions, so the header must sit at the component's origin.
    g.drawText("CORVALE", juce::Rectangle<int>(22, 10, 200, 24), juce::Justification::centredLeft, false);

    g.setColour(kTeal.withAlpha(0.85f));
    g.setFont(boldFont(11.0f));
    g.drawText(impulseMode ? "OPAL MERIDIAN  |  IMPULSE RESPONSE ENGINE" : "OPAL MERIDIAN  |  ALGORITHMIC ROOM ENGINE",
               juce::Rectangle<int>(22, 33, 380, 16), juce::Justification::centredLeft, false);
}

void PluginEditor::paintWaterDeck(juce::Graphics& g, juce::Rectangle<float> area) const
{
    // A loaded strip image covers the whole deck; otherwise a gradient with seven concentric
    // ellipses is drawn.
    if (waterStrip.isValid())
    {
        drawImageOpaque(g, waterStrip, area, juce::RectanglePlacement::fillDestination);
        return;
    }

    fillVertical(g, area, juce::Colour(0xff0b2933), juce::Colour(0xff06151c));
    const float cx = area.getCentreX();
    const float cy = area.getY() + 184.0f;
    for (int i = 1; i <= 7; ++i)
    {
        // Ring i has half-sizes 78.3i by 41.76i and alpha 0.077/i, so outer rings are larger and
        // fainter: ring 7 is 548.1 by 292.32 at alpha 0.011.
        const float halfWidth = 78.3f * static_cast<float>(i);
        const float halfHeight = 41.76f * static_cast<float>(i);
        g.setColour(kTeal.withAlpha(0.077f / static_cast<float>(i)));
        g.drawEllipse(cx - halfWidth, cy - halfHeight, 2.0f * halfWidth, 2.0f * halfHeight, 1.2f);
    }
}

void PluginEditor::paintGroupCard(juce::Graphics& g, juce::Rectangle<float> area, juce::String const& title,
                                  bool highlighted) const
{
    // Highlighted cards get a denser fill (0.62 against 0.48) and a thicker teal outline.
    g.setColour(juce::Colour(0xff041016).withAlpha(highlighted ? 0.62f : 0.48f));
    g.fillRoundedRectangle(area, 10.0f);

    if (highlighted)
    {
        g.setColour(kTeal.withAlpha(0.55f));
        // The outline is inset half a pixel, moving the centred stroke inward onto the filled
        // shape.
        g.drawRoundedRectangle(area.reduced(0.5f), 10.0f, 1.5f);
    }
    else
    {
        g.setColour(juce::Colour(0xff255b6b).withAlpha(0.65f));
        g.drawRoundedRectangle(area.reduced(0.5f), 10.0f, 1.0f);
    }

    const float x = area.getX(), y = area.getY(), w = area.getWidth();
    // The title band is 28 px tall, or the card's height if that is less; the separator is drawn
    // at its bottom.
    const float titleHeight = std::min(area.getHeight(), 28.0f);
    g.setColour(highlighted ? kTeal : kMutedText);
    g.setFont(boldFont(11.5f));
    // The title box is inset 12 px on each side, with its width clamped at 0.
    g.drawText(title,
               juce::Rectangle<int>(juce::roundToInt(x + 12.0f), juce::roundToInt(y),
                                    juce::roundToInt(std::max(w - 24.0f, 0.0f)), juce::roundToInt(titleHeight)),
               juce::Justification::centred, false);

    g.setColour(juce::Colour(0xff18333d));
    g.drawLine(x + 14.0f, y + titleHeight, x + w - 14.0f, y + titleHeight, 1.0f);
}

void PluginEditor::paintDrawerBar(juce::Graphics& g, juce::Rectangle<float> area) const
{
    g.setColour(juce::Colour(0xff0a1319));
    g.fillRect(area);
    g.setColour(juce::Colour(0xff193541));
    const auto width = static_cast<float>(getWidth());
    g.drawLine(0.0f, area.getY(), width, area.getY(), 1.0f);
    g.drawLine(0.0f, area.getBottom() - 0.5f, width, area.getBottom() - 0.5f, 1.0f);

    // Quality is 1 when the parameter is missing; a present value is rounded and clamped, so the
    // index into kQualityNames is always 0, 1 or 2.
    int quality = 1;
    if (const auto* raw = processor.getParameters().getRawParameterValue("quality.mode"))
        quality = static_cast<int>(juce::jlimit(0.0f, 2.0f, std::round(raw->load())));
    const auto text = juce::String("QUALITY: ") + kQualityNames[quality] + "   |   SEED: "
                    + juce::String(static_cast<juce::uint64>(processor.getSeed()));

    g.setColour(kMutedText);
    g.setFont(boldFont(11.0f));
    const auto right = static_cast<int>(area.getX() + area.getWidth());
    // The text box is 300 px wide and ends 20 px from the bar's right edge, with the text
    // right-aligned inside it.
    g.drawText(text, juce::Rectangle<int>(right - 320, static_cast<int>(area.getY()), 300, static_cast<int>(area.getHeight())),
               juce::Justification::centredRight, false);
}

void PluginEditor::paintDrawerPanel(juce::Graphics& g, juce::Rectangle<float> area) const
{
    if (waterStrip.isValid())
        drawImageOpaque(g, waterStrip, area, juce::RectanglePlacement::fillDestination);
    else
    {
        g.setColour(juce::Colour(0xff090d11));
        g.fillRect(area);
    }

    static const char* const titles[] = { "DECAY RATIOS", "EARLY / LATE LEVELS", "ONSET", "ROOM SEED & QUALITY" };
    // Four equal cards with 18 px outer margins and three 12 px gaps: width 1000 gives (964 - 36)
    // / 4 = 232, and 18 + 4 × 232 + 36 = 982 leaves 18 px on the right.
    const float cardWidth = (std::max(area.getWidth() - 36.0f, 0.0f) - 36.0f) / 4.0f;
    // Cards are inset 12 px at the top and bottom, with the height clamped at 0.
    const float cardHeight = std::max(area.getHeight() - 24.0f, 0.0f);
    for (int k = 0; k < 4; ++k)
        paintGroupCard(g, { area.getX() + 18.0f + static_cast<float>(k) * (cardWidth + 12.0f), area.getY() + 12.0f,
                            cardWidth, cardHeight },
                       titles[k], false);
}

} // namespace cvl::plugin
