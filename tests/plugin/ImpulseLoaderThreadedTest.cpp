/*
 * Drives ImpulseLoader from the test thread against FakeFiles, an in-memory decoder whose entries
 * can answer at once, block on a gate, sleep, throw or report a decode error, and which counts
 * every read by path. The fixture gives each loader a build hook that counts builds and can be
 * made to stop once on a gate. Tests can therefore freeze a build after preparing and race newer
 * requests against it. The loader is observed through status(), reference(), version and
 * activeSeconds, and through ReaderThreads, whose running count is shared by the whole process, so
 * each test starts and ends with no reader left.
 */
#include "plugin/ImpulseLoader.h"
#include "tests/support/ThreadGate.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace
{

using namespace cvl;
using namespace cvl::plugin;
using namespace std::chrono_literals;
using Kind = ImpulseStatus::Kind;
using Gate = test::ThreadGate;

// Upper bound in milliseconds for waitUntilIdle; it is only a ceiling against hanging.
constexpr int kSettleMs = 20000;
// Appended to the loading message while the read cannot start because no reader slot is free; see
// the four-readers test.
const juce::String kWaitingSuffix = ": waiting for earlier files that have not answered";
// Appended to a restore's message when it plays the embedded session copy instead of the file.
const juce::String kCopySuffix = ": using the copy saved in the session";
const juce::String kCloudText = "The file is in iCloud, not on this Mac: download it in Finder";

/** A decaying, sign-changing response of `seconds`; `variant` changes every sample's value. */
dsp::ImpulseAudio makeAudio(double seconds, int channels = 2, double sampleRate = 48000.0,
                            int variant = 0)
{
    dsp::ImpulseAudio audio;
    audio.sampleRate = sampleRate;
    // frames = llround(seconds × rate): 0.3 s at 48 kHz gives 14400.
    const auto frames = static_cast<std::size_t>(std::llround(seconds * sampleRate));
    audio.channels.assign(static_cast<std::size_t>(channels), std::vector<float>(frames));
    for (std::size_t c = 0; c < audio.channels.size(); ++c)
        for (std::size_t i = 0; i < frames; ++i)
        {
            const auto envelope = std::exp(-3.0 * static_cast<double>(i) / static_cast<double>(frames));
            // (i·7 + c·3 + variant) mod 11 runs 0..10; minus 5 and over 5 it becomes -1..1 in
            // steps of 0.2, e.g. i=0, c=0, variant 0 gives -1. Another variant shifts every
            // residue, so the audio and its hash change.
            const auto pattern = static_cast<double>(static_cast<int>((i * 7 + c * 3 + static_cast<std::size_t>(variant)) % 11) - 5) / 5.0;
            // A pattern of 0 becomes 0.1, so with the envelope always above zero no sample is zero
            // and the response is never silent.
            audio.channels[c][i] = static_cast<float>(0.8 * envelope * (pattern == 0.0 ? 0.1 : pattern));
        }
    return audio;
}

ImpulseFileResult decodedAs(const dsp::ImpulseAudio& audio)
{
    ImpulseFileResult result;
    result.audio = audio;
    // The same hash the tests expect in a loaded reference's sha256.
    result.sha256 = impulseHash(audio);
    return result;
}

// A result with no audio, carrying only the error and its optional detail.
ImpulseFileResult failure(ImpulseFileError error, dsp::ImpulseError detail = dsp::ImpulseError::none)
{
    ImpulseFileResult result;
    result.error = error;
    result.detail = detail;
    return result;
}

/** Files the injected decoder knows, by full path; anything else is missing. Shared with the
    decoder by ownership, so a detached reader can still finish with it after the test. */
class FakeFiles
{
public:
    // What one path answers; decode applies the fields in the order gate, delay, throw, result.
    struct Entry
    {
        ImpulseFileResult result;
        std::shared_ptr<Gate> gate; ///< when set, the read blocks until it is released
        bool throws = false;
        std::chrono::milliseconds delay { 0 };
    };

    // Assigning by full path replaces any earlier entry for the same file.
    void put(const juce::File& file, Entry entry)
    {
        const std::lock_guard<std::mutex> hold(mutex);
        entries[file.getFullPathName()] = std::move(entry);
    }

    void remove(const juce::File& file)
    {
        const std::lock_guard<std::mutex> hold(mutex);
        entries.erase(file.getFullPathName());
    }

    // operator[] creates a zero count for a path never read, so an unknown file reads as 0.
    int reads(const juce::File& file)
    {
        const std::lock_guard<std::mutex> hold(mutex);
        return calls[file.getFullPathName()];
    }

    int totalReads()
    {
        const std::lock_guard<std::mutex> hold(mutex);
        int total = 0;
        for (const auto& call : calls)
            total += call.second;
        return total;
    }

    // Every call is counted, including reads of paths with no entry, which answer missing. The
    // entry is copied under the lock and the lock is dropped before blocking, so put, remove and
    // the read counts stay usable from the test thread while a read waits on its gate.
    ImpulseFileResult decode(const juce::File& file)
    {
        Entry entry;
        {
            const std::lock_guard<std::mutex> hold(mutex);
            ++calls[file.getFullPathName()];
            const auto found = entries.find(file.getFullPathName());
            if (found == entries.end())
                return failure(ImpulseFileError::missing);
            entry = found->second;
        }
        // The copied shared_ptr keeps the gate alive even if the entry is replaced or removed
        // meanwhile.
        if (entry.gate != nullptr)
            entry.gate->wait();
        if (entry.delay.count() > 0)
            std::this_thread::sleep_for(entry.delay);
        if (entry.throws)
            throw std::runtime_error("device error");
        return entry.result;
    }

private:
    std::mutex mutex;
    std::map<juce::String, Entry> entries;
    std::map<juce::String, int> calls;
};

ImpulseLoader::Decoder decoderOf(const std::shared_ptr<FakeFiles>& files)
{
    return [files](const juce::File& file) { return files->decode(file); };
}

// The path is only a key into FakeFiles; nothing is read from disk.
juce::File fileNamed(const juce::String& name)
{
    return juce::File("/corvale-test-irs").getChildFile(name);
}

// Polls every millisecond; returns true as soon as the condition holds, false once a failed check
// comes after the limit.
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = 10s)
{
    const auto until = std::chrono::steady_clock::now() + limit;
    while (! condition())
    {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

bool noReadersRunning()
{
    // running() counts readers of all loaders in the process, abandoned ones included.
    return eventually([] { return ReaderThreads::running() == 0; });
}

class ImpulseLoaderThreaded : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The reader cap is process-wide: start and end every test with no reader running.
        ASSERT_TRUE(noReadersRunning());
        // The hook runs inside each build: it counts the build, then takes the hold armed by
        // holdNextBuild, if any, and blocks on it.
        loader = std::make_unique<ImpulseLoader>(wet, decoderOf(files), [this] {
            ++builds;
            if (const auto gate = takeBuildHold())
                gate->wait();
        });
    }

    void TearDown() override
    {
        {
            // A test that stopped early must not leave the loader stuck inside a build.
            const std::lock_guard<std::mutex> hold(buildHoldMutex);
            for (const auto& gate : buildHolds)
                gate->release();
        }
        // Destroyed here so the check below also covers readers this loader abandoned.
        loader.reset();
        EXPECT_TRUE(noReadersRunning());
    }

    void start(double sampleRate = 48000.0, std::size_t blockSize = 256)
    {
        // Requests wait for a format, so this also lets anything queued before it run to
        // completion.
        loader->setFormat(sampleRate, blockSize);
        ASSERT_TRUE(loader->waitUntilIdle(kSettleMs));
    }

    juce::File addFile(const juce::String& name, const dsp::ImpulseAudio& audio,
                       std::shared_ptr<Gate> gate = nullptr)
    {
        const auto file = fileNamed(name);
        // Entry fields in order: the decoded result, the optional gate, no throw, no delay.
        files->put(file, { decodedAs(audio), std::move(gate), false, {} });
        return file;
    }

    /** Loads `name` and waits until the loader has built it. */
    juce::File loadAndSettle(const juce::String& name, const dsp::ImpulseAudio& audio)
    {
        const auto file = addFile(name, audio);
        loader->loadFile(file);
        EXPECT_TRUE(loader->waitUntilIdle(kSettleMs));
        return file;
    }

    /** Makes the next build stop after preparing, before it publishes anything, until the
        returned gate is released. */
    std::shared_ptr<Gate> holdNextBuild()
    {
        // Every hold stays in buildHolds for TearDown, but only the latest is armed; arming twice
        // before a build replaces the first.
        const std::lock_guard<std::mutex> hold(buildHoldMutex);
        buildHolds.push_back(std::make_shared<Gate>());
        armedBuildHold = buildHolds.back();
        return buildHolds.back();
    }

    std::shared_ptr<FakeFiles> files = std::make_shared<FakeFiles>();
    // Atomic because the build hook increments it while the test thread reads it.
    std::atomic<int> builds { 0 };
    ConvolutionWetSource wet;
    std::unique_ptr<ImpulseLoader> loader;

private:
    std::shared_ptr<Gate> takeBuildHold()
    {
        const std::lock_guard<std::mutex> hold(buildHoldMutex);
        // exchange disarms the hold, so each armed gate stops exactly one build.
        return std::exchange(armedBuildHold, nullptr);
    }

    std::mutex buildHoldMutex;
    std::vector<std::shared_ptr<Gate>> buildHolds;
    std::shared_ptr<Gate> armedBuildHold;
};

