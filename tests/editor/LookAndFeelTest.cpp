// The look and feel renders each control state into an image; the checks are pixel facts that
// would come out wrong if the state were ignored (a teal value arc on an active knob and none
// on an inert one, an orange LED while bypassed, and so on).

#include "plugin/editor/LookAndFeel.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>

using cvl::plugin::ReverbLookAndFeel;
namespace knobflags = cvl::plugin::knobflags;

namespace
{

// Every canvas is filled with this, so "nothing drawn" checks compare against it.
const juce::Colour kBackground { 0xff06151c }; // the window background the controls sit on
const juce::Colour kTeal { 0xff22e6d6 };
const juce::Colour kOrange { 0xfff5a623 };
const juce::Colour kLightText { 0xffe8f2f5 };
const juce::Colour kTrack { 0xff102630 };

// Sum of absolute channel differences, alpha included, from 0 to 1020. For example, teal against
// the background gives 28 + 209 + 186 + 0 = 423.
int distance(juce::Colour a, juce::Colour b)
{
    return std::abs(a.getRed() - b.getRed()) + std::abs(a.getGreen() - b.getGreen())
         + std::abs(a.getBlue() - b.getBlue()) + std::abs(a.getAlpha() - b.getAlpha());
}

::testing::AssertionResult near(juce::Colour actual, juce::Colour expected, int tolerance = 4)
{
    if (distance(actual, expected) <= tolerance)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "colour " << actual.toDisplayString(true) << " is not near "
                                         << expected.toDisplayString(true);
}

// An opaque fill makes every later pixel fully opaque, so it can be compared directly with the
// opaque colour constants.
juce::Image canvas(int width, int height)
{
    juce::Image image(juce::Image::ARGB, width, height, true);
    juce::Graphics g(image);
    g.fillAll(kBackground);
    return image;
}

// The Graphics inside canvas is gone by the time this second context draws, so the background is
// already committed.
juce::Image render(int width, int height, const std::function<void(juce::Graphics&)>& draw)
{
    auto image = canvas(width, height);
    juce::Graphics g(image);
    draw(g);
    return image;
}

// floor picks the pixel containing a float point, e.g. (100.7, 21.3) reads pixel (100, 21).
juce::Colour pixel(const juce::Image& image, juce::Point<float> p)
{
    return image.getPixelAt(static_cast<int>(std::floor(p.x)), static_cast<int>(std::floor(p.y)));
}

// Only a's area is walked, so b must be at least as large as a.
bool sameImage(const juce::Image& a, const juce::Image& b)
{
    for (int y = 0; y < a.getHeight(); ++y)
        for (int x = 0; x < a.getWidth(); ++x)
            if (a.getPixelAt(x, y) != b.getPixelAt(x, y))
                return false;
    return true;
}

// Knobs are drawn into a 200 × 200 area: radius r = 96 about (100, 100).
constexpr int kKnobSize = 200;
const juce::Point<float> kKnobCentre { 100.0f, 100.0f };
// Probes are placed as fractions of this radius: the value arc at 0.82 r, the tick ring at 0.94 r
// and the body at 0.68 r.
constexpr float kKnobRadius = 96.0f;

// Brace initialisation follows the member order hero, bipolar, inert, so { false, false, true } is
// an inert knob.
struct KnobFlags
{
    bool hero = false, bipolar = false, inert = false;
};

class Knob
{
public:
    // The flags go into the slider's properties, where the look and feel reads them. The slider is
    // never shown; drawRotarySlider is called on it directly.
    explicit Knob(KnobFlags flags)
    {
        slider.setSliderStyle(juce::Slider::RotaryHorizontalVerticalDrag);
        slider.getProperties().set(knobflags::hero, flags.hero);
        slider.getProperties().set(knobflags::bipolar, flags.bipolar);
        slider.getProperties().set(knobflags::inert, flags.inert);
    }

    juce::Image draw(ReverbLookAndFeel& laf, float position, int width = kKnobSize, int height = kKnobSize)
    {
        return render(width, height, [&](juce::Graphics& g) {
            // The slider's own rotary angles are passed in, so angleAt below measures the same
            // travel the look and feel draws.
            laf.drawRotarySlider(g, 0, 0, width, height, position, startAngle(), endAngle(), slider);
        });
    }

