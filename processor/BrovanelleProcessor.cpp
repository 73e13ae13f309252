/*
 * Carries audio from the host's block, or from the capture through `pushAudio`, into the FIFO, and
 * keeps the peaks the meters show. `prepareToPlay` sets the stream's format and channel map, which
 * `processBlock` then reads without a lock. Both entry points meet in `send`, which writes while
 * sharing and otherwise just measures. As the FIFO takes one writer at a time, `processBlock`
 * steps aside while `tapActive` is set. Peaks pile up in atomics until `takePeaks` empties them.
 */
#include "processor/BrovanelleProcessor.h"

#include <algorithm>
#include <cmath>

#include "engine/wire/WireFormat.h"
#include "interface/BrovanelleEditor.h"
#include "processor/FifoWriteScope.h"
#include "processor/capture/LoopbackCapture.h"

namespace
{
// Longest piece that `writeToFifo` sends when it fills slots with silence; the silence buffer has
// this length, so longer blocks are split.
constexpr int kSilenceFrames = 4096;

using ChannelType = juce::AudioChannelSet::ChannelType;

// The set remembers which channels are present, not the order they were added in, so the table
// keeps the ordered list beside it.
juce::AudioChannelSet setOf(const std::vector<ChannelType>& types)
{
    juce::AudioChannelSet set;
    for (const auto type : types)
        set.addChannel(type);
    return set;
}
} // namespace

// Built once, on the first call, and constant afterwards. A type's position in its list is its
// slot in the stream. Mono and stereo have no entry; `prepareToPlay` gives them its defaults.
const std::vector<BrovanelleProcessor::SurroundLayout>& BrovanelleProcessor::surroundLayouts()
{
    static const std::vector<SurroundLayout> layouts = []
    {
        using T = juce::AudioChannelSet;
        const std::vector<std::pair<std::uint8_t, std::vector<ChannelType>>> orders = {
            {3, {T::left, T::right, T::centre, T::LFE, T::leftSurround, T::rightSurround}},
            {4,
             {T::left, T::right, T::centre, T::LFE, T::leftSurroundSide, T::rightSurroundSide,
              T::leftSurroundRear, T::rightSurroundRear}},
            {5,
             {T::left, T::right, T::centre, T::LFE, T::leftSurround, T::rightSurround, T::topFrontLeft,
              T::topFrontRight, T::topRearLeft, T::topRearRight}},
            {6,
             {T::left, T::right, T::centre, T::LFE, T::leftSurroundSide, T::rightSurroundSide,
              T::leftSurroundRear, T::rightSurroundRear, T::topSideLeft, T::topSideRight}},
            {7,
             {T::left, T::right, T::centre, T::LFE, T::leftSurroundSide, T::rightSurroundSide,
              T::leftSurroundRear, T::rightSurroundRear, T::topFrontLeft, T::topFrontRight, T::topRearLeft,
              T::topRearRight}},
        };
        std::vector<SurroundLayout> result;
        for (const auto& [id, order] : orders)
            result.push_back({setOf(order), id, order});
        return result;
    }();
    return layouts;
}

BrovanelleProcessor::BrovanelleProcessor()
    : juce::AudioProcessor(BusesProperties()
                               .withInput("Input", juce::AudioChannelSet::stereo(), true)
                               .withOutput("Output", juce::AudioChannelSet::stereo(), true)),
      standalone(wrapperType == wrapperType_Standalone), silence(kSilenceFrames, 0.0f)
{
    if (standalone)
        standaloneSource = 0;
    startTimer(200);
}

BrovanelleProcessor::~BrovanelleProcessor()
{
    // Stopped first, so that no tick runs on members that are being taken down.
    stopTimer();
    // The capture thread is joined before the engine goes, so nothing writes into the FIFO any more.
    if (tap != nullptr)
        tap->stop();
    fifoOwnedByCapture = false;
    tapActive = false;
    stopSharing();
    tap.reset();
}

bool BrovanelleProcessor::isBusesLayoutSupported(const BusesLayout& layouts) const
{
    // The block is processed in place, so input and output must have the same layout. A surround
    // set has to equal a table entry exactly; the standalone program takes just mono and stereo.
    const auto input = layouts.getMainInputChannelSet();
    if (input != layouts.getMainOutputChannelSet())
        return false;
    if (input == juce::AudioChannelSet::stereo() || input == juce::AudioChannelSet::mono())
        return true;
    if (standalone)
        return false;
    const auto& table = surroundLayouts();
    return std::any_of(table.begin(), table.end(),
                       [&](const SurroundLayout& entry) { return entry.channelSet == input; });
}

