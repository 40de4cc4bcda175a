// The painted window: header, deck, cards, drawer bar and panel and the drop highlight.
// Texts are checked by comparing the window's pixels with the expected text drawn alone on the
// same ground; images by comparing opaque pixels with the image's own.
//
// Also renders the views, with the drop highlight that a real drag cannot show in an automated
// run, to build/screenshots/ for people to look at.

#include "EditorTestAccess.h"
#include "plugin/editor/Images.h"
#include "plugin/editor/PluginEditor.h"
#include "tests/plugin/ProcessorTestSupport.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

using cvl::plugin::PluginEditor;
using cvl::plugin::PluginProcessor;
using A = cvl::plugin::PluginEditorTestAccess;

namespace
{

const juce::Colour kTeal { 0xff22e6d6 };

juce::Image render(int width, int height, const std::function<void(juce::Graphics&)>& draw)
{
    juce::Image image(juce::Image::ARGB, width, height, true);
    juce::Graphics g(image);
    draw(g);
    return image;
}

/** Largest difference of any channel over `area` of two images. */
int largestDifference(const juce::Image& a, const juce::Image& b, juce::Rectangle<int> area)
{
    int worst = 0;
    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x)
        {
            const auto p = a.getPixelAt(x, y), q = b.getPixelAt(x, y);
            worst = std::max({ worst, std::abs(p.getRed() - q.getRed()), std::abs(p.getGreen() - q.getGreen()),
                               std::abs(p.getBlue() - q.getBlue()) });
        }
    return worst;
}

class EditorChrome : public ::testing::Test
{
protected:
    void SetUp() override
    {
        processor = cvl::test::makeProcessor(2, 2, 48000.0, 512);
        editor = std::make_unique<PluginEditor>(*processor);
    }

    void TearDown() override
    {
        editor.reset();
        processor.reset();
    }

    juce::Image window() { return editor->createComponentSnapshot(editor->getLocalBounds(), true, 1.0f); }

    std::unique_ptr<PluginProcessor> processor;
    std::unique_ptr<PluginEditor> editor;
};

TEST_F(EditorChrome, theDropHighlightCentresItsBoxInEitherWindowHeight)
{
    const auto plain = window();
    for (const bool open : { false, true })
    {
        A::setDrawerOpen(*editor, open);
        const auto before = window();
        editor->fileDragEnter({ "/a.wav" }, 10, 10);
        const auto shot = window();
        editor->fileDragExit({ "/a.wav" });

        const int boxTop = open ? 442 : 327;
        // Inside the box, next to its left edge: the box's dark fill over the window.
        const auto inside = shot.getPixelAt(306, boxTop + 22);
        EXPECT_LT(inside.getBrightness(), 0.12f) << "open " << open;
        // Just outside the box: the window as it was, tinted teal, not the box.
        const auto outside = shot.getPixelAt(294, boxTop + 22);
        const auto untinted = before.getPixelAt(294, boxTop + 22);
        EXPECT_GT(outside.getGreen(), untinted.getGreen()) << "open " << open;
        EXPECT_GT(outside.getBlue(), untinted.getBlue()) << "open " << open;
        // The outline, 3 px in from the window's edge, in opaque teal.
        const auto outline = shot.getPixelAt(3, editor->getHeight() / 2);
        EXPECT_GT(outline.getGreen(), 200) << "open " << open;
        EXPECT_GT(outline.getBlue(), 190) << "open " << open;
    }
    A::setDrawerOpen(*editor, false);
    EXPECT_EQ(largestDifference(window(), plain, editor->getLocalBounds()), 0); // gone after the drag
}