    float startAngle() const { return slider.getRotaryParameters().startAngleRadians; }
    float endAngle() const { return slider.getRotaryParameters().endAngleRadians; }
    // A linear map from proportion to angle: 0.5 is the midpoint. Proportions outside 0..1
    // extrapolate past the ends, which countTicks relies on.
    float angleAt(float proportion) const { return startAngle() + proportion * (endAngle() - startAngle()); }

    juce::Slider slider;
};

// A point on the value arc's ring (0.82 r) at a proportion of the travel.
juce::Point<float> onArc(const Knob& knob, float proportion)
{
    // getPointOnCircumference measures the angle clockwise from 12 o'clock, matching the slider's
    // rotary angles. The radius is 0.82 × 96 = 78.72.
    return kKnobCentre.getPointOnCircumference(0.82f * kKnobRadius, knob.angleAt(proportion));
}

// How many separate ticks a circle at the tick ring's middle radius crosses over the travel.
int countTicks(const Knob& knob, const juce::Image& image)
{
    int ticks = 0;
    bool inTick = false;
    // With 4000 steps, a tick only a few pixels wide still gets several samples along the roughly
    // 90 px ring.
    constexpr int steps = 4000;
    // Running from proportion -0.01 to 1.01 means ticks sitting exactly at either end of the
    // travel are crossed in full.
    for (int i = -40; i <= steps + 40; ++i)
    {
        const float proportion = static_cast<float>(i) / steps;
        const auto p = kKnobCentre.getPointOnCircumference(0.94f * kKnobRadius, knob.angleAt(proportion));
        // A pixel more than 40 away from the background counts as part of a tick; the count goes
        // up only where an unlit run turns lit.
        const bool lit = distance(pixel(image, p), kBackground) > 40;
        if (lit && ! inTick)
            ++ticks;
        inTick = lit;
    }
    return ticks;
}

// Each test gets a fresh look and feel. It is declared before any local component, so it outlives
// them.
class LookAndFeel : public ::testing::Test
{
protected:
    ReverbLookAndFeel laf;
};

} // namespace

TEST_F(LookAndFeel, setsTheWindowLabelAndSeedFieldColours)
{
    // Only the colour table is checked here; drawing is covered by the pixel tests below.
    EXPECT_EQ(laf.findColour(juce::ResizableWindow::backgroundColourId), juce::Colour(0xff06151c));
    EXPECT_EQ(laf.findColour(juce::Label::textColourId), juce::Colour(0xffe8f2f5));
    EXPECT_EQ(laf.findColour(juce::TextEditor::backgroundColourId), juce::Colour(0xff071015));
    EXPECT_EQ(laf.findColour(juce::TextEditor::textColourId), juce::Colour(0xff22e6d6));
    EXPECT_EQ(laf.findColour(juce::TextEditor::outlineColourId), juce::Colour(0xff1e424e));
    EXPECT_EQ(laf.findColour(juce::TextEditor::focusedOutlineColourId), juce::Colour(0xff22e6d6));
}

TEST_F(LookAndFeel, anActiveKnobDrawsItsValueArcInTealAndAnInertOneInGrey)
{
    // An empty brace list leaves every flag false.
    Knob active({}), inert({ false, false, true });
    const auto activeImage = active.draw(laf, 0.75f);
    const auto inertImage = inert.draw(laf, 0.75f);

    // At 0.75 the unipolar arc spans 0..0.75, so 0.4 lies on it and 0.9 lies past the value.
    EXPECT_TRUE(near(pixel(activeImage, onArc(active, 0.4f)), kTeal));
    const auto grey = pixel(inertImage, onArc(inert, 0.4f));
    // Teal against the background is 423, so more than 200 means the inert arc is nowhere near
    // teal.
    EXPECT_GT(distance(grey, kTeal), 200) << grey.toDisplayString(true);
    EXPECT_LT(grey.getGreen(), 70) << "an inert arc is dimmed to 0.38";
    // Past the value the track shows on both.
    EXPECT_TRUE(near(pixel(activeImage, onArc(active, 0.9f)), kTrack));
}

