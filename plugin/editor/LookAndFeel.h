#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace cvl::plugin
{

/** Names of the three boolean slider properties (`juce::Slider::getProperties()`) that steer
    how `ReverbLookAndFeel` draws a knob; an absent property reads as false. */
namespace knobflags
{
inline constexpr const char* hero = "isHero";       ///< the large central knob: more ticks, glow, larger value box
inline constexpr const char* bipolar = "isBipolar"; ///< the value arc grows from the centre of the travel
inline constexpr const char* inert = "isInert";     ///< no effect in the current engine view: dimmed, grey accent
} // namespace knobflags

/** The editor's look: rotary knobs, the bypass switch, every text button and the value box
    under each knob, plus six colours of the base scheme for labels and the seed field.

    It holds no state: each drawing follows from the call's arguments, the control's own state
    (toggle state, enabled, text) and the knob flags above. The value box is a label the slider
    asks for when its text-box style is set or when it is told its look and feel changed, so
    after changing a flag, or after adding knobs to a window whose look and feel is already
    set, call `sendLookAndFeelChange()` on the slider (or on the window) to restyle the box.
    The editor sets it on itself and sets no look and feel before destroying it.

    Threading: message thread only, like every component. */
class ReverbLookAndFeel : public juce::LookAndFeel_V4
{
public:
    ReverbLookAndFeel();
    ~ReverbLookAndFeel() override = default;

    /** Body of a text button: gradient, outline by toggle, hover and enabled state, press wash.
        The background colour argument is not read. */
    void drawButtonBackground(juce::Graphics& g, juce::Button& button, const juce::Colour& backgroundColour,
                              bool highlighted, bool down) override;

    /** Label of a text button, bold 11.5 px, coloured by enabled, toggle and hover state. */
    void drawButtonText(juce::Graphics& g, juce::TextButton& button, bool highlighted, bool down) override;

    /** The bypass switch: a pill with an LED, "BYPASSED" in orange when on, else "ACTIVE". */
    void drawToggleButton(juce::Graphics& g, juce::ToggleButton& button, bool highlighted, bool down) override;

    /** A knob: ticks, track, value arc, body with ridges, cap and pointer. */
    void drawRotarySlider(juce::Graphics& g, int x, int y, int width, int height, float position,
                          float startAngle, float endAngle, juce::Slider& slider) override;

    /** The value box under a knob (owned by the slider): bold centred text in the knob's style. */
    juce::Label* createSliderTextBox(juce::Slider& slider) override;
};

} // namespace cvl::plugin