//==============================================================================
TEST_F(ImpulseLoaderThreaded, ALoadShowsLoadingAtOnceAndMovesTheChangeCounter)
{
    // No format is set, so this checks what loadFile does on the calling thread alone: one version
    // step and a loading status before any read.
    const auto before = loader->version.load();
    loader->loadFile(fileNamed("Hall A.wav"));

    EXPECT_EQ(loader->version.load(), before + 1);
    const auto shown = loader->status();
    EXPECT_EQ(shown.kind, Kind::loading);
    EXPECT_EQ(shown.message, "Loading Hall A");
    EXPECT_EQ(shown.subject, "Hall A");
    // Nothing has loaded yet, so there is no name to keep.
    EXPECT_TRUE(shown.name.isEmpty());
}

TEST_F(ImpulseLoaderThreaded, RequestsWaitForAFormatAndOnlyTheNewestQueuedFileIsRead)
{
    const auto first = addFile("First", makeAudio(0.2));
    const auto second = addFile("Second", makeAudio(0.3));
    loader->loadFile(first);
    loader->loadFile(second);

    // Without a format nothing runs, so after 100 ms the loader is still busy and neither file has
    // been read.
    EXPECT_FALSE(loader->waitUntilIdle(100));
    EXPECT_EQ(files->totalReads(), 0);
    EXPECT_EQ(loader->status().message, "Loading Second");

    start();
    // The first request was replaced while queued and is never read.
    EXPECT_EQ(files->reads(first), 0);
    EXPECT_EQ(files->reads(second), 1);
    const auto shown = loader->status();
    EXPECT_EQ(shown.kind, Kind::loaded);
    EXPECT_EQ(shown.name, "Second");
    ASSERT_TRUE(loader->reference().has_value());
    EXPECT_EQ(loader->reference()->path, second.getFullPathName());
}

TEST_F(ImpulseLoaderThreaded, AClearCancelsAQueuedFileAndShowsEmptyAtOnce)
{
    const auto queued = addFile("Queued", makeAudio(0.2));
    loader->loadFile(queued);
    // The clear comes before any format is set, while the load is still only queued.
    loader->clear();

    EXPECT_EQ(loader->status().kind, Kind::empty);
    EXPECT_TRUE(loader->status().message.isEmpty());
    start();
    EXPECT_EQ(files->reads(queued), 0);
    EXPECT_EQ(loader->status().kind, Kind::empty);
    EXPECT_FALSE(loader->reference().has_value());
}