TEST_F(LookAndFeel, aUnipolarKnobAtItsMinimumAndABipolarKnobAtItsCentreShowNoValueArc)
{
    // Both arcs have zero length here. Sampling 0.48 and 0.52 also catches a bipolar arc that
    // spills to either side of the centre.
    Knob unipolar({}), bipolar({ false, true, false });
    const auto atMinimum = unipolar.draw(laf, 0.0f);
    const auto atCentre = bipolar.draw(laf, 0.5f);
    for (const float proportion : { 0.02f, 0.25f, 0.48f, 0.52f, 0.75f })
    {
        EXPECT_TRUE(near(pixel(atMinimum, onArc(unipolar, proportion)), kTrack)) << proportion;
        EXPECT_TRUE(near(pixel(atCentre, onArc(bipolar, proportion)), kTrack)) << proportion;
    }

    // The pointer still points at the value: its light tip sits on the start angle.
    const float capRadius = 0.82f * 0.68f * kKnobRadius;
    const auto tip = kKnobCentre.getPointOnCircumference(0.82f * capRadius, unipolar.angleAt(0.0f));
    EXPECT_TRUE(near(pixel(atMinimum, tip), kLightText));
}

TEST_F(LookAndFeel, aBipolarValueArcRunsFromTheCentreOfTheTravel)
{
    Knob bipolar({ false, true, false }), unipolar({});
    const auto bipolarImage = bipolar.draw(laf, 0.8f);
    const auto unipolarImage = unipolar.draw(laf, 0.8f);

    // At 0.8 the bipolar arc spans 0.5..0.8, so 0.65 is lit and 0.25 shows track; the unipolar arc
    // spans 0..0.8, so 0.25 is lit.
    EXPECT_TRUE(near(pixel(bipolarImage, onArc(bipolar, 0.65f)), kTeal));
    EXPECT_TRUE(near(pixel(bipolarImage, onArc(bipolar, 0.25f)), kTrack));
    EXPECT_TRUE(near(pixel(unipolarImage, onArc(unipolar, 0.25f)), kTeal));

    // Below the centre the arc runs backwards from the centre to the value.
    const auto low = bipolar.draw(laf, 0.2f);
    // At 0.2 the bipolar arc spans 0.2..0.5: 0.35 is lit, and 0.1 and 0.6 on either side are
    // track.
    EXPECT_TRUE(near(pixel(low, onArc(bipolar, 0.35f)), kTeal));
    EXPECT_TRUE(near(pixel(low, onArc(bipolar, 0.1f)), kTrack));
    EXPECT_TRUE(near(pixel(low, onArc(bipolar, 0.6f)), kTrack));
}

TEST_F(LookAndFeel, aHeroKnobHasTwentyFiveTicksAndAGlowWhereANormalKnobHasFifteenAndNone)
{
    Knob hero({ true, false, false }), normal({});
    const auto heroImage = hero.draw(laf, 0.6f);
    const auto normalImage = normal.draw(laf, 0.6f);

    EXPECT_EQ(countTicks(hero, heroImage), 25);
    EXPECT_EQ(countTicks(normal, normalImage), 15);

    // Ticks at the ends and the centre of the travel are major: brighter than their neighbours.
    auto tickBrightness = [&](const Knob& knob, const juce::Image& image, int index, int count) {
        // Ticks are spread evenly over the whole travel. Hero tick 12 of 25 and normal tick 7 of
        // 15 land on 0.5, and normal tick 14 lands on 1.0. Their neighbours 11, 6 and 13 are
        // minor.
        const float proportion = static_cast<float>(index) / static_cast<float>(count - 1);
        return pixel(image, kKnobCentre.getPointOnCircumference(0.94f * kKnobRadius, knob.angleAt(proportion)))
            .getPerceivedBrightness();
    };
    EXPECT_GT(tickBrightness(hero, heroImage, 12, 25), tickBrightness(hero, heroImage, 11, 25) + 0.1f);
    EXPECT_GT(tickBrightness(normal, normalImage, 7, 15), tickBrightness(normal, normalImage, 6, 15) + 0.1f);
    EXPECT_GT(tickBrightness(normal, normalImage, 14, 15), tickBrightness(normal, normalImage, 13, 15) + 0.1f);

    // In the gap below the knob, between the shadow and the ticks, only the hero's glow shows.
    const auto gap = kKnobCentre.getPointOnCircumference(0.8f * kKnobRadius, juce::MathConstants<float>::pi);
    // The normal knob must leave the background within 1, while the hero's glow lifts green and
    // blue by at least 6 each.
    EXPECT_TRUE(near(pixel(normalImage, gap), kBackground, 1));
    EXPECT_GE(pixel(heroImage, gap).getGreen() - kBackground.getGreen(), 6);
    EXPECT_GE(pixel(heroImage, gap).getBlue() - kBackground.getBlue(), 6);
}

