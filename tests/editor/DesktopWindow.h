#pragma once

// A component in a real, borderless window on the X server's desktop (the virtual one of
// xvfb-run in CI), used as a person uses it: mouse buttons and keys go in through the window's
// peer, where the windowing system hands its events to the framework. So the framework's own
// order runs: the press that moves the keyboard focus, the focus-lost callback it queues,
// clicks, drags and double clicks found by timing.

#include "MessageLoop.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <algorithm>

namespace cvl::test
{

class DesktopWindow final : public juce::Component
{
public:
    /** Puts `content` (kept at its size) in a window at the screen's top left. */
    explicit DesktopWindow(juce::Component& content)
    {
        addAndMakeVisible(content);
        setSize(content.getWidth(), content.getHeight());
        setOpaque(true);
        addToDesktop(0);
        setTopLeftPosition(0, 0);
        setVisible(true);
    }

    /** Raises the window and waits until the windowing system gives it the keyboard focus. */
    bool takeFocus()
    {
        toFront(true);
        return pumpUntil([this] { return getPeer() != nullptr && getPeer()->isFocused(); });
    }

    /** The middle of `c`, in this window's pixels. */
    juce::Point<float> centreOf(juce::Component& c) const
    {
        return getLocalPoint(&c, c.getLocalBounds().getCentre()).toFloat();
    }

    void press(juce::Point<float> p) { mouse(p, juce::ModifierKeys::leftButtonModifier); }
    /** Moves the pointer with the button held (a drag after `press`). */
    void dragTo(juce::Point<float> p) { mouse(p, juce::ModifierKeys::leftButtonModifier); }
    void release(juce::Point<float> p) { mouse(p, 0); }

    void click(juce::Component& c)
    {
        const auto p = centreOf(c);
        press(p);
        release(p);
    }

    /** Two clicks in quick succession, which the framework counts as a double click. */
    void doubleClick(juce::Component& c)
    {
        click(c);
        click(c);
    }

    /** One key, to whichever component has the keyboard focus. */
    void key(const juce::KeyPress& k)
    {
        if (auto* peer = getPeer())
            peer->handleKeyPress(k);
    }

    /** Select all, as the user's keyboard shortcut does it. */
    void selectAll() { key(juce::KeyPress('a', juce::ModifierKeys::commandModifier, 0)); }

    void type(const juce::String& text)
    {
        for (const auto c : text)
            key(juce::KeyPress(static_cast<int>(c), 0, c));
    }

    void paint(juce::Graphics& g) override { g.fillAll(juce::Colours::black); }

    void childBoundsChanged(juce::Component* child) override { setSize(child->getWidth(), child->getHeight()); }

private:
    void mouse(juce::Point<float> p, int buttons)
    {
        auto* peer = getPeer();
        if (peer == nullptr)
            return;
        // Event times move forward by a few milliseconds, as a quick hand makes them.
        time = std::max(time + 5, juce::Time::currentTimeMillis());
        peer->handleMouseEvent(juce::MouseInputSource::InputSourceType::mouse, p, juce::ModifierKeys(buttons),
                               juce::MouseInputSource::defaultPressure, juce::MouseInputSource::defaultOrientation, time);
    }

    juce::int64 time = 0;
};

} // namespace cvl::test