TEST_F(EditorChrome, theLogoAndTheWaterStripAreDrawnAtFullOpacity)
{
    const auto logo = A::logo(*editor);
    const auto strip = A::waterStrip(*editor);
    ASSERT_TRUE(logo.isValid());
    ASSERT_TRUE(strip.isValid());

    // Draw after a translucent colour was left set, as the header's line does.
    const auto header = render(960, 58, [&](juce::Graphics& g) {
        g.setColour(kTeal.withAlpha(0.2f));
        A::paintHeader(*editor, g, { 0.0f, 0.0f, 960.0f, 58.0f });
    });
    // The logo is placed centred in (416, -6, 128, 43); find an opaque pixel of it.
    const auto placed = juce::RectanglePlacement(juce::RectanglePlacement::centred)
                            .appliedTo(logo.getBounds().toFloat(), { 416.0f, -6.0f, 128.0f, 43.0f });
    const float scale = placed.getWidth() / static_cast<float>(logo.getWidth());
    int checked = 0;
    for (int y = 4; y < 34 && checked < 20; y += 3)
        for (int x = 420; x < 540 && checked < 20; x += 3)
        {
            const int ix = static_cast<int>((static_cast<float>(x) + 0.5f - placed.getX()) / scale);
            const int iy = static_cast<int>((static_cast<float>(y) + 0.5f - placed.getY()) / scale);
            if (! logo.getBounds().contains(ix, iy))
                continue;
            // Only solid, bright pixels whose neighbours agree, so that filtering cannot matter.
            const auto source = logo.getPixelAt(ix, iy);
            bool flat = source.getAlpha() == 255 && source.getBrightness() > 0.5f;
            for (int d = -4; flat && d <= 4; d += 4)
                flat = logo.getPixelAt(juce::jlimit(0, logo.getWidth() - 1, ix + d), iy) == source
                    && logo.getPixelAt(ix, juce::jlimit(0, logo.getHeight() - 1, iy + d)) == source;
            if (! flat)
                continue;
            EXPECT_LE(largestDifference(header, render(1, 1, [&](juce::Graphics& g) { g.fillAll(source); }).rescaled(960, 58),
                                        { x, y, 1, 1 }),
                      3)
                << x << "," << y;
            ++checked;
        }
    EXPECT_GT(checked, 0);

    const auto deck = render(960, 596, [&](juce::Graphics& g) {
        g.setColour(kTeal.withAlpha(0.1f));
        A::paintWaterDeck(*editor, g, { 0.0f, 0.0f, 960.0f, 596.0f });
    });
    // Scaled by 596/318 and centred, the strip's centre lands on the deck's centre.
    const auto centre = strip.getPixelAt(strip.getWidth() / 2, strip.getHeight() / 2);
    const auto drawn = deck.getPixelAt(480, 298);
    EXPECT_NEAR(drawn.getRed(), centre.getRed(), 12);
    EXPECT_NEAR(drawn.getGreen(), centre.getGreen(), 12);
    EXPECT_NEAR(drawn.getBlue(), centre.getBlue(), 12);
}

TEST_F(EditorChrome, withoutItsImagesTheWindowPaintsItsFallbacks)
{
    A::logo(*editor) = juce::Image();
    A::waterStrip(*editor) = juce::Image();
    const auto deck = render(960, 596, [&](juce::Graphics& g) { A::paintWaterDeck(*editor, g, { 0.0f, 0.0f, 960.0f, 596.0f }); });
    EXPECT_LE(largestDifference(deck, render(1, 1, [](juce::Graphics& g) { g.fillAll(juce::Colour(0xff0b2933)); }).rescaled(960, 596),
                                { 0, 0, 20, 1 }),
              2);
    EXPECT_LE(largestDifference(deck, render(1, 1, [](juce::Graphics& g) { g.fillAll(juce::Colour(0xff06151c)); }).rescaled(960, 596),
                                { 0, 595, 20, 1 }),
              2);
    // The first ring passes 78 px right of the centre at the centre's height.
    const auto ring = deck.getPixelAt(480 + 78, 184);
    const auto between = deck.getPixelAt(480 + 118, 184);
    EXPECT_GT(ring.getGreen(), between.getGreen());

    const auto panel = render(960, 230, [&](juce::Graphics& g) { A::paintDrawerPanel(*editor, g, { 0.0f, 0.0f, 960.0f, 230.0f }); });
    EXPECT_EQ(panel.getPixelAt(5, 5), juce::Colour(0xff090d11));

    const auto shot = window(); // and nothing fails without them
    EXPECT_EQ(shot.getWidth(), 960);
}

struct TextCase
{
    bool impulse;
    const char* brand;
    const char* middleTitle;
};

class EditorChromeTexts : public EditorChrome, public ::testing::WithParamInterface<TextCase>
{
};