TEST_F(ImpulseLoaderThreaded, ALoadedFilePublishesItsStatusReferencePeaksAndLength)
{
    start();
    const auto audio = makeAudio(0.5);
    // The version must grow by more than one: the request itself plus at least one publication
    // after the build.
    const auto before = loader->version.load();
    const auto file = loadAndSettle("Plate.wav", audio);

    const auto shown = loader->status();
    EXPECT_EQ(shown.kind, Kind::loaded);
    EXPECT_EQ(shown.name, "Plate");
    EXPECT_TRUE(shown.message.isEmpty());
    EXPECT_TRUE(shown.subject.isEmpty());
    EXPECT_NEAR(shown.seconds, 0.5, 1e-9);
    EXPECT_NEAR(shown.fileSeconds, 0.5, 1e-9);
    EXPECT_FALSE(shown.usingEmbeddedCopy);
    EXPECT_TRUE(shown.hasEmbeddedCopy);
    // Peaks always come as 512 bins here, whatever the length.
    ASSERT_EQ(shown.peaks.size(), 512u);
    EXPECT_GT(loader->version.load(), before + 1);
    EXPECT_NEAR(loader->activeSeconds.load(), 0.5, 1e-9);

    const auto ref = loader->reference();
    ASSERT_TRUE(ref.has_value());
    EXPECT_EQ(ref->path, file.getFullPathName());
    EXPECT_EQ(ref->name, "Plate");
    EXPECT_EQ(ref->sha256, impulseHash(audio));
    EXPECT_EQ(ref->sampleRate, 48000.0);
    EXPECT_EQ(ref->channels, 2);
    // 0.5 s at 48 kHz is 24000 frames.
    EXPECT_EQ(ref->frames, 24000);
    ASSERT_TRUE(ref->embedded.has_value());
    EXPECT_GE(ref->embeddedScale, 1.0);
    // The copy decodes back to the audio the reference's copy hash names.
    const auto check = decodeEmbedded({ *ref->embedded, ref->embeddedScale });
    EXPECT_EQ(check.error, ImpulseFileError::none);
    EXPECT_EQ(check.sha256, ref->embeddedSha256);
}

TEST_F(ImpulseLoaderThreaded, EveryPeakBinCoversAtLeastOneFrameEvenForResponsesShorterThanTheBins)
{
    start();
    // 1000 frames gives about 1.95 frames per bin, 300 fewer than one, and 1 a single frame for
    // all 512 bins.
    for (const int frames : { 1000, 300, 1 })
    {
        SCOPED_TRACE(frames);
        // Channel 0 rises frame by frame; channel 1 is silent except for its last frame.
        dsp::ImpulseAudio audio;
        audio.sampleRate = 48000.0;
        const auto length = static_cast<std::size_t>(frames);
        audio.channels.assign(2, std::vector<float>(length, 0.0f));
        for (std::size_t i = 0; i < length; ++i)
            audio.channels[0][i] = 0.5f * static_cast<float>(i + 1) / static_cast<float>(frames);
        audio.channels[1][length - 1] = -1.0f;
        loadAndSettle("Short" + juce::String(frames), audio);

        const auto peaks = loader->status().peaks;
        ASSERT_EQ(peaks.size(), 512u);
        for (std::size_t b = 0; b < peaks.size(); ++b)
        {
            EXPECT_GT(peaks[b], 0.0f) << "bin " << b << " covers no frame";
            // Bin 511 is left out of the rising check because it holds the last frame, where
            // channel 1's -1 takes over.
            if (b > 0 && b < 511)
            {
                EXPECT_GE(peaks[b], peaks[b - 1]) << "bin " << b;
            }
        }
        EXPECT_EQ(peaks[511], 1.0f); // the last frame, taken from the other channel as a magnitude
        // For 300 frames the bound is 0.5·2/300 ≈ 0.0033, channel 0's second frame, so bin 0 may
        // reach frame 1 at most; one frame is skipped because its first bin is also its last.
        if (frames > 2)
        {
            EXPECT_LE(peaks[0], 0.5f * 2.0f / static_cast<float>(frames));
        }
        EXPECT_NEAR(loader->status().fileSeconds, frames / 48000.0, 1e-12);
    }
}

TEST_F(ImpulseLoaderThreaded, EveryFrameOfAShortResponseLandsInABin)
{
    start();
    // Both ends and middle positions; each should land near bin spikeAt·512/1000, e.g. 500 → 256
    // and 999 → 511.5.
    for (const int spikeAt : { 0, 1, 255, 500, 998, 999 })
    {
        dsp::ImpulseAudio audio;
        audio.sampleRate = 48000.0;
        // A 0.001 floor in every frame; the spike is compared with 0.75f exactly, so a bin counts
        // only if it keeps the raw magnitude, neither scaled nor normalised.
        audio.channels.assign(2, std::vector<float>(1000, 0.001f));
        audio.channels[1][static_cast<std::size_t>(spikeAt)] = 0.75f;
        // A new name each time, so every iteration is a separate file and a fresh load.
        loadAndSettle("Spike" + juce::String(spikeAt), audio);

        const auto peaks = loader->status().peaks;
        ASSERT_EQ(peaks.size(), 512u);
        int first = -1, count = 0;
        for (int b = 0; b < 512; ++b)
        {
            if (peaks[static_cast<std::size_t>(b)] == 0.75f)
            {
                if (first < 0)
                    first = b;
                ++count;
            }
        }
        EXPECT_GE(count, 1) << "spike at " << spikeAt;
        // A frame may be shared by two neighbouring bins, never more.
        EXPECT_LE(count, 2) << "spike at " << spikeAt;
        EXPECT_NEAR(first, spikeAt * 512.0 / 1000.0, 1.0) << "spike at " << spikeAt;
    }
}

//==============================================================================
struct FailedLoad
{
    // One rejection case: the file label, what the fake decoder answers, and the message status()
    // must show.
    const char* label;
    FakeFiles::Entry entry;
    const char* message;
};

