/*
 * Runs the impulse-response pipeline on its own thread. Calls from other threads fill two request
 * slots under the state lock: one slot holds a file load, the other a restore or clear. `run`
 * takes the state slot before the file slot, but only once a format is known. `handle` turns a
 * request into a `Candidate`, using `read` to decode on a reader thread through a shared `Read`
 * record, which it polls in 50 ms steps. `build` prepares the audio, builds a convolution pair and
 * publishes status, reference and pair together; it checks before and after the slow work whether
 * a newer request has made the result stale. Two statuses are kept: `settled` for the response
 * that is playing, and `shown`, which lays a loading or rejected message over it; `version` moves
 * with each publication.
 */
#include "plugin/ImpulseLoader.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <utility>

namespace cvl::plugin
{
namespace
{

/** The loader thread never waits longer than this at a time, so shutdown and newer requests
    are noticed within one step even while a file does not answer. */
constexpr int kWaitStepMs = 50;

/** Number of peak magnitudes in a status: one per column of the editor's plot. */
constexpr std::uint64_t kPeakBins = 512;

// The first two strings are appended to a message. The first follows the loading text while no
// reader can be started; the second follows a restore's failure reason when the session copy is
// used instead. The third is the rejection text for any exception from handling or building.
const char* const kWaitingForReaders = ": waiting for earlier files that have not answered";
const char* const kUsingCopy = ": using the copy saved in the session";
const char* const kNotPrepared = "The IR could not be prepared";

/** Shared by the loader thread and one reader thread; lives as long as either needs it, so an
    abandoned read can finish on its own after the loader has moved on or gone. */
struct Read
{
    juce::File file;
    ImpulseLoader::Decoder decode; ///< a copy: the reader never touches the loader
    ImpulseFileResult result;      ///< written by the reader before `done`
    // `job` signals this once, after it has written `result`, so a successful wait in `read` means
    // the result is complete and can be moved out.
    juce::WaitableEvent done;      ///< automatic reset
};

juce::String loadingMessage(const juce::String& label)
{
    return "Loading " + label;
}

// Only the first channel's length counts, and audio with no channels has 0 frames; in that case
// `statusFor` leaves `fileSeconds` at 0 and every peak at 0.
std::int64_t framesOf(const dsp::ImpulseAudio& audio)
{
    return audio.channels.empty() ? 0 : static_cast<std::int64_t>(audio.channels.front().size());
}

} // namespace

ImpulseLoader::ImpulseLoader(ConvolutionWetSource& source, Decoder decoder,
                             std::function<void()> built)
    : juce::Thread("Corvale impulse loader"),
      wetSource(source),
      decode(std::move(decoder)),
      onBuilt(std::move(built))
{
    readers.keepLoaded = keepThisBinaryLoaded;
    // A loader without its thread would queue requests forever.
    if (! startThread())
        throw std::runtime_error("the impulse loader thread could not be started");
}

ImpulseLoader::~ImpulseLoader()
{
    // The thread notices the request within one wait step; it may first finish a build.
    stopThread(-1);
    // `readers` then joins finished readers and detaches any still blocked in a read.
}

// The active reference is not touched here, so a load that fails or is abandoned leaves the
// previous reference saved.
void ImpulseLoader::loadFile(const juce::File& file)
{
    Request req;
    req.kind = Request::Kind::file;
    req.file = file;
    req.label = file.getFileNameWithoutExtension();
    request(std::move(req));
}

void ImpulseLoader::restore(const ImpulseReference& reference)
{
    {
        const juce::ScopedLock hold(lock);
        // The reference is set before its restore runs, so `reference` reports it at once and
        // keeps reporting it even when the restore ends in silence.
        activeReference = reference;
    }
    Request req;
    req.kind = Request::Kind::restore;
    req.reference = reference;
    req.label = reference.name;
    request(std::move(req));
}

void ImpulseLoader::clear()
{
    {
        const juce::ScopedLock hold(lock);
        // Cleared at once, so a state saved while the clear is still queued already has no
        // reference.
        activeReference.reset();
    }
    Request req;
    req.kind = Request::Kind::clear;
    request(std::move(req));
}

void ImpulseLoader::request(Request req)
{
    {
        const juce::ScopedLock hold(lock);
        // Kept before `req` is moved into a slot, because the status below still needs them.
        const auto label = req.label;
        const auto kind = req.kind;

        // The newest request of each slot wins; a restore or clear also cancels a queued file.
        if (kind == Request::Kind::file)
        {
            fileRequest = std::move(req);
        }
        else
        {
            stateRequest = std::move(req);
            fileRequest.reset();
        }
        // Reset in the same hold as the slot change, so `waitUntilIdle` cannot see idle between
        // the queueing and the loader taking the request.
        idle.reset();

        if (kind == Request::Kind::clear)
            settled = ImpulseStatus {};

        // The active response's name, lengths and peaks stay visible while a request is pending.
        shown = settled;
        if (kind != Request::Kind::clear)
        {
            shown.kind = ImpulseStatus::Kind::loading;
            shown.message = loadingMessage(label);
            shown.subject = label;
        }
    }
    // `notify` wakes the loader from its wait step, so the new request is taken without waiting
    // out the 50 ms.
    ++version;
    notify();
}

void ImpulseLoader::setFormat(double newSampleRate, std::size_t newBlockSize)
{
    // The build lock is taken first, which keeps the lock order and ensures no build uses the wet
    // source while it is prepared. `needsRebuild` then yields a pair for the new format: the kept
    // audio, or silence when none is kept.
    const juce::ScopedLock buildHold(buildLock);
    wetSource.prepare(newSampleRate, newBlockSize);
    {
        const juce::ScopedLock hold(lock);
        sampleRate = newSampleRate;
        blockSize = static_cast<std::uint64_t>(newBlockSize);
        needsRebuild = true;
        idle.reset();
    }
    notify();
}

void ImpulseLoader::setSettings(const dsp::ImpulseSettings& newSettings)
{
    {
        const juce::ScopedLock hold(lock);
        // Plain ==: a value that is not a number never matches, so it always rebuilds.
        if (newSettings.trimStartMs == settings.trimStartMs
            && newSettings.trimEndPct == settings.trimEndPct
            && newSettings.fadeSeconds == settings.fadeSeconds
            && newSettings.gainDb == settings.gainDb
            && newSettings.normalise == settings.normalise
            && newSettings.reverse == settings.reverse)
            return;

        // Stored even while no response is loaded, so the next load's build uses these settings.
        settings = newSettings;
        needsRebuild = true;
        idle.reset();
    }
    notify();
}

ImpulseStatus ImpulseLoader::status() const
{
    const juce::ScopedLock hold(lock);
    return shown;
}

std::optional<ImpulseReference> ImpulseLoader::reference() const
{
    const juce::ScopedLock hold(lock);
    return activeReference;
}

bool ImpulseLoader::waitUntilIdle(int milliseconds)
{
    // Any negative count becomes -1, which `juce::WaitableEvent` treats as no limit. `idle` resets
    // manually, so it stays signalled until the next change resets it.
    return idle.wait(milliseconds < 0 ? -1 : milliseconds);
}

//==============================================================================
void ImpulseLoader::run()
{
    while (! threadShouldExit())
    {
        std::optional<Request> taken;
        bool rebuild = false;
        {
            const juce::ScopedLock hold(lock);
            // Requests wait in their slots until `setFormat` has given a positive rate and a
            // non-zero block size, since a build needs both.
            if (sampleRate > 0.0 && blockSize != 0)
            {
                // Restore or clear goes first. Queuing one emptied the file slot, so any file
                // request still here was queued after it and runs next.
                if (stateRequest.has_value())
                {
                    taken = std::move(stateRequest);
                    stateRequest.reset();
                }
                else if (fileRequest.has_value())
                {
                    taken = std::move(fileRequest);
                    fileRequest.reset();
                }
            }

            // A rebuild would only be dropped for a request that cannot be taken yet (no format);
            // leave the flag for the build of that request instead of spinning on it.
            const bool untakenRequest = ! taken.has_value()
                                        && (stateRequest.has_value() || fileRequest.has_value());
            if (! untakenRequest)
            {
                rebuild = needsRebuild;
                needsRebuild = false;
            }

            // Idle is signalled only when nothing was taken, nothing needs rebuilding and both
            // slots are empty. A request that cannot be taken for lack of a format keeps waiters
            // blocked.
            if (! taken.has_value() && ! rebuild && ! stateRequest.has_value()
                && ! fileRequest.has_value())
                idle.signal();
        }

        if (taken.has_value() || rebuild)
        {
            try
            {
                std::optional<Candidate> candidate;
                // `handle` returns none for an abandoned read or a rejected file. In that case
                // only a pending rebuild still leads to a build.
                if (taken.has_value())
                    candidate = handle(*taken);
                if (rebuild || candidate.has_value())
                    build(candidate.has_value() ? &*candidate : nullptr, rebuild);
            }
            catch (...)
            {
                // Any exception from handling or building becomes a rejection about the taken
                // request's label, or about nothing for a plain rebuild. `continue` skips the wait
                // so the slots are checked again at once.
                reject(kNotPrepared, taken.has_value() ? taken->label : juce::String());
            }
            continue;
        }

        {
            // When there is nothing to do, retired pairs are collected and finished readers
            // reaped, and then the thread sleeps one step or until notified.
            const juce::ScopedLock buildHold(buildLock);
            wetSource.collect();
        }
        readers.reap();
        wait(kWaitStepMs);
    }
}

std::optional<ImpulseLoader::Candidate> ImpulseLoader::handle(const Request& req)
{
    switch (req.kind)
    {
        case Request::Kind::clear:
        {
            Candidate candidate;
            candidate.kind = Request::Kind::clear;
            return candidate;
        }

        case Request::Kind::file:
        {
            // None means the read was abandoned, either at shutdown or for a newer request, which
            // will publish its own status; so nothing is shown here.
            auto result = read(req.file, Request::Kind::file, req.label);
            if (! result.has_value())
                return std::nullopt;

            if (result->error != ImpulseFileError::none)
            {
                reject(describe(result->error, result->detail), req.label);
                return std::nullopt;
            }

            ImpulseReference ref;
            ref.path = req.file.getFullPathName();
            ref.name = req.file.getFileNameWithoutExtension();
            ref.sha256 = result->sha256;
            ref.sampleRate = result->audio.sampleRate;
            ref.channels = static_cast<std::int32_t>(result->audio.channels.size());
            ref.frames = framesOf(result->audio);
            // Stays 1 when no session copy is made; the reference then has no embedded data.
            ref.embeddedScale = 1.0;

            // The session copy is optional. If encoding fails, or decoding the copy back fails,
            // the reference has no copy and the load still succeeds.
            if (auto copy = encodeEmbedded(result->audio))
            {
                // Decoding the copy back gives the hash a later restore will compare against.
                auto check = decodeEmbedded(*copy);
                if (check.error == ImpulseFileError::none)
                {
                    ref.embeddedSha256 = check.sha256;
                    ref.embeddedScale = copy->scale;
                    ref.embedded = std::move(copy->flac);
                }
            }

            Candidate candidate;
            candidate.kind = Request::Kind::file;
            candidate.decoded = DecodedImpulse { std::move(result->audio), result->sha256 };
            candidate.status = statusFor(ImpulseStatus::Kind::loaded, req.label,
                                         ref.embedded.has_value(), &*candidate.decoded);
            candidate.reference = std::move(ref);
            return candidate;
        }

        // The file is tried first and accepted only when its hash matches the saved one. Next
        // comes the session copy, accepted only when its decoded hash matches `embeddedSha256`.
        // Otherwise the result is silence. Example: the file was edited after saving and the copy
        // is intact, so the status becomes "IR file changed: using the copy saved in the session".
        // Restore candidates carry no reference, so `activeReference` stays as `restore` set it.
        case Request::Kind::restore:
        {
            const auto& saved = req.reference;
            juce::String reason = "IR file missing";
            const bool hasCopy = saved.embedded.has_value();

            // A relative or empty path cannot name the file the session was saved with.
            if (juce::File::isAbsolutePath(saved.path))
            {
                // Passing kind `restore` means only a newer restore or clear abandons this read; a
                // file request queued meanwhile waits for it.
                auto result = read(juce::File(saved.path), Request::Kind::restore, req.label);
                if (! result.has_value())
                    return std::nullopt;

                if (result->error == ImpulseFileError::none)
                {
                    if (result->sha256 == saved.sha256)
                    {
                        Candidate candidate;
                        candidate.kind = Request::Kind::restore;
                        candidate.decoded = DecodedImpulse { std::move(result->audio), result->sha256 };
                        candidate.status = statusFor(ImpulseStatus::Kind::loaded, saved.name, hasCopy,
                                                     &*candidate.decoded);
                        return candidate;
                    }
                    reason = "IR file changed";
                }
                else if (result->error != ImpulseFileError::missing)
                {
                    // A missing file keeps the default reason; every other error gives its own
                    // user text.
                    reason = describe(result->error, result->detail);
                }
            }

            if (hasCopy)
            {
                auto check = decodeEmbedded(EmbeddedImpulse { *saved.embedded, saved.embeddedScale });
                if (check.error == ImpulseFileError::none && check.sha256 == saved.embeddedSha256)
                {
                    Candidate candidate;
                    candidate.kind = Request::Kind::restore;
                    candidate.decoded = DecodedImpulse { std::move(check.audio), check.sha256 };
                    candidate.status = statusFor(ImpulseStatus::Kind::fromEmbeddedCopy, saved.name,
                                                 true, &*candidate.decoded);
                    candidate.status.usingEmbeddedCopy = true;
                    candidate.status.message = reason + kUsingCopy;
                    return candidate;
                }
            }

            // Silence, while the reference stays saved so the session keeps its path and copy.
            Candidate candidate;
            candidate.kind = Request::Kind::restore;
            candidate.status.kind = ImpulseStatus::Kind::missing;
            candidate.status.name = saved.name;
            candidate.status.message = reason;
            return candidate;
        }
    }
    return std::nullopt;
}

std::optional<ImpulseFileResult> ImpulseLoader::read(const juce::File& file, Request::Kind kind,
                                                     const juce::String& label)
{
    // `job` captures the shared record by value, so an abandoned reader can still write to the
    // record after this call has returned or the loader has gone.
    auto record = std::make_shared<Read>();
    record->file = file;
    record->decode = decode;

    const std::function<void()> job = [record] {
        try
        {
            // An empty decoder is thrown so the catch below turns it, like any decoder exception,
            // into `unreadable`.
            if (! record->decode)
                throw std::bad_function_call();
            record->result = record->decode(record->file);
        }
        catch (...)
        {
            ImpulseFileResult failed;
            failed.error = ImpulseFileError::unreadable;
            record->result = std::move(failed);
        }
        record->done.signal();
    };

    // The state lock is released before the build lock is taken, so the lock order holds.
    // Collecting here keeps retired pairs from piling up during a long read.
    const auto abandoned = [this, kind] {
        if (threadShouldExit())
            return true;
        {
            const juce::ScopedLock hold(lock);
            if (superseded(kind))
                return true;
        }
        // Long reads must not leave the audio thread's retired slots full.
        const juce::ScopedLock buildHold(buildLock);
        wetSource.collect();
        return false;
    };

    // When no reader can be started, the loading text gets the waiting suffix, unless a newer
    // request has already set its own. The job is then offered again every 50 ms until it starts
    // or is abandoned.
    if (! readers.start(job))
    {
        {
            const juce::ScopedLock hold(lock);
            if (! stateRequest.has_value() && ! fileRequest.has_value())
                shown.message = loadingMessage(label) + kWaitingForReaders;
        }
        ++version;

        for (;;)
        {
            wait(kWaitStepMs);
            if (abandoned())
                return std::nullopt;
            if (readers.start(job))
                break;
        }
    }

    // No time limit: a file that never answers keeps its reader, not the loader, busy.
    for (;;)
    {
        // The wait is for one step only, so shutdown or a superseding request is noticed even
        // while the decoder blocks.
        if (record->done.wait(kWaitStepMs))
            return std::move(record->result);
        if (abandoned())
            return std::nullopt;
    }
}

void ImpulseLoader::build(Candidate* candidate, bool rebuild)
{
    const juce::ScopedLock buildHold(buildLock);

    // A candidate is stale if `superseded` says so; a plain rebuild of the kept audio is stale
    // once any request is pending.
    const auto dropped = [&] {
        return candidate != nullptr ? superseded(candidate->kind)
                                    : stateRequest.has_value() || fileRequest.has_value();
    };

    dsp::ImpulseSettings shape;
    double rate = 0.0;
    std::uint64_t block = 0;
    {
        const juce::ScopedLock hold(lock);
        // This check runs before the preparation, to skip needless work. The one after the build
        // discards a pair that became stale meanwhile. Both carry the rebuild flag forward.
        if (dropped())
        {
            // The newer request's build applies the settings instead.
            needsRebuild = needsRebuild || rebuild;
            return;
        }
        shape = settings;
        rate = sampleRate;
        block = blockSize;
    }

    const dsp::ImpulseAudio* audio = nullptr;
    if (candidate != nullptr)
        audio = candidate->decoded.has_value() ? &candidate->decoded->audio : nullptr;
    else
        audio = current.has_value() ? &current->audio : nullptr;

    const bool formatValid = rate > 0.0 && block != 0;
    double seconds = 0.0;
    std::unique_ptr<ConvolutionPair> pair;
    if (audio != nullptr)
    {
        const auto prepared = dsp::prepareImpulse(*audio, shape);
        seconds = static_cast<double>(prepared.length) / prepared.sampleRate;
        // Without a valid format no pair is built; the status is still published and the wet
        // source keeps its pair.
        if (formatValid)
            pair = ConvolutionWetSource::build(prepared, rate, static_cast<std::size_t>(block));
    }
    else if (formatValid)
    {
        pair = ConvolutionWetSource::silence();
    }

    // This runs before the second stale check, so it also runs for builds that are then discarded.
    if (onBuilt)
        onBuilt();

    std::unique_ptr<ConvolutionPair> untaken;
    {
        const juce::ScopedLock hold(lock);
        if (dropped())
        {
            needsRebuild = needsRebuild || rebuild;
            return; // `lock` is released before the pair is freed, `buildLock` after
        }

        if (candidate != nullptr)
        {
            settled = candidate->status;
            settled.seconds = seconds;
            shown = settled;
            // A file request queued during the build gets the same loading overlay that `request`
            // gives, placed on top of the new settled status.
            if (fileRequest.has_value())
            {
                shown.kind = ImpulseStatus::Kind::loading;
                shown.message = loadingMessage(fileRequest->label);
                shown.subject = fileRequest->label;
            }
            // Only file candidates carry a reference; a restore's reference was already set by
            // `restore`.
            if (candidate->reference.has_value())
                activeReference = candidate->reference;
        }
        else
        {
            settled.seconds = seconds;
            shown.seconds = seconds;
        }

        // Status, reference, length and pending pair change together under one hold.
        if (pair != nullptr)
        {
            activeSeconds = pair->silent ? 0.0 : pair->seconds;
            // A pair that `replace` hands back is freed later, outside the state lock.
            untaken = wetSource.replace(std::move(pair));
        }
    }

    // `current` is changed outside the state lock but still under the build lock, which guards it.
    if (candidate != nullptr)
    {
        if (candidate->decoded.has_value())
            current = std::move(candidate->decoded);
        else
            current.reset();
    }

    ++version;
    untaken.reset();
    wetSource.collect();
}

// For 1000 frames, bin 0 covers frame 0 and bin 511 covers frames 998 to 999. For 100 frames, bins
// 0 to 5 all cover frame 0. For 0 frames every range is empty and every peak 0. A channel shorter
// than `end` is read only as far as it reaches.
ImpulseStatus ImpulseLoader::statusFor(ImpulseStatus::Kind kind, const juce::String& name,
                                       bool hasEmbeddedCopy, const DecodedImpulse* decoded)
{
    ImpulseStatus result;
    result.kind = kind;
    result.name = name;
    result.hasEmbeddedCopy = hasEmbeddedCopy;
    if (decoded == nullptr)
        return result;

    const auto& audio = decoded->audio;
    const auto frames = static_cast<std::uint64_t>(framesOf(audio));
    // A rate that is not positive leaves `fileSeconds` at 0 rather than dividing by it.
    if (audio.sampleRate > 0.0)
        result.fileSeconds = static_cast<double>(frames) / audio.sampleRate;

    // Every bin covers at least one frame, even for responses shorter than 512 frames.
    result.peaks.assign(kPeakBins, 0.0f);
    for (std::uint64_t bin = 0; bin < kPeakBins; ++bin)
    {
        const auto start = (frames * bin) / kPeakBins;
        const auto end = std::min(frames, std::max(((bin + 1) * frames) / kPeakBins, start + 1));
        float peak = 0.0f;
        for (const auto& channel : audio.channels)
        {
            const auto stop = std::min<std::uint64_t>(end, channel.size());
            for (auto i = start; i < stop; ++i)
                peak = std::max(peak, std::abs(channel[i]));
        }
        result.peaks[bin] = peak;
    }
    return result;
}

// `settled` is left alone, so the previous response keeps playing and its name, lengths and peaks
// stay in the rejected status.
void ImpulseLoader::reject(const juce::String& message, const juce::String& subject)
{
    {
        const juce::ScopedLock hold(lock);
        // A newer request publishes its own status.
        if (stateRequest.has_value() || fileRequest.has_value())
            return;
        shown = settled;
        shown.kind = ImpulseStatus::Kind::rejected;
        shown.message = message;
        shown.subject = subject;
    }
    ++version;
}

bool ImpulseLoader::superseded(Request::Kind kind) const
{
    // A pending restore or clear supersedes every kind, while a pending file load supersedes only
    // another file load.
    return stateRequest.has_value() || (kind == Request::Kind::file && fileRequest.has_value());
}

} // namespace cvl::plugin
