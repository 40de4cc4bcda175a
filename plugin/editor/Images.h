#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace cvl::plugin
{

/** The editor's two images, decoded from the generated resource table `PluginAssets` through
    the framework's image cache (decoded once per process, then shared). A resource that does
    not decode gives a null image, for which the window paints its fallback.

    Threading: message thread (the image cache is not thread-safe for first use). */

/** The water strip behind the control cards: 1619 × 318, RGB. */
juce::Image waterStripImage();

/** The maker's logo: 2172 × 724, with alpha. */
juce::Image logoImage();

/** Draws `image` into `area` as `placement` places it, at full opacity and without filling
    its alpha with the current brush.

    The framework draws an image with the opacity of the context's current colour, so an image
    drawn right after, say, a line in teal at 0.35 would come out at 0.35 too: this sets an
    opaque colour first and restores the caller's state afterwards. A null image draws nothing. */
void drawImageOpaque(juce::Graphics& g, const juce::Image& image, juce::Rectangle<float> area,
                     juce::RectanglePlacement placement);

} // namespace cvl::plugin