TEST_F(ImpulseLoaderThreaded, AFileThatCannotBeUsedIsRejectedWhileThePreviousResponseKeepsPlaying)
{
    start();
    const auto previous = loadAndSettle("Room", makeAudio(0.4));
    const auto settled = loader->status();
    const auto reference = loader->reference();
    ASSERT_TRUE(reference.has_value());

    // All-zero audio decodes without error; the Sneaky case expects the preparation to refuse it.
    dsp::ImpulseAudio silent = makeAudio(0.1);
    for (auto& channel : silent.channels)
        std::fill(channel.begin(), channel.end(), 0.0f);

    // Broken has an empty result but throws, so the decoder's exception itself has to end as a
    // rejection.
    const FailedLoad cases[] = {
        { "Notes", { failure(ImpulseFileError::unsupportedFormat), nullptr, false, {} },
          "Unsupported format: load a WAV or AIFF file" },
        { "Quiet", { failure(ImpulseFileError::invalidAudio, dsp::ImpulseError::silent), nullptr, false, {} },
          "The IR is silent" },
        { "Broken", { {}, nullptr, true, {} }, "The file could not be read" },
        // Decoded without complaint, but the preparation refuses it.
        { "Sneaky", { decodedAs(silent), nullptr, false, {} }, "The IR could not be prepared" },
    };
    for (const auto& c : cases)
    {
        const auto file = fileNamed(juce::String(c.label) + ".wav");
        files->put(file, c.entry);
        const auto before = loader->version.load();
        loader->loadFile(file);
        ASSERT_TRUE(loader->waitUntilIdle(kSettleMs));

        const auto shown = loader->status();
        EXPECT_EQ(shown.kind, Kind::rejected) << c.label;
        EXPECT_EQ(shown.message, c.message) << c.label;
        EXPECT_EQ(shown.subject, c.label);
        // Name, seconds, peaks, reference and active length are all checked to stay Room's: a
        // rejection changes kind, message and subject.
        EXPECT_EQ(shown.name, "Room") << c.label;
        EXPECT_EQ(shown.seconds, settled.seconds) << c.label;
        EXPECT_EQ(shown.peaks, settled.peaks) << c.label;
        EXPECT_EQ(loader->version.load(), before + 2) << c.label; // the request and the rejection
        EXPECT_EQ(loader->reference(), reference) << c.label;
        EXPECT_NEAR(loader->activeSeconds.load(), 0.4, 1e-9) << c.label;
    }
    // Room was read once when it loaded; none of the rejections read it again.
    EXPECT_EQ(files->reads(previous), 1);
}

TEST_F(ImpulseLoaderThreaded, ANewerLoadAbandonsABlockedReadAndOnlyTheNewerFileIsBuilt)
{
    start();
    auto gate = std::make_shared<Gate>();
    const auto stuck = addFile("Stuck", makeAudio(0.3), gate);
    const auto next = addFile("Next", makeAudio(0.2));

    loader->loadFile(stuck);
    // Waits until the decoder is blocked on the gate, so the next load meets a read in progress
    // rather than a queued one.
    ASSERT_TRUE(gate->waitForWaiters(1));
    const auto buildsBefore = builds.load();
    loader->loadFile(next);
    ASSERT_TRUE(loader->waitUntilIdle(kSettleMs));

    EXPECT_EQ(loader->status().kind, Kind::loaded);
    EXPECT_EQ(loader->status().name, "Next");
    // Only Next reaches the build hook; the abandoned read never got that far.
    EXPECT_EQ(builds.load(), buildsBefore + 1);
    EXPECT_EQ(ReaderThreads::running(), 1); // the abandoned read still runs on its own

    // Its late answer is dropped.
    const auto version = loader->version.load();
    gate->release();
    // Once the reader has returned, 120 ms more give any late result time to be published; the
    // version must not move.
    ASSERT_TRUE(noReadersRunning());
    std::this_thread::sleep_for(120ms);
    EXPECT_EQ(loader->version.load(), version);
    EXPECT_EQ(loader->status().name, "Next");
    EXPECT_EQ(loader->reference()->path, next.getFullPathName());
    EXPECT_NEAR(loader->activeSeconds.load(), 0.2, 1e-9);
}

TEST_F(ImpulseLoaderThreaded, AClearDuringAReadAbandonsItAndSilencesThePath)
{
    start();
    loadAndSettle("Before", makeAudio(0.3));
    auto gate = std::make_shared<Gate>();
    loader->loadFile(addFile("Stuck", makeAudio(0.3), gate));
    // The clear must meet a read that is blocked, not merely queued.
    ASSERT_TRUE(gate->waitForWaiters(1));

    loader->clear();
    EXPECT_EQ(loader->status().kind, Kind::empty);
    ASSERT_TRUE(loader->waitUntilIdle(kSettleMs));

    const auto shown = loader->status();
    EXPECT_EQ(shown.kind, Kind::empty);
    EXPECT_TRUE(shown.name.isEmpty());
    EXPECT_TRUE(shown.peaks.empty());
    EXPECT_EQ(shown.seconds, 0.0);
    EXPECT_EQ(loader->activeSeconds.load(), 0.0);
    EXPECT_FALSE(loader->reference().has_value());
    // Released only now, so the abandoned reader ends before TearDown checks that none is running.
    gate->release();
}

