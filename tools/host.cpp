// corvale-host: a headless VST3 host for the Corvale bundle (or any VST3 effect).
//
// Loads a bundle through JUCE's VST3 hosting, prints what a host sees of it, sets
// parameters, renders a WAV file offline or paced in real time at a chosen block size,
// precision and channel layout, and saves or restores the plug-in's state. Only --editor
// opens a window (the plug-in's editor, while audio runs); everything else runs without a
// display.

#include "tools/EditorWindow.h"
#include "tools/HostSession.h"
#include "tools/WindowManagerAtoms.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_events/juce_events.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace
{
using cvl::host::HostSession;

// Prints the option summary to stdout. It is called for --help (exit 0) and after an unknown
// option (exit 2).
void usage()
{
    std::puts(
        "usage: corvale-host [options]\n"
        "  --bundle PATH           VST3 bundle to load (default ~/.vst3/Corvale.vst3)\n"
        "  --info                  print identity, buses, programs, latency, tail and parameters\n"
        "  --load-state FILE       restore the plug-in state from FILE before rendering\n"
        "  --set KEY=VALUE         set a parameter to a plain value (as the plug-in parses text);\n"
        "                          KEY is a dotted id (room.rt60), a VST3 parameter number or a name\n"
        "  --set-normalised KEY=V  set a parameter to a normalised value 0..1\n"
        "  --in FILE.wav           input to render (mono or stereo)\n"
        "  --out FILE.wav          where to write the processed output (32-bit float WAV)\n"
        "  --tail SECONDS          silence appended to the input (default 0)\n"
        "  --mode offline|realtime offline (default) or paced in real time\n"
        "  --block N[,N...]        block size, or sizes used in turn (default 512)\n"
        "  --precision 32|64       sample precision (default 32)\n"
        "  --layout L              mono-mono, mono-stereo or stereo-stereo (default: stereo-stereo,\n"
        "                          mono-stereo for a mono input)\n"
        "  --save-state FILE       write the plug-in state to FILE after rendering\n"
        "  --editor SECONDS        open the plug-in's editor in a window at the screen's top left for\n"
        "                          SECONDS while audio runs in real time (needs a display, e.g.\n"
        "                          xvfb-run -a); prints the longest block time\n"
        "  --editor-openings N     open and close the editor N times, SECONDS each (default 1)\n");
}

// Splits at the first '=', so "room.rt60=2.5" gives key "room.rt60" and value "2.5". Any later '='
// stays in the value, and an empty value is accepted.
bool splitKeyValue(const juce::String& text, juce::String& key, juce::String& value)
{
    const int eq = text.indexOfChar('=');
    // A missing '=' (index -1) and an empty key (index 0) are both rejected.
    if (eq <= 0)
        return false;
    key = text.substring(0, eq);
    value = text.substring(eq + 1);
    return true;
}
} // namespace

