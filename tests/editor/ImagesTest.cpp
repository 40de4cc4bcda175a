/*
 * Checks the two embedded editor images and the drawImageOpaque helper. The strip and the logo
 * must decode at fixed pixel sizes, with alpha only on the logo. drawImageOpaque must put the
 * image's own pixels on screen whatever translucent colour the Graphics context holds, leave that
 * colour in force afterwards, and draw nothing for a null image. The plain
 * juce::Graphics::drawImage call is drawn alongside to show that it does pick up the colour's
 * opacity.
 */
#include "plugin/editor/Images.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <gtest/gtest.h>

#include <cstdlib>

using namespace cvl::plugin;

TEST(EditorImages, bothImagesDecodeAtTheirSizesTheLogoWithAlphaTheStripWithout)
{
    const auto strip = waterStripImage();
    ASSERT_TRUE(strip.isValid());
    EXPECT_EQ(strip.getBounds(), juce::Rectangle<int>(0, 0, 1619, 318));
    // The strip is opaque, while the logo keeps its transparency, so only the logo can blend with
    // what lies under it.
    EXPECT_FALSE(strip.hasAlphaChannel());

    const auto logo = logoImage();
    ASSERT_TRUE(logo.isValid());
    EXPECT_EQ(logo.getBounds(), juce::Rectangle<int>(0, 0, 2172, 724));
    EXPECT_TRUE(logo.hasAlphaChannel());
}

TEST(EditorImages, anImageIsDrawnOpaqueWhateverColourWasSetBeforeAndThatColourStays)
{
    const auto strip = waterStripImage();
    ASSERT_TRUE(strip.isValid());
    // An alpha of 0.35 means any drawer that honoured the context's opacity would visibly mix the
    // strip with the black fill.
    const juce::Colour translucent = juce::Colour(0xff22e6d6).withAlpha(0.35f);

    // Drawn 1:1, so every pixel must be the strip's own.
    juce::Image target(juce::Image::ARGB, strip.getWidth(), strip.getHeight(), true);
    {
        juce::Graphics g(target);
        g.fillAll(juce::Colours::black);
        g.setColour(translucent);
        // The target is exactly the strip's size, so fillDestination maps it 1:1 and each target
        // pixel can be compared to the same strip pixel.
        drawImageOpaque(g, strip, target.getBounds().toFloat(), juce::RectanglePlacement::fillDestination);
        // The caller's colour is still in force afterwards.
        g.fillRect(0, 0, 1, 1);
    }
    // Three probes spread across the strip: near the middle, near the top-left and near the
    // bottom-right.
    for (const auto p : { juce::Point<int>(800, 159), juce::Point<int>(100, 5), juce::Point<int>(1500, 310) })
        EXPECT_EQ(target.getPixelAt(p.x, p.y), strip.getPixelAt(p.x, p.y)) << p.toString();
    const auto after = target.getPixelAt(0, 0);
    // The 1×1 rect drawn afterwards must be the translucent colour over the strip pixel. The
    // summed RGB difference may be at most 3 to absorb blend rounding.
    const auto expected = strip.getPixelAt(0, 0).overlaidWith(translucent);
    EXPECT_LE(std::abs(after.getRed() - expected.getRed()) + std::abs(after.getGreen() - expected.getGreen())
                  + std::abs(after.getBlue() - expected.getBlue()),
              3)
        << after.toDisplayString(true) << " " << expected.toDisplayString(true);

    // The plain framework call, for contrast, takes the translucent colour's opacity.
    juce::Image plain(juce::Image::ARGB, strip.getWidth(), strip.getHeight(), true);
    {
        juce::Graphics g(plain);
        g.fillAll(juce::Colours::black);
        g.setColour(translucent);
        // With the last argument false the image is not filled with the brush, but the context's
        // 0.35 opacity still applies, so pixel (100, 5) mixes with black.
        g.drawImage(strip, plain.getBounds().toFloat(), juce::RectanglePlacement::fillDestination, false);
    }
    EXPECT_NE(plain.getPixelAt(100, 5), strip.getPixelAt(100, 5));
}

TEST(EditorImages, aNullImageDrawsNothing)
{
    juce::Image target(juce::Image::ARGB, 8, 8, true);
    juce::Graphics g(target);
    g.fillAll(juce::Colours::black);
    // A default-constructed juce::Image is null; the black fill must survive untouched.
    drawImageOpaque(g, juce::Image(), target.getBounds().toFloat(), juce::RectanglePlacement::centred);
    EXPECT_EQ(target.getPixelAt(4, 4), juce::Colours::black);
}