TEST_F(LookAndFeel, anInertKnobIsDimmedExceptForItsDropShadow)
{
    Knob active({}), inert({ false, false, true });
    // Position 0 draws no value arc, so nothing near the tip but the pointer differs between the
    // two.
    const auto activeImage = active.draw(laf, 0.0f);
    const auto inertImage = inert.draw(laf, 0.0f);

    const float capRadius = 0.82f * 0.68f * kKnobRadius;
    const auto tip = kKnobCentre.getPointOnCircumference(0.82f * capRadius, active.angleAt(0.0f));
    EXPECT_TRUE(near(pixel(activeImage, tip), kLightText));
    // Light text has red 232; below 120 shows the tip is dimmed rather than drawn at full
    // strength.
    EXPECT_LT(pixel(inertImage, tip).getRed(), 120) << "the tip is light text at 0.38";

    // Just below the body, inside the shadow moved 3 px down: black at 0.55 over the background.
    const auto shadow = kKnobCentre.translated(0.0f, 0.68f * kKnobRadius + 1.0f);
    const auto expected = kBackground.overlaidWith(juce::Colours::black.withAlpha(0.55f));
    EXPECT_TRUE(near(pixel(activeImage, shadow), expected, 4));
    // Both images must match the same expected colour, which shows the shadow is not dimmed on an
    // inert knob.
    EXPECT_TRUE(near(pixel(inertImage, shadow), expected, 4));
}

TEST_F(LookAndFeel, aKnobWhoseAreaLessFourPixelsIsEightOrLessDrawsNothing)
{
    Knob knob({ true, false, false });
    const auto blank = canvas(17, 40);
    // 16 px on either side gives an image identical to an empty canvas, while 17 wide draws
    // something.
    EXPECT_TRUE(sameImage(knob.draw(laf, 0.5f, 16, 40), canvas(16, 40)));
    EXPECT_TRUE(sameImage(knob.draw(laf, 0.5f, 40, 16), canvas(40, 16)));
    EXPECT_FALSE(sameImage(knob.draw(laf, 0.5f, 17, 40), blank));
}

namespace
{

struct Switch
{
    Switch(ReverbLookAndFeel& laf, bool bypassed)
    {
        // Set to the switch's size and attached to the look and feel, so the button reads its
        // colours through it.
        button.setSize(118, 32); // the editor's bypass switch
        button.setToggleState(bypassed, juce::dontSendNotification);
        button.setLookAndFeel(&laf);
    }
    // Detached before the fixture's look and feel is destroyed, so no button is left pointing at
    // it.
    ~Switch() { button.setLookAndFeel(nullptr); }

    juce::Image draw(ReverbLookAndFeel& laf, bool highlighted = false, bool down = false)
    {
        // drawToggleButton is called directly into a same-sized canvas, bypassing component
        // painting.
        return render(118, 32, [&](juce::Graphics& g) { laf.drawToggleButton(g, button, highlighted, down); });
    }

