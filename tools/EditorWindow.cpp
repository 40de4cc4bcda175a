/*
 * Runs a host-like editor session. runEditorSession starts an audio thread that feeds the plug-in
 * noise once per block period, then runs the message loop while a timer opens and closes the
 * editor window in turn. The sequencer writes the window count and a missing editor into the
 * shared report. Only after the loop ends is the audio thread stopped, and its block count and
 * longest block are then copied into the report.
 */
#include "tools/EditorWindow.h"

#include <juce_events/juce_events.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>

namespace cvl::host
{

namespace
{

/** Plays a quiet noise through the plug-in, one block per period, as a host's audio callback
    would, and records the longest time a block took. */
class AudioPump final : public juce::Thread
{
public:
    AudioPump(juce::AudioPluginInstance& p, double rate, int block)
        : juce::Thread("corvale-host audio"), plugin(p), sampleRate(rate), blockSize(block),
          buffer(std::max(p.getTotalNumInputChannels(), p.getTotalNumOutputChannels()), block)
    {
    }

    ~AudioPump() override { stopThread(2000); }

    void run() override
    {
        // 512 samples at 48000 Hz give a period of about 10.67 ms.
        const double periodMs = 1000.0 * blockSize / sampleRate;
        // A fixed seed gives the same noise on every run, in the range -0.05 to 0.05.
        juce::Random random(1);
        double next = juce::Time::getMillisecondCounterHiRes();
        while (! threadShouldExit())
        {
            for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
                for (int i = 0; i < blockSize; ++i)
                    buffer.setSample(ch, i, 0.05f * (random.nextFloat() * 2.0f - 1.0f));

            const double start = juce::Time::getMillisecondCounterHiRes();
            plugin.processBlock(buffer, midi);
            const double took = juce::Time::getMillisecondCounterHiRes() - start;
            // Only this thread writes longestMs, so a load followed by a store keeps the maximum;
            // other threads only read it.
            longestMs.store(std::max(longestMs.load(), took));
            blocks.fetch_add(1);

            // next advances by whole periods, so the average pace holds even though sleep
            // truncates to whole milliseconds.
            next += periodMs;
            const double wait = next - juce::Time::getMillisecondCounterHiRes();
            if (wait > 0.0)
                juce::Thread::sleep(static_cast<int>(wait));
            else
                next = juce::Time::getMillisecondCounterHiRes(); // fell behind: do not race to catch up
        }
    }

    std::atomic<double> longestMs { 0.0 };
    std::atomic<std::int64_t> blocks { 0 };

private:
    juce::AudioPluginInstance& plugin;
    double sampleRate;
    int blockSize;
    juce::AudioBuffer<float> buffer;
    juce::MidiBuffer midi;
};

/** A borderless window holding the plug-in's editor; follows the editor's size (the drawer). */
class EditorWindow final : public juce::Component
{
public:
    explicit EditorWindow(juce::AudioProcessorEditor* e) : editor(e)
    {
        addAndMakeVisible(*editor);
        // The window takes the editor's size before it goes on the desktop, so it appears at that
        // size.
        setSize(editor->getWidth(), editor->getHeight());
        setOpaque(true);
        addToDesktop(0);
        setTopLeftPosition(0, 0);
        setVisible(true);
        toFront(true);
    }

    // Deletes the editor first, before the Component base destructor runs.
    ~EditorWindow() override { editor.reset(); }

    void childBoundsChanged(juce::Component* child) override
    {
        if (child == editor.get())
            setSize(child->getWidth(), child->getHeight());
    }

    void paint(juce::Graphics& g) override { g.fillAll(juce::Colours::black); }

private:
    std::unique_ptr<juce::AudioProcessorEditor> editor;
};

/** Opens and closes the windows in turn on the message thread, then stops its loop. */
class Sequencer final : private juce::Timer
{
public:
    Sequencer(juce::AudioPluginInstance& p, double seconds, int count, EditorSessionReport& r)
        : plugin(p), secondsOpen(seconds), openings(count), report(r)
    {
        // A 1 ms timer fires the first step soon after the dispatch loop starts.
        startTimer(1);
    }

    ~Sequencer() override { stopTimer(); }

private:
    void timerCallback() override
    {
        // Each callback is one step: close any open window, then either end the loop or open the
        // next window and time it. With openings 2 the steps are open; close and open; close and
        // stop.
        stopTimer();
        if (window != nullptr)
        {
            window.reset();
            std::printf("corvale-host: editor closed\n");
            std::fflush(stdout);
        }
        if (opened == openings)
        {
            juce::MessageManager::getInstance()->stopDispatchLoop();
            return;
        }
        ++opened;
        auto* editor = plugin.createEditorIfNeeded();
        if (editor == nullptr)
        {
            report.editorMissing = true;
            juce::MessageManager::getInstance()->stopDispatchLoop();
            return;
        }
        window = std::make_unique<EditorWindow>(editor);
        ++report.windowsOpened;
        std::printf("corvale-host: editor open %d x %d\n", editor->getWidth(), editor->getHeight());
        std::fflush(stdout);
        // At least 1 ms, so a secondsOpen of zero or less still schedules the close.
        startTimer(std::max(1, static_cast<int>(secondsOpen * 1000.0)));
    }

    juce::AudioPluginInstance& plugin;
    double secondsOpen;
    int openings;
    EditorSessionReport& report;
    int opened = 0;
    std::unique_ptr<EditorWindow> window;
};

} // namespace

EditorSessionReport runEditorSession(juce::AudioPluginInstance& plugin, double sampleRate, int blockSize,
                                     double secondsOpen, int openings)
{
    EditorSessionReport report;
    // The same period formula the pump uses, so the two can be compared.
    report.blockPeriodMs = 1000.0 * blockSize / sampleRate;

    AudioPump pump(plugin, sampleRate, blockSize);
    pump.startThread(juce::Thread::Priority::highest);
    {
        // openings is raised to at least 1. The sequencer and any window it holds are destroyed at
        // the end of this block, before the audio thread is stopped.
        Sequencer sequencer(plugin, secondsOpen, std::max(1, openings), report);
        juce::MessageManager::getInstance()->runDispatchLoop();
    }
    // Stopped before the counters are read, so the values are final.
    pump.stopThread(2000);
    report.blocks = pump.blocks.load();
    report.longestBlockMs = pump.longestMs.load();
    return report;
}

} // namespace cvl::host
