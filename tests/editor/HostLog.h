#pragma once

// What the host hears of the parameters while a test uses the window: every change and every
// begin and end of a change gesture, per parameter id, in order.

#include "plugin/PluginProcessor.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace cvl::test
{

/** Every change and gesture the host would see, per parameter id, in order. */
class HostLog : private juce::AudioProcessorParameter::Listener
{
public:
    explicit HostLog(plugin::PluginProcessor& p) : processor(p)
    {
        for (auto* parameter : all())
            parameter->addListener(this);
    }

    ~HostLog() override
    {
        for (auto* parameter : all())
            parameter->removeListener(this);
    }

    /** "begin", "set", "end" events of one parameter, in order. */
    std::vector<std::string> eventsOf(const std::string& id) const
    {
        std::vector<std::string> out;
        for (const auto& [who, what] : events)
            if (who == id)
                out.push_back(what);
        return out;
    }

    /** Ids of every parameter that saw anything. */
    std::vector<std::string> touched() const
    {
        std::vector<std::string> out;
        for (const auto& [who, what] : events)
            if (std::find(out.begin(), out.end(), who) == out.end())
                out.push_back(who);
        return out;
    }

    /** Gestures of one parameter: every begin is closed before the next, and every change falls
        inside one. Returns the number of gestures, or -1 when that is not so. */
    int wellFormedGestures(const std::string& id) const
    {
        int count = 0;
        bool open = false;
        for (const auto& e : eventsOf(id))
        {
            if (e == "begin")
            {
                if (open)
                    return -1;
                open = true;
                ++count;
            }
            else if (e == "end")
            {
                if (!open)
                    return -1;
                open = false;
            }
            else if (!open)
            {
                return -1;
            }
        }
        return open ? -1 : count;
    }

    void clear() { events.clear(); }

private:
    const juce::Array<juce::AudioProcessorParameter*>& all() const
    {
        return static_cast<const juce::AudioProcessor&>(processor).getParameters();
    }

    std::string idOf(int index) const
    {
        auto* parameter = all()[index];
        if (auto* withId = dynamic_cast<juce::AudioProcessorParameterWithID*>(parameter))
            return withId->paramID.toStdString();
        return "?";
    }

    void parameterValueChanged(int index, float) override { events.emplace_back(idOf(index), "set"); }
    void parameterGestureChanged(int index, bool starting) override
    {
        events.emplace_back(idOf(index), starting ? "begin" : "end");
    }

    plugin::PluginProcessor& processor;
    std::vector<std::pair<std::string, std::string>> events;
};

} // namespace cvl::test