void BrovanelleProcessor::prepareToPlay(double sampleRate, int)
{
    const auto* inputBus = getBus(true, 0);
    const auto busSet = inputBus != nullptr ? inputBus->getCurrentLayout() : juce::AudioChannelSet::stereo();

    // These values stay for mono and stereo: a mono bus also gives a two-channel stream, with its
    // one channel used for both sides.
    int count = 2;
    std::uint8_t id = 2;
    for (const auto& entry : surroundLayouts())
    {
        if (entry.channelSet != busSet)
            continue;
        id = entry.layoutId;
        count = static_cast<int>(entry.channelOrder.size());
        // For each stream slot, stores where the host's buffer has that channel, so the audio
        // thread has no searching to do. A left, right, centre, LFE and two surrounds bus gives
        // count 6 and id 3, and fills entries 0 to 5.
        for (int i = 0; i < count; ++i)
            channelMap[static_cast<size_t>(i)] =
                busSet.getChannelIndexForType(entry.channelOrder[static_cast<size_t>(i)]);
    }

    numStreamChannels = count;
    layoutId = id;
    fifo.setFormat(static_cast<std::uint64_t>(count), id);
    hostSampleRate = sampleRate;

    // While the capture feeds the FIFO the engine must keep the capture's rate, so the host's is
    // just remembered.
    if (!tapActive.load())
        setServerSourceRate(sampleRate);
}

void BrovanelleProcessor::processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    juce::ScopedNoDenormals noDenormals;

    const int numInputs = getTotalNumInputChannels();
    const int numSamples = buffer.getNumSamples();
    // JUCE does not promise silence in outputs that have no matching input.
    for (int channel = numInputs; channel < getTotalNumOutputChannels(); ++channel)
        buffer.clear(channel, 0, numSamples);

    blockCalls.fetch_add(1, std::memory_order_relaxed);

    if (numInputs == 0 || numSamples == 0)
        return;

    // Either this block sees tapActive, or applySource sees audioPathWriting and waits for the block to
    // leave the FIFO before the capture starts. While the capture feeds the FIFO, and while the source is
    // the computer's output but the capture does not run, the device's input (a microphone, say) is not
    // sent.
    const FifoWriteScope writing(
        audioPathWriting,
        [this] { return tapActive.load() || (standalone && standaloneSource.load() == 0); });
    if (!writing.mayWrite())
    {
        buffer.clear();
        return;
    }

    std::array<const float*, brovanelle::AudioFifo::kSlots> mapped{};
    const float* const* mappedChannels = nullptr;
    const float* left = buffer.getReadPointer(0);
    const float* right = left;
    // With channelMap[6] equal to 10, slot 6 reads buffer channel 10; an index outside the inputs
    // falls back to channel 0, so each pointer stays valid. A block with fewer inputs than the
    // stream has channels is sent as a pair instead.
    if (numStreamChannels > 2 && numInputs >= numStreamChannels)
    {
        for (int j = 0; j < numStreamChannels; ++j)
        {
            const int source = channelMap[static_cast<size_t>(j)];
            mapped[static_cast<size_t>(j)] =
                buffer.getReadPointer(source >= 0 && source < numInputs ? source : 0);
        }
        mappedChannels = mapped.data();
        left = mapped[0];
        right = mapped[1];
    }
    else if (numInputs >= 2 && !singleInputChannel.load())
    {
        // Otherwise `right` stays equal to `left`, which `peaksOf` recognises as mono.
        right = buffer.getReadPointer(1);
    }

    const bool offline = isNonRealtime();
    renderingOffline.store(offline);
    // An offline render need not keep pace with real time, so its blocks are metered but not
    // streamed.
    if (offline)
        meter(left, right, numSamples);
    else
        send(left, right, mappedChannels, numSamples);
    // The FIFO has one writer: a block that got here while the capture owned it broke the hand-over.
    if (fifoOwnedByCapture.load())
        fifoWriterClashes.fetch_add(1, std::memory_order_relaxed);

    // Must come after the sending, which reads from this same buffer; it keeps the input from
    // being played back on the output.
    if (standalone)
        buffer.clear();
}

void BrovanelleProcessor::pushAudio(const float* left, const float* right, int numSamples) noexcept
{
    send(left, right, nullptr, numSamples);
}

