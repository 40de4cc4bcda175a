#include "plugin/editor/ValueTexts.h"

#include <cmath>

namespace cvl::plugin
{

namespace
{

// fixed(v, n): exactly n decimals, rounded as the standard stream does.
juce::String fixed(double value, int decimals)
{
    return juce::String(value, decimals);
}

// general(v): the stream's default notation, six significant digits, no trailing zeros.
juce::String general(double value)
{
    return juce::String(value, 0);
}

// whole(v): nearest whole number, halves away from zero.
long whole(double value)
{
    return std::lround(value);
}

juce::String secondsText(double seconds)
{
    return fixed(seconds, 2) + " s";
}

// The fade's maximum (20 s) means no fade; anything that would show as "20.00 s" reads "OFF".
juce::String fadeText(double seconds)
{
    if (seconds >= 19.995)
        return "OFF";
    return fixed(seconds, seconds < 10.0 ? 2 : 1) + " s";
}

juce::String millisecondsText(double ms)
{
    return (ms < 10.0 ? fixed(ms, 1) : general(ms)) + " ms";
}

juce::String ratioText(double ratio)
{
    return fixed(ratio, 2) + " x";
}

// The sign follows the rounded number, so 0.4 shows "0" and never "+0".
juce::String signedWholeText(double value)
{
    const long n = whole(value);
    return n > 0 ? "+" + juce::String(n) : juce::String(n);
}

juce::String percentText(double value)
{
    return juce::String(whole(value)) + " %";
}

double plainValueFromText(const juce::String& text)
{
    // getDoubleValue reads an optional sign, digits and one decimal point from the start and
    // stops at the first character that does not fit, giving 0 when nothing is readable.
    return text.retainCharacters("0123456789.-+").getDoubleValue();
}

double fadeValueFromText(const juce::String& text)
{
    if (text.containsIgnoreCase("off"))
        return 20.0; // the fade's maximum, shown as "OFF"
    return plainValueFromText(text);
}

} // namespace

std::function<juce::String(double)> valueText(std::string_view parameterId)
{
    if (parameterId == "room.rt60")
        return secondsText;
    if (parameterId == "ir.fadeSeconds")
        return fadeText;
    if (parameterId == "room.predelayMs" || parameterId == "room.bloomTimeMs")
        return millisecondsText;
    if (parameterId == "room.lowDecayRatio" || parameterId == "room.highDecayRatio")
        return ratioText;
    if (parameterId == "room.brightness")
        return signedWholeText;
    if (parameterId == "room.earlyLevelDb" || parameterId == "room.lateLevelDb" || parameterId == "ir.gainDb")
        return decibelText;
    return percentText;
}

juce::String decibelText(double valueDb)
{
    return (valueDb > 0.0 ? "+" : "") + fixed(valueDb, 1) + " dB";
}

std::function<double(const juce::String&)> valueFromText(std::string_view parameterId)
{
    if (parameterId == "ir.fadeSeconds")
        return fadeValueFromText;
    return plainValueFromText;
}

} // namespace cvl::plugin
