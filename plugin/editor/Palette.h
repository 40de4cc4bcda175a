#pragma once

#include <juce_graphics/juce_graphics.h>

namespace cvl::plugin
{

// The window's one palette: every painted thing takes its colours from here.
inline const juce::Colour kTeal { 0xff22e6d6 };        // accent, active state, value arcs
inline const juce::Colour kOrange { 0xfff5a623 };      // bypassed, warnings and failed loads
inline const juce::Colour kLightText { 0xffe8f2f5 };   // texts
inline const juce::Colour kMutedText { 0xff7fa2ad };   // secondary texts, ticks, idle states
inline const juce::Colour kCaptionText { 0xff94b1ba }; // knob captions: muted text brightened by 0.2
inline const juce::Colour kGrid { 0xff12252e };        // plot grid lines
inline const juce::Colour kLabelBox { 0xff061015 };    // fill behind plot labels and value boxes being edited

/** All of the window's text is bold, sized by its height in pixels. */
inline juce::Font boldFont(float heightPx) { return juce::Font(heightPx, juce::Font::bold); }

} // namespace cvl::plugin
