/*
 * Loads the editor's two embedded PNG images through the JUCE image cache, and draws an image at
 * full opacity whatever the graphics context's current colour.
 */
#include "plugin/editor/Images.h"

#include "PluginAssets.h"

namespace cvl::plugin
{

juce::Image waterStripImage()
{
    return juce::ImageCache::getFromMemory(PluginAssets::corvalewaterstrip_png, PluginAssets::corvalewaterstrip_pngSize);
}

juce::Image logoImage()
{
    return juce::ImageCache::getFromMemory(PluginAssets::vantrellogo_png, PluginAssets::vantrellogo_pngSize);
}

void drawImageOpaque(juce::Graphics& g, const juce::Image& image, juce::Rectangle<float> area,
                     juce::RectanglePlacement placement)
{
    if (! image.isValid())
        return;
    // The state is restored when this scope ends, so the opacity set next does not carry into the
    // caller's later drawing.
    juce::Graphics::ScopedSaveState state(g);
    g.setOpacity(1.0f);
    g.drawImage(image, area, placement, false);
}

} // namespace cvl::plugin
