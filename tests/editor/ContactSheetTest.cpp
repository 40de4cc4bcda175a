// Renders every control state the look and feel distinguishes, at the editor's sizes and with
// the real value texts, into one picture under the build tree (editor-contact-sheet.png), for
// people to look at. The test checks only that the sheet was written and reads back.

#include "plugin/editor/LookAndFeel.h"
#include "plugin/editor/ValueTexts.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using cvl::plugin::ReverbLookAndFeel;
namespace knobflags = cvl::plugin::knobflags;

namespace
{

// Sheet background colour.
const juce::Colour kBackground { 0xff06151c };

struct KnobSpec
{
    const char* caption;
    const char* id;
    double minimum, maximum, value;
    // A value of 0 (any value not above 0) keeps the range linear, because the skew is set only
    // when midPoint is positive.
    double midPoint; // value at half travel (the table's logarithmic and skewed rows); 0: linear
    // hero, bipolar and inert are copied into the slider's properties under the knobflags keys for
    // the look and feel to read.
    bool hero, bipolar, inert;
    int width, height;
};

struct Sheet
{
    // The image is created cleared, and g draws into it. g is declared after image, so image
    // exists before g is constructed from it.
    explicit Sheet(int width, int height)
        : image(juce::Image::ARGB, width, height, true), g(image)
    {
        g.fillAll(kBackground);
    }

    void caption(const juce::String& text, int x, int y, int width)
    {
        g.setColour(juce::Colour(0xff7fa2ad));
        g.setFont(juce::Font(11.0f, juce::Font::bold));
        // The caption is centred in a 16-pixel-high strip, which is why the controls are placed 18
        // pixels below their captions.
        g.drawText(text, x, y, width, 16, juce::Justification::centred, false);
    }

    void paint(juce::Component& component, int x, int y)
    {
        // The saved state restores the origin after drawing, so later drawing keeps sheet
        // coordinates.
        juce::Graphics::ScopedSaveState state(g);
        g.setOrigin(x, y);
        // The component is painted straight into the sheet without being shown on screen.
        component.paintEntireComponent(g, false);
    }

    juce::Image image;
    juce::Graphics g;
};

} // namespace