    juce::ToggleButton button;
};

// Counts pixels within tolerance over the half-open area, using the same distance as near.
int countNear(const juce::Image& image, juce::Rectangle<int> area, juce::Colour colour, int tolerance)
{
    int count = 0;
    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x)
            count += distance(image.getPixelAt(x, y), colour) <= tolerance ? 1 : 0;
    return count;
}

} // namespace

TEST_F(LookAndFeel, theBypassSwitchTurnsOrangeAndReadsBypassedWhileOn)
{
    Switch on(laf, true), off(laf, false);
    const auto onImage = on.draw(laf);
    const auto offImage = off.draw(laf);

    // LED well of diameter 20 at (7, 6): its dot is centred on (17, 16).
    EXPECT_TRUE(near(onImage.getPixelAt(16, 15), kOrange));
    EXPECT_TRUE(near(offImage.getPixelAt(16, 15), kTeal));
    EXPECT_TRUE(near(onImage.getPixelAt(17, 16), kOrange));

    // The text sits in (32, 2, 76, 28): orange "BYPASSED" or light "ACTIVE", never left of it.
    const juce::Rectangle<int> textArea { 32, 2, 76, 28 };
    EXPECT_GT(countNear(onImage, textArea, kOrange, 12), 20);
    // Even at a loose tolerance of 60, the active switch has no orange text pixels.
    EXPECT_EQ(countNear(offImage, textArea, kOrange, 60), 0);
    EXPECT_GT(countNear(offImage, textArea, kLightText, 12), 20);
    // The strip x 0..6 left of the LED well holds no orange at all.
    EXPECT_EQ(countNear(onImage, { 0, 0, 7, 32 }, kOrange, 12), 0);

    // The pill spans (2, 2, 114, 28): nothing is drawn in the 2 px margin.
    EXPECT_TRUE(near(onImage.getPixelAt(59, 0), kBackground, 0));
    EXPECT_TRUE(near(onImage.getPixelAt(0, 16), kBackground, 0));
    EXPECT_FALSE(near(onImage.getPixelAt(59, 16), kBackground, 8));
}

TEST_F(LookAndFeel, theBypassSwitchOutlineBrightensUnderTheMouseAndAPressWashesItLighter)
{
    Switch off(laf, false);
    const auto idle = off.draw(laf);
    const auto hovered = off.draw(laf, true);
    const auto pressed = off.draw(laf, false, true);

    // The outline runs along y = 3 on the top edge.
    EXPECT_GT(hovered.getPixelAt(59, 3).getGreen(), idle.getPixelAt(59, 3).getGreen() + 20);
    // (80, 20) lies inside the pill below the text, where a press lightens the fill.
    EXPECT_GT(pressed.getPixelAt(80, 20).getPerceivedBrightness(), idle.getPixelAt(80, 20).getPerceivedBrightness());
}

namespace
{

struct Button
{
    Button(ReverbLookAndFeel& laf, bool on, bool enabled)
    {
        button.setButtonText("LOAD IR");
        button.setSize(130, 28);
        button.setToggleState(on, juce::dontSendNotification);
        button.setEnabled(enabled);
        button.setLookAndFeel(&laf);
    }
    ~Button() { button.setLookAndFeel(nullptr); }

    // The colour argument defaults to red; one test shows the look and feel ignores it.
    juce::Image drawBackground(ReverbLookAndFeel& laf, bool highlighted, bool down = false,
                               juce::Colour argument = juce::Colours::red)
    {
        return render(130, 28, [&](juce::Graphics& g) {
            laf.drawButtonBackground(g, button, argument, highlighted, down);
        });
    }

    juce::Image drawText(ReverbLookAndFeel& laf, bool highlighted)
    {
        return render(130, 28, [&](juce::Graphics& g) { laf.drawButtonText(g, button, highlighted, false); });
    }

