#pragma once

#include <juce_core/juce_core.h>

#include <functional>
#include <string_view>

namespace cvl::plugin
{

/** The texts in each knob's value box and the reading of what the user types there.

    The editor installs `valueText(id)` as a slider's `textFromValueFunction` and
    `valueFromText(id)` as its `valueFromTextFunction` whenever it binds a knob to a parameter.
    Values are in the parameter's own units (seconds, milliseconds, percent, dB, ratio).
    Numbers follow the framework's conversions: `juce::String(v, n)` with n > 0 is fixed notation
    with n decimals, `juce::String(v, 0)` the stream's default six significant digits.

    Threading: pure functions; the editor calls them on the message thread. */

/** Value-to-text for the parameter `parameterId` (compared exactly, case-sensitively):
    "room.rt60" "1.20 s"; "ir.fadeSeconds" "0.15 s", "12.5 s" or "OFF" from 19.995 on;
    "room.predelayMs" and "room.bloomTimeMs" "9.5 ms" below 10, "37.4829 ms" from 10 on;
    the decay ratios "1.10 x"; "room.brightness" a signed whole number ("+35", "0", "-20");
    the three levels `decibelText`; every other id a whole percent ("45 %"). */
std::function<juce::String(double)> valueText(std::string_view parameterId);

/** "+" for a positive value (the unrounded one), then the value with one decimal and " dB":
    "+6.0 dB", "0.0 dB", "-3.0 dB", and "+0.0 dB" for 0.04. */
juce::String decibelText(double valueDb);

/** Text-to-value for `parameterId`: the number at the start of the typed text once everything
    but "0123456789.-+" is dropped ("-3.5 dB" gives -3.5, nothing readable 0). For
    "ir.fadeSeconds" a text containing "off" in any case gives 20, the fade's "OFF". The slider
    limits the result to the parameter's range. */
std::function<double(const juce::String&)> valueFromText(std::string_view parameterId);

} // namespace cvl::plugin