TEST_F(ImpulseLoaderThreaded, AFileQueuedDuringARestoreWaitsForTheRestoreAndShowsAsLoading)
{
    start();
    loadAndSettle("Saved", makeAudio(0.3));
    const auto saved = *loader->reference();

    auto restoreGate = std::make_shared<Gate>();
    auto fileGate = std::make_shared<Gate>();
    // The restore reads saved.path, so its entry is swapped for one that blocks on restoreGate.
    files->put(juce::File(saved.path), { decodedAs(makeAudio(0.3)), restoreGate, false, {} });
    const auto queued = addFile("Queued", makeAudio(0.25), fileGate);

    loader->restore(saved);
    ASSERT_TRUE(restoreGate->waitForWaiters(1));
    // The file is queued while the restore's read is blocked; releasing afterwards lets the
    // restore finish first.
    loader->loadFile(queued);
    restoreGate->release();

    // The restore is built, and the queued file shows as loading on top of it.
    ASSERT_TRUE(fileGate->waitForWaiters(1));
    // Waits for the restore to be published: status then keeps the restored name and length while
    // showing the queued file as loading.
    ASSERT_TRUE(eventually([&] { return loader->status().name == "Saved"; }));
    const auto shown = loader->status();
    EXPECT_EQ(shown.kind, Kind::loading);
    EXPECT_EQ(shown.message, "Loading Queued");
    EXPECT_EQ(shown.subject, "Queued");
    EXPECT_NEAR(shown.seconds, 0.3, 1e-9);

    fileGate->release();
    ASSERT_TRUE(loader->waitUntilIdle(kSettleMs));
    EXPECT_EQ(loader->status().kind, Kind::loaded);
    EXPECT_EQ(loader->status().name, "Queued");
}

//==============================================================================
enum class OnDisk { same, changed, missing, cloud };
enum class SavedPath { absolute, relative, empty };

// One restore scenario: what the fake file holds, how the saved path is altered, whether the copy
// is kept and its hash spoilt, then the expected kind, message and number of decoder reads.
struct RestoreCase
{
    const char* what;
    OnDisk onDisk;
    SavedPath path;
    bool withCopy;
    bool spoilCopy;
    Kind kind;
    juce::String message;
    int reads;
};

TEST_F(ImpulseLoaderThreaded, ARestoreUsesTheFileTheSessionCopyOrSilenceAndKeepsTheReference)
{
    start();
    const auto audio = makeAudio(0.3);
    const auto original = loadAndSettle("Chamber", audio);
    const auto loaded = *loader->reference();
    ASSERT_TRUE(loaded.embedded.has_value());

    // Relative and empty paths expect zero reads, so they never reach the decoder; a relative path
    // with a copy is reported missing and plays the copy.
    const RestoreCase cases[] = {
        { "same file", OnDisk::same, SavedPath::absolute, true, false, Kind::loaded, "", 1 },
        { "changed, copy", OnDisk::changed, SavedPath::absolute, true, false, Kind::fromEmbeddedCopy,
          "IR file changed" + kCopySuffix, 1 },
        { "changed, no copy", OnDisk::changed, SavedPath::absolute, false, false, Kind::missing,
          "IR file changed", 1 },
        { "missing, copy", OnDisk::missing, SavedPath::absolute, true, false, Kind::fromEmbeddedCopy,
          "IR file missing" + kCopySuffix, 1 },
        { "missing, no copy", OnDisk::missing, SavedPath::absolute, false, false, Kind::missing,
          "IR file missing", 1 },
        { "missing, spoilt copy", OnDisk::missing, SavedPath::absolute, true, true, Kind::missing,
          "IR file missing", 1 },
        { "relative path", OnDisk::same, SavedPath::relative, true, false, Kind::fromEmbeddedCopy,
          "IR file missing" + kCopySuffix, 0 },
        { "empty path", OnDisk::same, SavedPath::empty, false, false, Kind::missing, "IR file missing", 0 },
        { "cloud, copy", OnDisk::cloud, SavedPath::absolute, true, false, Kind::fromEmbeddedCopy,
          kCloudText + kCopySuffix, 1 },
        { "cloud, no copy", OnDisk::cloud, SavedPath::absolute, false, false, Kind::missing, kCloudText, 1 },
    };

    // All cases run in order on one loader, each restoring over the result of the one before; the
    // fake file is reset at the top of each.
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        switch (c.onDisk)
        {
            case OnDisk::same: files->put(original, { decodedAs(audio), nullptr, false, {} }); break;
            // Variant 4 changes every sample, so the file's hash no longer matches the saved one.
            case OnDisk::changed: files->put(original, { decodedAs(makeAudio(0.3, 2, 48000.0, 4)), nullptr, false, {} }); break;
            case OnDisk::missing: files->remove(original); break;
            case OnDisk::cloud: files->put(original, { failure(ImpulseFileError::notDownloaded), nullptr, false, {} }); break;
        }

        auto saved = loaded;
        if (c.path == SavedPath::relative)
            saved.path = "irs/Chamber.wav";
        else if (c.path == SavedPath::empty)
            saved.path = "";
        // Without a copy, all three copy fields are cleared together.
        if (! c.withCopy)
        {
            saved.embedded.reset();
            saved.embeddedSha256 = "";
            saved.embeddedScale = 1.0;
        }
        // The copy stays but its hash is overwritten; the table expects that restore to end
        // missing, as with no copy.
        if (c.spoilCopy)
            saved.embeddedSha256 = juce::String::repeatedString("0", 64);

        const auto readsBefore = files->totalReads();
        loader->restore(saved);
        EXPECT_EQ(loader->reference(), saved); // set before anything has been read
        ASSERT_TRUE(loader->waitUntilIdle(kSettleMs));

        const auto shown = loader->status();
        EXPECT_EQ(shown.kind, c.kind);
        EXPECT_EQ(shown.message, c.message);
        // Whatever is played, or if nothing is, the saved name is shown.
        EXPECT_EQ(shown.name, "Chamber");
        EXPECT_EQ(shown.usingEmbeddedCopy, c.kind == Kind::fromEmbeddedCopy);
        EXPECT_EQ(files->totalReads() - readsBefore, c.reads);
        // Whatever happened, the session saves the reference it was given.
        EXPECT_EQ(loader->reference(), saved);

        // A missing restore plays nothing: no peaks, zero length, and no copy reported even when a
        // spoilt one is present.
        if (c.kind == Kind::missing)
        {
            EXPECT_FALSE(shown.hasEmbeddedCopy);
            EXPECT_TRUE(shown.peaks.empty());
            EXPECT_EQ(shown.seconds, 0.0);
            EXPECT_EQ(loader->activeSeconds.load(), 0.0);
        }
        else
        {
            EXPECT_EQ(shown.hasEmbeddedCopy, c.withCopy);
            EXPECT_EQ(shown.peaks.size(), 512u);
            EXPECT_NEAR(shown.seconds, 0.3, 1e-9);
            EXPECT_NEAR(loader->activeSeconds.load(), 0.3, 1e-9);
        }
    }
}