// The steps run in a fixed order: intern atoms, start JUCE, parse options, read input, pick the
// layout, open the plug-in, restore state, apply the --set options, describe, render, run the
// editor, save state. Usage errors exit with 2; load and file failures exit with 1.
int main(int argc, char** argv)
{
    // Before JUCE's windowing starts, which reads these atoms once.
    for (int i = 1; i < argc; ++i)
        if (juce::String(argv[i]) == "--editor")
            cvl::host::internWindowManagerAtoms();

    // This must outlive the session and every JUCE call below, since the session's work all runs
    // on this thread.
    const juce::ScopedJuceInitialiser_GUI juceInitialiser;

    HostSession::Options options;
    options.bundle = juce::File::getSpecialLocation(juce::File::userHomeDirectory).getChildFile(".vst3/Corvale.vst3");
    bool info = false;
    juce::File input, output, loadState, saveState;
    double tailSeconds = 0.0;
    double editorSeconds = 0.0;
    int editorOpenings = 1;
    juce::String layoutName;
    std::vector<std::pair<juce::String, juce::String>> plainSets, normalisedSets;

    // Options are read in order, so a repeated option overwrites the earlier one. --set and
    // --set-normalised are the exception: each one is collected and applied in the order given.
    for (int i = 1; i < argc; ++i)
    {
        const juce::String arg(argv[i]);
        // Consumes the following argument by advancing i, so the loop does not read it again as an
        // option. A missing value ends the process with code 2.
        const auto next = [&]() -> juce::String {
            if (i + 1 >= argc)
            {
                std::fprintf(stderr, "corvale-host: %s needs a value\n", argv[i]);
                std::exit(2);
            }
            return juce::String(argv[++i]);
        };
        // Relative paths resolve against the working directory at parse time.
        const auto path = [&] { return juce::File::getCurrentWorkingDirectory().getChildFile(next()); };

        if (arg == "--help" || arg == "-h")
        {
            usage();
            return 0;
        }
        if (arg == "--bundle")
            options.bundle = path();
        else if (arg == "--info")
            info = true;
        else if (arg == "--load-state")
            loadState = path();
        else if (arg == "--save-state")
            saveState = path();
        else if (arg == "--in")
            input = path();
        else if (arg == "--out")
            output = path();
        else if (arg == "--tail")
            tailSeconds = next().getDoubleValue();
        else if (arg == "--editor")
            editorSeconds = next().getDoubleValue();
        else if (arg == "--editor-openings")
            editorOpenings = next().getIntValue();
        else if (arg == "--mode")
        {
            const auto mode = next();
            if (mode != "offline" && mode != "realtime")
            {
                std::fprintf(stderr, "corvale-host: unknown mode %s\n", mode.toRawUTF8());
                return 2;
            }
            options.offline = mode == "offline";
        }
        else if (arg == "--block")
        {
            // Clears the default of 512, so "--block 256,512" yields exactly {256, 512}. Tokens
            // that are not numbers become 0 and are rejected by the check after parsing.
            options.blockSizes.clear();
            for (const auto& part : juce::StringArray::fromTokens(next(), ",", ""))
                options.blockSizes.push_back(part.getIntValue());
        }
        else if (arg == "--precision")
        {
            // Text that does not parse as a number gives 0, which falls into the error branch.
            const int bits = next().getIntValue();
            if (bits != 32 && bits != 64)
            {
                std::fprintf(stderr, "corvale-host: precision must be 32 or 64\n");
                return 2;
            }
            options.doublePrecision = bits == 64;
        }
        else if (arg == "--layout")
            layoutName = next();
        else if (arg == "--set" || arg == "--set-normalised")
        {
            juce::String key, value;
            if (! splitKeyValue(next(), key, value))
            {
                std::fprintf(stderr, "corvale-host: %s wants KEY=VALUE\n", arg.toRawUTF8());
                return 2;
            }
            (arg == "--set" ? plainSets : normalisedSets).emplace_back(key, value);
        }
        else
        {
            std::fprintf(stderr, "corvale-host: unknown option %s\n", argv[i]);
            usage();
            return 2;
        }
    }

    // Checked after parsing because --block only fills the list; a size below 1 is never passed to
    // the session.
    for (const int size : options.blockSizes)
        if (size < 1)
        {
            std::fprintf(stderr, "corvale-host: block sizes must be at least 1\n");
            return 2;
        }

    // Without --in the buffer stays empty with no channels, and the plug-in is prepared at 48000
    // Hz.
    juce::AudioBuffer<float> audio;
    double rate = 48000.0;
    if (input != juce::File())
    {
        juce::String error;
        if (! HostSession::readWav(input, audio, rate, error))
        {
            std::fprintf(stderr, "corvale-host: %s\n", error.toRawUTF8());
            return 1;
        }
        if (tailSeconds > 0.0)
        {
            // With --tail 2 at 44100 Hz, 88200 samples are added. setSize keeps the existing audio
            // and zeroes the new space, so the plug-in's tail plays into silence.
            const int extra = static_cast<int>(std::llround(tailSeconds * rate));
            audio.setSize(audio.getNumChannels(), audio.getNumSamples() + extra, true, true);
        }
    }
    // The plug-in is prepared at the file's own rate, so the output keeps the input's timing and
    // is written at the same rate.
    options.sampleRate = rate;

    // A mono file defaults to mono-stereo. Anything else defaults to stereo-stereo, including no
    // input at all.
    if (layoutName.isEmpty())
        layoutName = audio.getNumChannels() == 1 ? "mono-stereo" : "stereo-stereo";
    if (! HostSession::parseLayout(layoutName, options.inputChannels, options.outputChannels))
    {
        std::fprintf(stderr, "corvale-host: unknown layout %s\n", layoutName.toRawUTF8());
        return 2;
    }

    // The editor mode generates its own audio, so an input file is refused. Zero or negative
    // openings are refused too.
    if (editorSeconds > 0.0)
    {
        if (input != juce::File() || editorOpenings < 1)
        {
            std::fprintf(stderr, "corvale-host: --editor takes no --in, and at least one opening\n");
            return 2;
        }
        options.offline = false; // the editor runs beside a real-time audio thread
    }

    juce::String error;
    auto session = HostSession::open(options, error);
    if (session == nullptr)
    {
        std::fprintf(stderr, "corvale-host: %s\n", error.toRawUTF8());
        return 1;
    }

    // State is restored before the --set options, so those options override values from the loaded
    // state.
    if (loadState != juce::File())
    {
        juce::MemoryBlock state;
        if (! loadState.loadFileAsData(state))
        {
            std::fprintf(stderr, "corvale-host: cannot read %s\n", loadState.getFullPathName().toRawUTF8());
            return 1;
        }
        session->setState(state);
    }

    for (const auto& [key, value] : plainSets)
        if (! session->setPlain(key, value, error))
        {
            std::fprintf(stderr, "corvale-host: %s\n", error.toRawUTF8());
            return 2;
        }
    // The value is parsed as a double and narrowed to float. Text that does not parse becomes 0.
    for (const auto& [key, value] : normalisedSets)
        if (! session->setNormalised(key, static_cast<float>(value.getDoubleValue()), error))
        {
            std::fprintf(stderr, "corvale-host: %s\n", error.toRawUTF8());
            return 2;
        }

    // Printed after state and parameters are applied, so the listing shows the values that will
    // render.
    if (info)
        std::cout << session->describe().toStdString();

    if (input != juce::File())
    {
        // Rendering runs whenever there is input, even without --out. It continues from the
        // plug-in's current state.
        auto rendered = session->render(audio);
        if (output != juce::File())
        {
            if (! HostSession::writeWav(output, rendered, rate, error))
            {
                std::fprintf(stderr, "corvale-host: %s\n", error.toRawUTF8());
                return 1;
            }
            // The duration in seconds is the sample count divided by the rate; for example, 96000
            // samples at 48000 Hz prints 2.000 s.
            std::printf("corvale-host: wrote %s (%d channels, %.3f s at %.0f Hz)\n",
                        output.getFullPathName().toRawUTF8(), rendered.getNumChannels(),
                        rendered.getNumSamples() / rate, rate);
        }
    }

    if (editorSeconds > 0.0)
    {
        // The largest block size is the one the session prepared the plug-in for.
        const auto blockSize = *std::max_element(options.blockSizes.begin(), options.blockSizes.end());
        const auto report = cvl::host::runEditorSession(session->plugin(), options.sampleRate, blockSize,
                                                        editorSeconds, editorOpenings);
        if (report.editorMissing)
        {
            std::fprintf(stderr, "corvale-host: the plug-in made no editor\n");
            return 1;
        }
        // Reports the longest block's processing time next to the block period, so a time above
        // the period shows the audio fell behind while the editor was open.
        std::printf("corvale-host: %d editor window(s); %lld audio blocks, longest %.3f ms of a %.3f ms period\n",
                    report.windowsOpened, static_cast<long long>(report.blocks), report.longestBlockMs,
                    report.blockPeriodMs);
    }

    // Saved last, so the file reflects any changes made while rendering or while the editor was
    // open.
    if (saveState != juce::File())
    {
        const auto state = session->getState();
        if (! saveState.replaceWithData(state.getData(), state.getSize()))
        {
            std::fprintf(stderr, "corvale-host: cannot write %s\n", saveState.getFullPathName().toRawUTF8());
            return 1;
        }
    }
    return 0;
}
