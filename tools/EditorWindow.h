#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

namespace cvl::host
{

/** What `runEditorSession` did: how long the audio thread's longest block took against its
    period, how many blocks it ran and whether every window opened. */
struct EditorSessionReport
{
    int windowsOpened = 0;
    std::int64_t blocks = 0;
    double longestBlockMs = 0.0;
    double blockPeriodMs = 0.0;
    bool editorMissing = false;
};

/** Opens the plug-in's editor `openings` times in a borderless desktop window at the screen's
    top left (so that screen and editor coordinates agree, for scripted clicks and screenshots),
    each time for `secondsOpen`, while a thread of its own runs the plug-in's process in real
    time, paced by the block period, on a quiet noise input.

    Prints "corvale-host: editor open W x H" (flushed) each time a window appears and
    "corvale-host: editor closed" when it goes. Needs an X display (run under xvfb-run -a).

    Threading: call on the message thread, which it runs until the last window has closed.
    The plug-in must have been prepared for `blockSize` at `sampleRate` and not be rendering
    elsewhere. */
EditorSessionReport runEditorSession(juce::AudioPluginInstance& plugin, double sampleRate, int blockSize,
                                     double secondsOpen, int openings);

} // namespace cvl::host