    juce::TextButton button;
};

// The outline's most teal pixel on the left edge, as the green-over-red excess.
int outlineTeal(const juce::Image& image)
{
    // Starts at the lowest possible excess. Teal scores 230 - 34 = 196 and the background 21 - 6 =
    // 15, so a bigger value means a more teal outline at mid-height, y = 14.
    int best = -255;
    for (int x = 0; x < 5; ++x)
    {
        const auto c = image.getPixelAt(x, 14);
        best = std::max(best, c.getGreen() - c.getRed());
    }
    return best;
}

juce::Colour brightestPixel(const juce::Image& image)
{
    // Starts from (0, 0), which is background, and keeps the first pixel with the greatest
    // perceived brightness.
    juce::Colour best = image.getPixelAt(0, 0);
    for (int y = 0; y < image.getHeight(); ++y)
        for (int x = 0; x < image.getWidth(); ++x)
            if (image.getPixelAt(x, y).getPerceivedBrightness() > best.getPerceivedBrightness())
                best = image.getPixelAt(x, y);
    return best;
}

} // namespace

TEST_F(LookAndFeel, aTextButtonOutlineFollowsToggleHoverAndEnabledStateButNotTheColourPassedIn)
{
    Button off(laf, false, true), on(laf, true, true), disabledOn(laf, true, false), disabledOff(laf, false, false);

    // The teal outline must rise in order from idle to hovered to selected, each by a clear
    // margin.
    const int idle = outlineTeal(off.drawBackground(laf, false));
    const int hovered = outlineTeal(off.drawBackground(laf, true));
    const int selected = outlineTeal(on.drawBackground(laf, false));
    EXPECT_LT(idle, 40);
    EXPECT_GT(hovered, idle + 50);
    EXPECT_GT(selected, hovered + 30);

    // A disabled selected button keeps its full teal outline; a disabled idle one fades.
    EXPECT_TRUE(sameImage(disabledOn.drawBackground(laf, false), on.drawBackground(laf, false)));
    // (65, 1) sits on the top edge at the horizontal middle, where the outline runs.
    const auto fadedPixel = disabledOff.drawBackground(laf, false).getPixelAt(65, 1);
    const auto idlePixel = off.drawBackground(laf, false).getPixelAt(65, 1);
    EXPECT_LT(fadedPixel.getPerceivedBrightness(), idlePixel.getPerceivedBrightness());

    // Red and blue arguments must give identical images, so the passed-in colour plays no part.
    EXPECT_TRUE(sameImage(off.drawBackground(laf, false, false, juce::Colours::red),
                          off.drawBackground(laf, false, false, juce::Colours::blue)));

    // (65, 14) is the centre of the button, where a press lightens the fill.
    const auto pressed = off.drawBackground(laf, false, true).getPixelAt(65, 14);
    EXPECT_GT(pressed.getPerceivedBrightness(), off.drawBackground(laf, false).getPixelAt(65, 14).getPerceivedBrightness());
}

TEST_F(LookAndFeel, aTextButtonLabelIsTealWhenOnLightWhenHoveredMutedWhenIdleAndFaintWhenDisabled)
{
    Button off(laf, false, true), on(laf, true, true), disabledOn(laf, true, false);

    // Antialiased edges come out dimmer, so the brightest pixel stands for the text colour itself.
    const auto selected = brightestPixel(on.drawText(laf, false));
    EXPECT_TRUE(near(selected, kTeal, 24)) << selected.toDisplayString(true);

    const auto hovered = brightestPixel(off.drawText(laf, true));
    EXPECT_TRUE(near(hovered, kLightText, 24)) << hovered.toDisplayString(true);

    const auto idle = brightestPixel(off.drawText(laf, false));
    EXPECT_TRUE(near(idle, juce::Colour(0xff7fa2ad).brighter(0.25f), 24)) << idle.toDisplayString(true);

    const auto faint = brightestPixel(disabledOn.drawText(laf, true));
    // The muted colour at 0.35 over the background is expected even with highlight passed as true,
    // so a disabled state wins over hover.
    EXPECT_TRUE(near(faint, kBackground.overlaidWith(juce::Colour(0xff7fa2ad).withAlpha(0.35f)), 24))
        << faint.toDisplayString(true);
}

namespace
{

// Takes the first Label child, which is where the slider keeps its value box; returns null when
// there is none.
juce::Label* valueBoxOf(juce::Slider& slider)
{
    for (auto* child : slider.getChildren())
        if (auto* label = dynamic_cast<juce::Label*>(child))
            return label;
    return nullptr;
}

} // namespace