//==============================================================================
TEST_F(ImpulseLoaderThreaded, ALoadWaitsVisiblyWhileFourReadersAreBlockedElsewhereAndStartsWhenOneFinishes)
{
    start();
    Gate blocked;
    // Four readers from a separate ReaderThreads block on a local gate; the count is process-wide,
    // so the loader's own read is expected to wait for a free slot.
    ReaderThreads elsewhere;
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(elsewhere.start([&] { blocked.wait(); }));

    const auto file = addFile("Latecomer", makeAudio(0.2));
    const auto before = loader->version.load();
    loader->loadFile(file);

    ASSERT_TRUE(eventually([&] { return loader->status().message == "Loading Latecomer" + kWaitingSuffix; }));
    EXPECT_EQ(loader->status().kind, Kind::loading);
    EXPECT_EQ(loader->status().subject, "Latecomer");
    // Two steps: the request and the switch to the waiting message.
    EXPECT_EQ(loader->version.load(), before + 2);
    EXPECT_EQ(files->reads(file), 0);
    EXPECT_FALSE(loader->waitUntilIdle(100));

    // Freeing the four readers opens slots; the waiting load then reads and builds.
    blocked.release();
    ASSERT_TRUE(loader->waitUntilIdle(kSettleMs));
    EXPECT_EQ(loader->status().kind, Kind::loaded);
    EXPECT_EQ(loader->status().name, "Latecomer");
    EXPECT_EQ(files->reads(file), 1);
}

TEST_F(ImpulseLoaderThreaded, DestroyingALoaderWhoseReaderIsBlockedReturnsWithoutWaitingForTheRead)
{
    start();
    auto gate = std::make_shared<Gate>();
    loader->loadFile(addFile("Network", makeAudio(0.2), gate));
    ASSERT_TRUE(gate->waitForWaiters(1));

    // Should the destructor wait for the read after all, this opens the gate so the test fails
    // instead of hanging.
    std::promise<void> finished;
    // Opens the gate after 3 s at most, so a destructor that waited on the read would end instead
    // of hanging.
    std::thread watchdog([gate, until = finished.get_future()] {
        until.wait_for(3s);
        gate->release();
    });

    // leftRunning counts readers a destroyed loader left behind; it must grow by exactly this one
    // blocked read.
    const auto left = ReaderThreads::leftRunning();
    const auto began = std::chrono::steady_clock::now();
    loader.reset();
    const auto took = std::chrono::steady_clock::now() - began;

    // Well short of the watchdog's 3 s, so waiting on the read fails here instead of passing late.
    EXPECT_LT(took, 1s);
    EXPECT_EQ(ReaderThreads::leftRunning(), left + 1);
    EXPECT_EQ(ReaderThreads::running(), 1);
    // Ends the watchdog early; it then opens the gate so the left reader can finish.
    finished.set_value();
    watchdog.join();
    EXPECT_TRUE(noReadersRunning());
}

//==============================================================================
TEST_F(ImpulseLoaderThreaded, ASettingsChangeRebuildsFromTheKeptAudioWithoutReadingAgain)
{
    start();
    const auto file = loadAndSettle("Hall", makeAudio(1.0));
    ASSERT_NEAR(loader->status().seconds, 1.0, 1e-9);
    const auto peaks = loader->status().peaks;

    dsp::ImpulseSettings half;
    // Trimming to 50% of the 1.0 s file gives the 0.5 s checked below.
    half.trimEndPct = 50.0;
    const auto buildsBefore = builds.load();
    auto version = loader->version.load();
    loader->setSettings(half);
    ASSERT_TRUE(loader->waitUntilIdle(kSettleMs));

    auto shown = loader->status();
    EXPECT_EQ(shown.kind, Kind::loaded);
    EXPECT_EQ(shown.name, "Hall");
    EXPECT_NEAR(shown.seconds, 0.5, 1e-9);
    EXPECT_NEAR(shown.fileSeconds, 1.0, 1e-9);
    // Peaks and fileSeconds still describe the whole file, not the trimmed length.
    EXPECT_EQ(shown.peaks, peaks);
    EXPECT_NEAR(loader->activeSeconds.load(), 0.5, 1e-9);
    // The rebuild uses the audio kept from the first read: no new read, one build, one version
    // step.
    EXPECT_EQ(files->reads(file), 1);
    EXPECT_EQ(builds.load(), buildsBefore + 1);
    EXPECT_EQ(loader->version.load(), version + 1);

    // The same values again change nothing.
    version = loader->version.load();
    loader->setSettings(half);
    // Equal settings start nothing, so the loader is idle at once; 60 ms later the version and
    // build count are unchanged.
    EXPECT_TRUE(loader->waitUntilIdle(0));
    std::this_thread::sleep_for(60ms);
    EXPECT_EQ(loader->version.load(), version);
    EXPECT_EQ(builds.load(), buildsBefore + 1);

    // A value that is not a number never equals the stored one: every call rebuilds.
    auto odd = half;
    odd.gainDb = std::numeric_limits<double>::quiet_NaN();
    for (int i = 1; i <= 2; ++i)
    {
        loader->setSettings(odd);
        ASSERT_TRUE(loader->waitUntilIdle(kSettleMs));
        EXPECT_EQ(builds.load(), buildsBefore + 1 + i);
    }
    EXPECT_EQ(files->reads(file), 1);
}

/** A settings change made while a load is queued travels with that load's build. When the build
    is then dropped for a newer request, the rebuild it carried must stay due: here the newer
    request fails, so only that rebuild can bring the new settings to the active response. */