TEST(LookAndFeelContactSheet, rendersEveryControlStateIntoOnePicture)
{
    ReverbLookAndFeel laf;
    Sheet sheet(980, 640);

    // Row 1: knobs at the editor's sizes, each with its value box.
    const KnobSpec knobs[] = {
        { "DECAY (hero)", "room.rt60", 0.15, 20.0, 1.2, 1.7321, true, false, false, 216, 274 },
        { "SIZE", "room.size", 0.0, 100.0, 45.0, 0.0, false, false, false, 132, 129 },
        { "SIZE (inert)", "room.size", 0.0, 100.0, 45.0, 0.0, false, false, true, 132, 129 },
        { "BRIGHTNESS +35", "room.brightness", -100.0, 100.0, 35.0, 0.0, false, true, false, 154, 129 },
        { "BRIGHTNESS -60", "room.brightness", -100.0, 100.0, -60.0, 0.0, false, true, false, 154, 129 },
        { "MIX at 0", "mix.wetPct", 0.0, 100.0, 0.0, 0.0, false, false, false, 154, 129 },
    };
    // The sliders are kept alive until the look and feel is detached from them at the end.
    std::vector<std::unique_ptr<juce::Slider>> sliders;
    int x = 10;
    for (const auto& k : knobs)
    {
        auto slider = std::make_unique<juce::Slider>();
        slider->setLookAndFeel(&laf);
        slider->setSliderStyle(juce::Slider::RotaryHorizontalVerticalDrag);
        slider->getProperties().set(knobflags::hero, k.hero);
        slider->getProperties().set(knobflags::bipolar, k.bipolar);
        slider->getProperties().set(knobflags::inert, k.inert);
        // Hero knobs get a larger value box (96 by 24 instead of 74 by 20).
        slider->setTextBoxStyle(juce::Slider::TextBoxBelow, false, k.hero ? 96 : 74, k.hero ? 24 : 20);
        slider->setRange(k.minimum, k.maximum);
        if (k.midPoint > 0.0)
            slider->setSkewFactorFromMidPoint(k.midPoint);
        // The value box shows the same text the editor would show for this parameter id.
        slider->textFromValueFunction = cvl::plugin::valueText(k.id);
        slider->setValue(k.value, juce::dontSendNotification);
        // The text box is refreshed after a setValue that sends no notification, so it shows the
        // new value.
        slider->updateText();
        slider->setSize(k.width, k.height);
        sheet.caption(k.caption, x, 8, k.width);
        sheet.paint(*slider, x, 26);
        x += k.width + 10;
        sliders.push_back(std::move(slider));
    }

    // Row 2: the bypass switch (active, hovered, bypassed, pressed) and the drawer's small knobs.
    int y = 320;
    x = 10;
    // on marks the bypassed state: the captions show toggle state true as BYPASSED.
    const struct
    {
        const char* caption;
        bool on, highlighted, down;
    } switches[] = {
        { "ACTIVE", false, false, false },
        { "ACTIVE, hover", false, true, false },
        { "BYPASSED", true, false, false },
        { "BYPASSED, pressed", true, true, true },
    };
    for (const auto& s : switches)
    {
        juce::ToggleButton button;
        button.setSize(118, 32);
        button.setToggleState(s.on, juce::dontSendNotification);
        sheet.caption(s.caption, x, y, 118);
        juce::Graphics::ScopedSaveState state(sheet.g);
        sheet.g.setOrigin(x, y + 18);
        // drawToggleButton is called directly so that the hover and pressed states can be forced
        // without a mouse.
        laf.drawToggleButton(sheet.g, button, s.highlighted, s.down);
        x += 128;
    }
    // The drawer row continues to the right of the four switches, from x = 522.
    const KnobSpec drawer[] = {
        { "LOW DECAY", "room.lowDecayRatio", 0.25, 4.0, 1.1, 1.0, false, false, false, 99, 140 },
        { "EARLY LEVEL", "room.earlyLevelDb", -60.0, 6.0, -3.0, 0.0, false, false, false, 99, 140 },
        { "SPREAD (inert)", "room.bloomTimeMs", 0.0, 500.0, 37.48291, 125.0, false, false, true, 99, 140 },
        { "IR GAIN", "ir.gainDb", -24.0, 12.0, 6.0, 0.0, false, true, false, 96, 90 },
    };
    for (const auto& k : drawer)
    {
        auto slider = std::make_unique<juce::Slider>();
        slider->setLookAndFeel(&laf);
        slider->setSliderStyle(juce::Slider::RotaryHorizontalVerticalDrag);
        slider->getProperties().set(knobflags::bipolar, k.bipolar);
        slider->getProperties().set(knobflags::inert, k.inert);
        slider->setTextBoxStyle(juce::Slider::TextBoxBelow, false, 74, 20);
        slider->setRange(k.minimum, k.maximum);
        if (k.midPoint > 0.0)
            slider->setSkewFactorFromMidPoint(k.midPoint);
        slider->textFromValueFunction = cvl::plugin::valueText(k.id);
        slider->setValue(k.value, juce::dontSendNotification);
        slider->updateText();
        slider->setSize(k.width, k.height);
        sheet.caption(k.caption, x, y, k.width + 4);
        sheet.paint(*slider, x, y + 18);
        x += k.width + 12;
        sliders.push_back(std::move(slider));
    }

    // Row 3: text buttons in every state.
    y = 500;
    x = 10;
    const struct
    {
        const char* text;
        const char* caption;
        bool on, enabled, highlighted, down;
        int width, height;
    } buttons[] = {
        { "ALGORITHM", "on", true, true, false, false, 104, 32 },
        { "IMPULSE", "idle", false, true, false, false, 92, 32 },
        { "IMPULSE", "hover", false, true, true, false, 92, 32 },
        { "IMPULSE", "pressed", false, true, true, true, 92, 32 },
        { "CLEAR", "disabled", false, false, false, false, 72, 28 },
        { "Studio", "disabled, on", true, false, false, false, 62, 34 },
        { "Eco", "idle", false, true, false, false, 62, 34 },
        { "NEW ROOM", "idle", false, true, false, false, 84, 30 },
        { "DECAY SCULPTOR (RT60)", "on", true, true, false, false, 185, 25 },
    };
    for (const auto& b : buttons)
    {
        juce::TextButton button(b.text);
        button.setSize(b.width, b.height);
        button.setToggleState(b.on, juce::dontSendNotification);
        button.setEnabled(b.enabled);
        if (x + b.width > 970)
        {
            x = 10;
            y += 64;
        }
        // The caption is 10 pixels wider than the button and centred over it.
        sheet.caption(b.caption, x - 5, y, b.width + 10);
        juce::Graphics::ScopedSaveState state(sheet.g);
        sheet.g.setOrigin(x, y + 18);
        laf.drawButtonBackground(sheet.g, button, juce::Colours::red, b.highlighted, b.down);
        laf.drawButtonText(sheet.g, button, b.highlighted, b.down);
        x += b.width + 10;
    }

    // The look and feel is detached before the sliders are destroyed, so none keeps a pointer to
    // it.
    for (auto& s : sliders)
        s->setLookAndFeel(nullptr);

    // The typeface that bold text resolves to is recorded as a test property and printed, so the
    // font on the sheet can be identified.
    const auto typeface = juce::Font(12.0f, juce::Font::bold).getTypefacePtr();
    ASSERT_NE(typeface, nullptr);
    RecordProperty("typeface", (typeface->getName() + " " + typeface->getStyle()).toStdString());
    std::cout << "bold text is drawn in " << typeface->getName() << " " << typeface->getStyle() << "\n";

    const juce::File file(CVL_BUILD_DIR "/editor-contact-sheet.png");
    // The old sheet is deleted first, so a failed write cannot pass by reading back a stale file.
    file.deleteFile();
    {
        // The stream is closed at the end of this scope, so the file is complete before it is read
        // back.
        juce::FileOutputStream out(file);
        ASSERT_TRUE(out.openedOk());
        ASSERT_TRUE(juce::PNGImageFormat().writeImageToStream(sheet.image, out));
    }
    const auto readBack = juce::ImageFileFormat::loadFrom(file);
    ASSERT_TRUE(readBack.isValid());
    // The sheet read back must keep the 980 by 640 size.
    EXPECT_EQ(readBack.getBounds(), sheet.image.getBounds());
    std::cout << "contact sheet: " << file.getFullPathName() << "\n";
}