TEST_F(LookAndFeel, aKnobBuiltBeforeTheLookAndFeelReachedItGetsTheStyledValueBoxOnALookAndFeelChange)
{
    // The window carries the look and feel, so the knob only gets it through its parent after
    // being added.
    juce::Component window;
    window.setLookAndFeel(&laf);
    window.setSize(400, 300);

    // Configured the way the editor does it: style and text box first, then added to the window.
    juce::Slider knob;
    knob.setSliderStyle(juce::Slider::RotaryHorizontalVerticalDrag);
    knob.getProperties().set(knobflags::hero, true);
    knob.setTextBoxStyle(juce::Slider::TextBoxBelow, false, 96, 24);
    window.addAndMakeVisible(knob);
    knob.setBounds(0, 0, 216, 274);
    // Here the box exists only because setTextBoxStyle ran before the knob had the styled look and
    // feel.
    ASSERT_NE(valueBoxOf(knob), nullptr);
    // Without a change notice the box is still the default style's.
    EXPECT_NE(valueBoxOf(knob)->findColour(juce::Label::textColourId), kTeal);

    // The notice spreads down to the children. The box is looked up again afterwards rather than
    // kept from before.
    window.sendLookAndFeelChange();
    auto* box = valueBoxOf(knob);
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->findColour(juce::Label::textColourId), kTeal);
    EXPECT_EQ(box->findColour(juce::Label::backgroundColourId), juce::Colour(0xff071217).withAlpha(0.75f));
    EXPECT_EQ(box->findColour(juce::Label::outlineColourId), juce::Colour(0xff193540).withAlpha(0.8f));
    EXPECT_EQ(box->findColour(juce::TextEditor::textColourId), kTeal);
    EXPECT_EQ(box->findColour(juce::TextEditor::backgroundColourId), juce::Colour(0xff061015));
    EXPECT_EQ(box->findColour(juce::TextEditor::outlineColourId), kTeal);
    EXPECT_TRUE(box->getFont().isBold());
    EXPECT_FLOAT_EQ(box->getFont().getHeight(), 15.0f);
    EXPECT_EQ(box->getJustificationType(), juce::Justification(juce::Justification::centred));

    // The box draws its text in teal.
    knob.setValue(0.5, juce::dontSendNotification);
    // More than five pixels within 40 of teal inside the box's own snapshot show the text is
    // painted teal.
    const auto snapshot = box->createComponentSnapshot(box->getLocalBounds());
    EXPECT_GT(countNear(snapshot, snapshot.getBounds(), kTeal, 40), 5);

    // Turning the knob inert restyles its box on the next change notice.
    knob.getProperties().set(knobflags::inert, true);
    // Only the knob is notified, and its new inert flag is read when the box is restyled.
    knob.sendLookAndFeelChange();
    EXPECT_EQ(valueBoxOf(knob)->findColour(juce::Label::textColourId), juce::Colour(0xff7fa2ad).withAlpha(0.5f));

    // Detached before the fixture's look and feel is destroyed.
    window.setLookAndFeel(nullptr);
}

TEST_F(LookAndFeel, aNormalKnobsValueBoxIsLightTwelvePixelTextWithAFainterOutline)
{
    juce::Slider knob;
    // With the look and feel set before setTextBoxStyle, the box is created already styled, and no
    // change notice is needed.
    knob.setLookAndFeel(&laf);
    knob.setSliderStyle(juce::Slider::RotaryHorizontalVerticalDrag);
    knob.setTextBoxStyle(juce::Slider::TextBoxBelow, false, 74, 20);
    auto* box = valueBoxOf(knob);
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->findColour(juce::Label::textColourId), kLightText);
    EXPECT_EQ(box->findColour(juce::Label::outlineColourId), juce::Colour(0xff193540).withAlpha(0.4f));
    EXPECT_TRUE(box->getFont().isBold());
    EXPECT_FLOAT_EQ(box->getFont().getHeight(), 12.0f);
    // Detached before the fixture's look and feel is destroyed.
    knob.setLookAndFeel(nullptr);
}
