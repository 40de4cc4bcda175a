#pragma once

#include "dsp/ImpulsePreparation.h"
#include "plugin/ConvolutionWetSource.h"
#include "plugin/ImpulseFile.h"
#include "plugin/ReaderThreads.h"
#include "plugin/StateSchema.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace cvl::plugin
{

/** What the impulse pipeline shows: a copyable snapshot for the editor. */
struct ImpulseStatus
{
    enum class Kind : std::uint32_t
    {
        empty = 0,            ///< no response; every text empty
        loading = 1,          ///< a request is pending; `message` "Loading <label>", `subject` the label
        loaded = 2,           ///< the active response was read from its file
        fromEmbeddedCopy = 3, ///< a restore plays the session copy; `message` says why
        missing = 4,          ///< a restore found neither file nor usable copy: the wet path is silent
        rejected = 5,         ///< the last request failed; the previous response keeps playing
    };

    Kind kind = Kind::empty;
    juce::String name;             ///< name of the active response ("" when none)
    juce::String message;          ///< state or error text
    juce::String subject;          ///< the file a loading or rejected message is about
    double seconds = 0.0;          ///< length of the prepared (trimmed) response
    double fileSeconds = 0.0;      ///< length of the decoded response: frames / sample rate
    bool usingEmbeddedCopy = false; ///< the active response came from the session copy
    bool hasEmbeddedCopy = false;  ///< the reference carries a session copy
    std::vector<float> peaks;      ///< 512 peak magnitudes of the decoded response, or empty
};

/** Owns the impulse-response pipeline from file to convolution: queues load, restore and clear
    requests, reads files on reader threads, prepares and builds convolution pairs, hands them to
    the wet source and publishes a status for the editor.

    Threading: `loadFile`, `restore`, `clear`, `setFormat`, `status` and `reference` run on the
    message thread; `setSettings` and `waitUntilIdle` also on the audio thread while rendering
    offline. They block only on the state lock, which the loader thread holds for short copies
    (`setFormat` also takes the build lock, held for a whole preparation and build). All decoding,
    preparation and building happen on the loader's own thread. The build lock is always taken
    before the state lock. `version` and `activeSeconds` are atomics read without a lock.
*/
class ImpulseLoader final : private juce::Thread
{
public:
    using Decoder = std::function<ImpulseFileResult(const juce::File&)>;

    /** One queued request. */
    struct Request
    {
        enum class Kind : std::uint32_t
        {
            file = 0,    ///< load a file the user chose
            restore = 1, ///< restore a saved reference
            clear = 2,   ///< remove the response
        };

        Kind kind = Kind::file;
        juce::File file;                ///< the file to load (file requests only)
        ImpulseReference reference;     ///< the reference to restore (restore requests only)
        juce::String label;             ///< file name without extension, reference name, or ""
    };

    /** Stores its arguments and starts the loader thread. `onBuilt` (may be empty) runs on the
        loader thread after every build. */
    ImpulseLoader(ConvolutionWetSource& wetSource, Decoder decode, std::function<void()> onBuilt);

    /** Stops the thread (however long the current preparation takes, but never waiting for a
        blocked read), then releases the readers. */
    ~ImpulseLoader() override;

    ImpulseLoader(const ImpulseLoader&) = delete;
    ImpulseLoader& operator=(const ImpulseLoader&) = delete;

    /** Queues `file`; the active reference changes only once the file has been read and built. */
    void loadFile(const juce::File& file);

    /** Makes `reference` the saved reference at once, then queues its restore. */
    void restore(const ImpulseReference& reference);

    /** Forgets the reference at once and queues the removal of the response. */
    void clear();

    /** Prepares the wet source for the format (freeing every pair) and rebuilds the active
        response. Always counts as a change. */
    void setFormat(double sampleRate, std::size_t blockSize);

    /** Rebuilds the active response from its kept audio when any setting differs from the stored
        ones (a value that is not a number always differs). */
    void setSettings(const dsp::ImpulseSettings& settings);

    /** A copy of the status to show. */
    ImpulseStatus status() const;

    /** A copy of the reference the state saves; none while no response is loaded. */
    std::optional<ImpulseReference> reference() const;

    /** Waits up to `milliseconds` (negative: no limit) for the loader to have nothing left to
        do; true if it has. */
    bool waitUntilIdle(int milliseconds);

private:
    /** What handling one request produced, waiting to be built. */
    struct Candidate
    {
        Request::Kind kind = Request::Kind::file;
        ImpulseStatus status;
        std::optional<ImpulseReference> reference; ///< file loads only
        std::optional<DecodedImpulse> decoded;     ///< none: the wet path becomes silent
    };

    void request(Request req);

    void run() override;
    std::optional<Candidate> handle(const Request& request);
    std::optional<ImpulseFileResult> read(const juce::File& file, Request::Kind kind,
                                          const juce::String& label);
    void build(Candidate* candidate, bool rebuild);
    void reject(const juce::String& message, const juce::String& subject);
    bool superseded(Request::Kind kind) const;

    /** A status of `kind` with `name` and the lengths and 512 peak bins of `decoded` (may be null). */
    static ImpulseStatus statusFor(ImpulseStatus::Kind kind, const juce::String& name,
                                   bool hasEmbeddedCopy, const DecodedImpulse* decoded);

    ConvolutionWetSource& wetSource;
    Decoder decode;
    std::function<void()> onBuilt;

    juce::CriticalSection lock; ///< the state lock: slots, settings, format, statuses, reference
    std::optional<Request> stateRequest; ///< the pending restore or clear
    std::optional<Request> fileRequest;  ///< the pending file load
    dsp::ImpulseSettings settings;
    bool needsRebuild = false;
    double sampleRate = 0.0;
    std::uint64_t blockSize = 0;
    ImpulseStatus shown;   ///< what `status` returns
    ImpulseStatus settled; ///< the status of the response that is actually active
    std::optional<ImpulseReference> activeReference;
    juce::WaitableEvent idle { true };

public:
    /** Moves with every publication of the shown status; never reset. */
    std::atomic<std::int32_t> version { 0 };

    /** Seconds of the pair last handed to the wet source; 0 for a silent pair. */
    std::atomic<double> activeSeconds { 0.0 };

private:
    juce::CriticalSection buildLock; ///< every preparation, build, hand-over and collection; `current`
    std::optional<DecodedImpulse> current; ///< audio of the active response, kept for rebuilds
    ReaderThreads readers;
};

} // namespace cvl::plugin