TEST_P(EditorChromeTexts, theHeaderAndTheMiddleCardNameTheEngineView)
{
    const auto c = GetParam();
    A::selectMode(*editor, c.impulse ? 1 : 0);

    const auto header = render(960, 58, [&](juce::Graphics& g) { A::paintHeader(*editor, g, { 0.0f, 0.0f, 960.0f, 58.0f }); });
    const auto expectedBrand = render(960, 58, [&](juce::Graphics& g) {
        g.setGradientFill(juce::ColourGradient(juce::Colour(0xff101c24), 0.0f, 0.0f, juce::Colour(0xff081015), 0.0f, 58.0f, false));
        g.fillRect(0, 0, 960, 58);
        g.setColour(kTeal.withAlpha(0.85f));
        g.setFont(juce::Font(11.0f, juce::Font::bold));
        g.drawText(c.brand, juce::Rectangle<int>(22, 33, 380, 16), juce::Justification::centredLeft, false);
    });
    EXPECT_LE(largestDifference(header, expectedBrand, { 22, 33, 380, 16 }), 1);

    // The middle card, highlighted, over a plain ground: its title band against the title alone.
    const auto card = render(240, 60, [&](juce::Graphics& g) {
        g.fillAll(juce::Colours::black);
        A::paintGroupCard(*editor, g, { 0.0f, 0.0f, 240.0f, 60.0f }, c.impulse ? "TAIL FADE" : "PRIMARY DECAY", true);
    });
    const auto expectedTitle = render(240, 60, [&](juce::Graphics& g) {
        g.fillAll(juce::Colours::black);
        g.setColour(juce::Colour(0xff041016).withAlpha(0.62f));
        g.fillRoundedRectangle({ 0.0f, 0.0f, 240.0f, 60.0f }, 10.0f);
        g.setColour(kTeal);
        g.setFont(juce::Font(11.5f, juce::Font::bold));
        g.drawText(c.middleTitle, juce::Rectangle<int>(12, 0, 216, 28), juce::Justification::centred, false);
    });
    EXPECT_LE(largestDifference(card, expectedTitle, { 20, 4, 200, 20 }), 1);
}

INSTANTIATE_TEST_SUITE_P(BothViews, EditorChromeTexts,
                         ::testing::Values(TextCase { false, "OPAL MERIDIAN  |  ALGORITHMIC ROOM ENGINE", "PRIMARY DECAY" },
                                           TextCase { true, "OPAL MERIDIAN  |  IMPULSE RESPONSE ENGINE", "TAIL FADE" }));

TEST_F(EditorChrome, theDrawerBarShowsTheQualityNameAndTheSeedUnsigned)
{
    processor->setSeed(4294967295u);
    cvl::test::setPlain(*processor, "quality.mode", 2.0f);
    const auto bar = render(960, 44, [&](juce::Graphics& g) { A::paintDrawerBar(*editor, g, { 0.0f, 0.0f, 960.0f, 44.0f }); });
    const auto expected = render(960, 44, [&](juce::Graphics& g) {
        g.fillAll(juce::Colour(0xff0a1319));
        g.setColour(juce::Colour(0xff7fa2ad));
        g.setFont(juce::Font(11.0f, juce::Font::bold));
        g.drawText("QUALITY: Ultra   |   SEED: 4294967295", juce::Rectangle<int>(640, 0, 300, 44),
                   juce::Justification::centredRight, false);
    });
    EXPECT_LE(largestDifference(bar, expected, { 560, 2, 400, 40 }), 1);
}

// Writes what the window looks like in each state to build/screenshots/, for people to look at.
TEST_F(EditorChrome, rendersEveryViewAndTheDropHighlightForInspection)
{
    const auto folder = juce::File(CVL_BUILD_DIR).getChildFile("screenshots");
    ASSERT_TRUE(folder.createDirectory());
    const auto save = [&](const char* name) {
        const auto file = folder.getChildFile(name);
        file.deleteFile();
        juce::PNGImageFormat png;
        auto stream = file.createOutputStream();
        return stream != nullptr && png.writeImageToStream(window(), *stream);
    };

    EXPECT_TRUE(save("inprocess-algorithm.png"));
    A::setGraphTab(*editor, PluginEditor::GraphTab::envelope);
    EXPECT_TRUE(save("inprocess-envelope.png"));
    A::setGraphTab(*editor, PluginEditor::GraphTab::primary);
    A::selectMode(*editor, 1);
    EXPECT_TRUE(save("inprocess-impulse.png"));
    A::setDrawerOpen(*editor, true);
    EXPECT_TRUE(save("inprocess-drawer.png"));
    A::setDrawerOpen(*editor, false);
    editor->fileDragEnter({ "/a.wav" }, 10, 10);
    EXPECT_TRUE(save("drop-highlight.png"));
    A::setDrawerOpen(*editor, true);
    EXPECT_TRUE(save("drop-highlight-drawer-open.png"));
}

} // namespace