BrovanelleProcessor::Peaks BrovanelleProcessor::peaksOf(const float* left, const float* right,
                                                        int numSamples) const noexcept
{
    const float* const pair[] = {left, right};
    // Equal pointers mean one channel: it is scanned once and its peak reported for both sides.
    const auto peaks = fifo.peaksOf(pair, right == left ? 1 : 2, static_cast<std::uint64_t>(numSamples));
    return {peaks.left, right == left ? peaks.left : peaks.right};
}

BrovanelleProcessor::Peaks BrovanelleProcessor::meter(const float* left, const float* right,
                                                      int numSamples) noexcept
{
    const Peaks peaks = peaksOf(left, right, numSamples);
    raiseToMax(peakLeft, peaks.left);
    raiseToMax(peakRight, peaks.right);
    return peaks;
}

void BrovanelleProcessor::send(const float* left, const float* right, const float* const* mapped,
                               int numSamples) noexcept
{
    // While the block goes into the FIFO, the FIFO meters it in the same pass.
    const Peaks peaks =
        sharing.load() ? writeToFifo(left, right, mapped, numSamples) : peaksOf(left, right, numSamples);
    raiseToMax(peakLeft, peaks.left);
    raiseToMax(peakRight, peaks.right);
    raiseToMax(logPeak, std::max(peaks.left, peaks.right));
}

BrovanelleProcessor::Peaks BrovanelleProcessor::writeToFifo(const float* left, const float* right,
                                                            const float* const* mapped,
                                                            int numSamples) noexcept
{
    const auto frames = static_cast<std::uint64_t>(numSamples);
    const bool muted = inputMuted.load();
    brovanelle::AudioFifo::MeterPeaks peaks;
    if (!muted && mapped != nullptr)
    {
        // The mapped block starts with left and right.
        fifo.write(mapped, static_cast<std::uint64_t>(numStreamChannels), frames, &peaks);
        return {peaks.left, peaks.right};
    }

    // The cap keeps the slot count within the pointer array below.
    const std::uint64_t slots =
        std::min(fifo.channels.load(std::memory_order_relaxed), brovanelle::AudioFifo::kSlots);
    if (!muted && slots <= 2)
    {
        // A stereo stream: the block goes in with one write, so it is stored or dropped whole.
        const float* const pair[] = {left, right};
        fifo.write(pair, 2, frames, &peaks);
        return {peaks.left, peaks.right};
    }

    // Muted, or a stereo pair in a wider stream: every slot the FIFO's format has is written, the ones
    // without a source from the silence buffer, so that no slot keeps samples of an earlier block.
    Peaks blockPeaks;
    // Measured from the real input, because the FIFO would see silence: the meters keep moving
    // while muted.
    if (muted)
        blockPeaks = peaksOf(left, right, numSamples);
    std::array<const float*, brovanelle::AudioFifo::kSlots> channels{};
    // A block of 10000 frames goes in as 4096, 4096 and 1808. The sources advance by `done`, while
    // the silence pointer starts afresh each time and is never read past its end.
    for (std::uint64_t done = 0; done < frames;)
    {
        const std::uint64_t chunk = std::min<std::uint64_t>(frames - done, kSilenceFrames);
        channels.fill(silence.data());
        if (!muted)
        {
            channels[0] = left + done;
            channels[1] = right + done;
        }
        fifo.write(channels.data(), slots, chunk, &peaks);
        // Chunk peaks of 0.2, 0.7 and 0.4 give 0.7 for the block.
        if (!muted)
            blockPeaks = {std::max(blockPeaks.left, peaks.left), std::max(blockPeaks.right, peaks.right)};
        done += chunk;
    }
    return blockPeaks;
}

BrovanelleProcessor::Peaks BrovanelleProcessor::takePeaks() noexcept
{
    // Reading and resetting in one step loses no peak raised in between by the audio thread.
    return {peakLeft.exchange(0.0f), peakRight.exchange(0.0f)};
}

void BrovanelleProcessor::raiseToMax(std::atomic<float>& target, float value) noexcept
{
    float held = target.load();
    // A failed exchange reloads `held`, so a larger value from another thread wins: raising 0.3 to
    // 0.5 stops if 0.6 has arrived meanwhile. A NaN compares false and changes nothing.
    while (held < value && !target.compare_exchange_weak(held, value))
    {
    }
}

juce::String BrovanelleProcessor::getLayoutName() const
{
    return brovanelle::nameOfLayout(layoutId);
}

juce::AudioProcessorEditor* BrovanelleProcessor::createEditor()
{
    // The caller takes ownership of the editor.
    return new BrovanelleEditor(*this);
}

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    // The entry point by which JUCE's wrappers create the processor; the caller owns the result.
    return new BrovanelleProcessor();
}