TEST_F(ImpulseLoaderThreaded, ARebuildCarriedByADroppedBuildIsDoneByTheNextBuild)
{
    struct Case
    {
        const char* what;
        bool dropAfterPreparing; ///< false: dropped once its read is abandoned, before preparing
        int builds;              ///< build hooks reached: the restore, the dropped build if it prepared, the rebuild
    };
    const Case cases[] = {
        { "dropped before preparing", false, 2 },
        { "dropped after preparing", true, 3 },
    };

    start();
    const auto hall = loadAndSettle("Hall", makeAudio(0.4));
    const auto saved = *loader->reference();
    dsp::ImpulseSettings settings;
    // The loader and settings carry over between the two cases; each starts by restoring a
    // full-length 0.4 s response.
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        // The active response prepared in full: 0.4 s.
        settings.trimEndPct = 100.0;
        loader->setSettings(settings);
        ASSERT_TRUE(loader->waitUntilIdle(kSettleMs));
        ASSERT_NEAR(loader->status().seconds, 0.4, 1e-9);
        const auto buildsBefore = builds.load();
        const auto hallReads = files->reads(hall);

        // A restore of the same response stops before publishing; meanwhile a file is queued
        // and the settings change, so the file's build is the one that carries the rebuild.
        const auto restoreHeld = holdNextBuild();
        loader->restore(saved);
        ASSERT_TRUE(restoreHeld->waitForWaiters(1));
        auto readGate = std::make_shared<Gate>();
        // Different names per case, so the second case gets a fresh entry with its own gate.
        const auto pending = addFile(juce::String("Pending ") + (c.dropAfterPreparing ? "B" : "A"), makeAudio(0.3), readGate);
        loader->loadFile(pending);
        settings.trimEndPct = 50.0;
        // The change comes after the restore was prepared, so it must ride with the pending file's
        // build.
        loader->setSettings(settings);
        restoreHeld->release();
        ASSERT_TRUE(readGate->waitForWaiters(1));
        // The restore was prepared before the change: the active response is still 0.4 s long.
        EXPECT_NEAR(loader->status().seconds, 0.4, 1e-9);

        // A file that cannot be used supersedes the pending one; it is rejected and builds nothing
        // of its own, so any rebuild after it is the one the dropped build carried.
        const auto unusable = fileNamed("Unusable.txt");
        files->put(unusable, { failure(ImpulseFileError::unsupportedFormat), nullptr, false, {} });
        std::shared_ptr<Gate> pendingHeld;
        if (c.dropAfterPreparing)
        {
            pendingHeld = holdNextBuild();
            readGate->release(); // the pending file is read and prepared, then held
            ASSERT_TRUE(pendingHeld->waitForWaiters(1));
        }
        // The unusable file supersedes the pending one: in the first case its read is abandoned
        // while blocked, in the second its prepared build is dropped once the hold is released.
        loader->loadFile(unusable);
        if (pendingHeld != nullptr)
            pendingHeld->release();
        ASSERT_TRUE(loader->waitUntilIdle(kSettleMs));
        // Lets the first case's abandoned read end, the second case's gate being already open,
        // then waits for every reader to finish.
        readGate->release();
        ASSERT_TRUE(noReadersRunning());

        const auto shown = loader->status();
        EXPECT_EQ(shown.kind, Kind::rejected);
        EXPECT_EQ(shown.subject, "Unusable");
        EXPECT_EQ(shown.name, "Hall");
        // 0.4 s trimmed to 50% is 0.2 s, while fileSeconds stays 0.4 and the reference still names
        // Hall.
        EXPECT_NEAR(shown.seconds, 0.2, 1e-9);
        EXPECT_NEAR(shown.fileSeconds, 0.4, 1e-9);
        EXPECT_NEAR(loader->activeSeconds.load(), 0.2, 1e-9);
        EXPECT_EQ(loader->reference()->path, hall.getFullPathName());
        // First case: the restore and the rebuild, 2 builds; second case: those plus the dropped
        // pending build, 3.
        EXPECT_EQ(builds.load(), buildsBefore + c.builds);
        EXPECT_EQ(files->reads(hall), hallReads + 1); // the restore's; the rebuild reads nothing
    }
}

TEST_F(ImpulseLoaderThreaded, ANewFormatRebuildsTheActiveResponseWithoutReadingAgain)
{
    start();
    const auto file = loadAndSettle("Booth", makeAudio(0.3));
    const auto version = loader->version.load();

    loader->setFormat(44100.0, 512);
    ASSERT_TRUE(loader->waitUntilIdle(kSettleMs));
    EXPECT_GT(loader->version.load(), version);
    // Active length is kept in seconds, so it stays 0.3 at 44.1 kHz.
    EXPECT_NEAR(loader->activeSeconds.load(), 0.3, 1e-9);
    EXPECT_EQ(loader->status().name, "Booth");
    EXPECT_EQ(files->reads(file), 1);
}

TEST_F(ImpulseLoaderThreaded, AnIdleLoaderReportsSoWithoutWaiting)
{
    start();
    const auto began = std::chrono::steady_clock::now();
    // An idle loader must answer at once; 40 ms only absorbs scheduling noise.
    EXPECT_TRUE(loader->waitUntilIdle(0));
    EXPECT_LT(std::chrono::steady_clock::now() - began, 40ms);
}

//==============================================================================
/** Loaders come and go while loads, restores, clears and settings changes race each other, an
    audio thread plays every wet source and an editor thread polls every loader. */
