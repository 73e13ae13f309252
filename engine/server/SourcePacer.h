#pragma once

#include <cstdint>

namespace brovanelle
{

// Foretells when the audio source will have written a given frame into the FIFO, so that the network
// thread can sleep until a packet is due instead of waking on a fixed grid. The source writes in blocks
// (one per host callback or capture read) at its sample rate, and nothing tells the network thread when
// a block lands: all the pacer has are its own checks of the FIFO's write count.
//
// It learns the size of the source's blocks from a check that finds far more frames than the rate
// brings in the time since the check before (one block landed in between), and follows their phase: the
// time of each count it finds is taken as foretold, as long as that lies between the two checks, and a
// little earlier each time, so that the checks neither drift late nor stay behind a source that has
// moved ahead. A check that finds nothing new where a block was foretold is a late block: the pacer
// then checks again after short, growing pauses until it lands, which gives the phase afresh. A source
// whose blocks are tiny or not learnt yet is followed as a steady flow at its rate.
//
// Times are steady-clock nanoseconds. One thread uses an instance (the engine's network thread).
class SourcePacer
{
public:
    // A check comes this much after the time foretold for what it waits for.
    static constexpr std::int64_t kSlackNs = 100'000;
    // How much earlier than foretold each count a check finds is placed.
    static constexpr std::int64_t kCreepNs = 50'000;
    // The pauses between checks while a foretold block is late: the first, doubled up to the last.
    static constexpr std::int64_t kFirstRecheckNs = 250'000;
    static constexpr std::int64_t kLastRecheckNs = 5'000'000;
    // When nothing has landed for this long the source is taken to have stopped, and it is checked this
    // often until it writes again.
    static constexpr std::int64_t kStoppedAfterNs = 1'000'000'000;
    static constexpr std::int64_t kStoppedRecheckNs = 50'000'000;

    // Forgets what was learnt: at `now` the source had written `written` frames in all, at `rate` frames
    // a second (above 0).
    void reset(std::int64_t now, std::uint64_t written, double rate);

    // A check at `now` (not before the last one) found `written` frames written in all.
    void observe(std::int64_t now, std::uint64_t written);

    // When the next check should come for the FIFO to hold `target` frames written in all: at once
    // (the last check's time) when it already did, otherwise always after the last check.
    std::int64_t dueAt(std::uint64_t target) const;

    // What was learnt, for tests and benchmarks: frames per block (0 while unknown).
    std::uint64_t blockFrames() const { return block; }

private:
    // When the block that brings the count to at least `target` lands, as foretold.
    std::int64_t foretoldAt(std::uint64_t target) const;
    // How many frames are foretold to be written in all at `when`.
    std::uint64_t foretoldWritten(std::int64_t when) const;

    double nsPerFrame = 1e9 / 48000.0;
    std::int64_t lastCheckAt = 0;
    std::uint64_t lastWritten = 0;
    std::int64_t lastGrowthAt = 0;
    std::uint64_t block = 0; // frames per block; 0 = follow a steady flow
    // A block landed at anchorAt and brought the count to anchorWritten; the phase of the next ones.
    std::int64_t anchorAt = 0;
    std::uint64_t anchorWritten = 0;
    // Checks in a row that found nothing new although a block was foretold before them.
    int misses = 0;
};

} // namespace brovanelle