TEST(ImpulseLoaderStressThreaded, LoadersSurviveBeingCreatedAndDestroyedWhileRequestsAndSettingsChangeQuickly)
{
    // A plain TEST without the fixture, so it checks the process-wide reader count itself.
    ASSERT_TRUE(noReadersRunning());
    auto files = std::make_shared<FakeFiles>();
    std::vector<juce::File> names;
    for (int i = 0; i < 6; ++i)
    {
        const auto file = fileNamed("Stress " + juce::String(i) + ".wav");
        FakeFiles::Entry entry;
        // File i lasts 0.04 + 0.02·i s, has 1 or 2 channels, runs at 44.1 kHz when i is a multiple
        // of 3 and uses variant i; it answers after i mod 3 ms, and file 5 throws.
        entry.result = decodedAs(makeAudio(0.04 + 0.02 * i, 1 + i % 2, i % 3 == 0 ? 44100.0 : 48000.0, i));
        entry.delay = std::chrono::milliseconds(i % 3);
        entry.throws = i == 5;
        files->put(file, std::move(entry));
        names.push_back(file);
    }
    // Nowhere has no entry, so it always answers missing.
    names.push_back(fileNamed("Nowhere.wav"));

    // A reference with a real session copy, and one whose file has changed and has no copy.
    ImpulseReference withCopy;
    {
        // A throwaway loader yields a real reference for file 1, 0.06 s stereo at 48 kHz, with its
        // session copy.
        ConvolutionWetSource wet;
        ImpulseLoader loader(wet, decoderOf(files), {});
        loader.setFormat(48000.0, 128);
        loader.loadFile(names[1]);
        ASSERT_TRUE(loader.waitUntilIdle(kSettleMs));
        ASSERT_TRUE(loader.reference().has_value());
        withCopy = *loader.reference();
    }
    auto stale = withCopy;
    stale.sha256 = juce::String::repeatedString("f", 64);
    stale.embedded.reset();
    const ImpulseReference references[] = { withCopy, stale };

    // A fixed seed gives the same action sequence each run, though thread timing still varies.
    std::mt19937 random(20261216);
    const auto pick = [&random](int count) { return static_cast<int>(random() % static_cast<unsigned>(count)); };

    constexpr int kRounds = 8;
    constexpr int kLoaders = 3;
    constexpr int kActions = 40;
    for (int round = 0; round < kRounds; ++round)
    {
        SCOPED_TRACE(round);
        // Both vectors are filled before the threads start and never resized while they run, so
        // the threads' indexing stays valid.
        std::vector<std::unique_ptr<ConvolutionWetSource>> sources;
        std::vector<std::unique_ptr<ImpulseLoader>> loaders;
        for (int i = 0; i < kLoaders; ++i)
        {
            sources.push_back(std::make_unique<ConvolutionWetSource>());
            loaders.push_back(std::make_unique<ImpulseLoader>(*sources.back(), decoderOf(files),
                                                              std::function<void()> {}));
            loaders.back()->setFormat(round % 2 == 0 ? 48000.0 : 44100.0, 128);
        }

        std::atomic<bool> stop { false };
        // Lets the audio thread change settings only until the main thread starts waiting for
        // idle.
        std::atomic<bool> churn { true };
        std::thread audio([&] {
            // One buffer holds input, early and late at offsets 0, 256 and 512; outputs never
            // touch buffer[0], so every block starts with the same click.
            std::vector<double> buffer(6 * 128, 0.0);
            buffer[0] = 1.0;
            const double* in[2] = { buffer.data(), buffer.data() + 128 };
            double* early[2] = { buffer.data() + 256, buffer.data() + 384 };
            double* late[2] = { buffer.data() + 512, buffer.data() + 640 };
            dsp::ImpulseSettings settings;
            for (int block = 0; ! stop.load(); ++block)
            {
                for (auto& source : sources)
                    source->process(in, early, late, 128);
                // Offline rendering changes settings from the audio thread.
                if (block % 7 == 0 && churn.load())
                {
                    // trimEndPct cycles through 40 to 99.
                    settings.trimEndPct = 40.0 + block % 60;
                    loaders[static_cast<std::size_t>(block % kLoaders)]->setSettings(settings);
                }
                std::this_thread::sleep_for(200us);
            }
        });
        std::thread editor([&] {
            while (! stop.load())
            {
                // Reads every loader without assertions; it exists only to race the editor's calls
                // against the work.
                for (auto& loader : loaders)
                {
                    (void) loader->version.load();
                    (void) loader->status();
                    (void) loader->reference();
                    (void) loader->activeSeconds.load();
                }
                std::this_thread::sleep_for(1ms);
            }
        });

        for (int action = 0; action < kActions; ++action)
        {
            auto& loader = *loaders[static_cast<std::size_t>(pick(kLoaders))];
            // Choices 0 and 1 both load, so loads are two of five; 2 restores one of the two
            // references, 3 clears, 4 changes settings.
            switch (pick(5))
            {
                case 0:
                // The names include the throwing file and Nowhere, so loads also fail.
                case 1: loader.loadFile(names[static_cast<std::size_t>(pick(static_cast<int>(names.size())))]); break;
                case 2: loader.restore(references[pick(2)]); break;
                case 3: loader.clear(); break;
                default:
                {
                    dsp::ImpulseSettings settings;
                    // fadeSeconds runs from 0.5 to 19.5 in whole steps, with reverse on or off at
                    // random.
                    settings.fadeSeconds = 0.5 + pick(20);
                    settings.reverse = pick(2) == 1;
                    loader.setSettings(settings);
                    break;
                }
            }
            // Up to 3 ms between actions, so some requests overlap and some settle.
            std::this_thread::sleep_for(std::chrono::microseconds(pick(3000)));
        }

        // Every other round lets the work finish; the rest destroy loaders in mid-flight.
        churn = false;
        if (round % 2 == 0)
        {
            for (auto& loader : loaders)
            {
                EXPECT_TRUE(loader->waitUntilIdle(kSettleMs));
                // A round that waited must leave no loader still loading.
                EXPECT_NE(loader->status().kind, Kind::loading);
            }
        }

        // Both threads index sources and loaders, so they are joined before anything is destroyed.
        stop = true;
        audio.join();
        editor.join();
        // Newest first, each loader before the wet source it was constructed with a reference to.
        for (int i = kLoaders - 1; i >= 0; --i)
        {
            loaders[static_cast<std::size_t>(i)].reset();
            sources[static_cast<std::size_t>(i)].reset();
        }
    }
    // Readers abandoned by loaders destroyed mid-flight must all end too.
    EXPECT_TRUE(noReadersRunning());
}

} // namespace
