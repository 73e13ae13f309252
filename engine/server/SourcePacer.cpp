#include "engine/server/SourcePacer.h"

#include <algorithm>
#include <cmath>

namespace brovanelle
{

void SourcePacer::reset(std::int64_t now, std::uint64_t written, double rate)
{
    nsPerFrame = 1e9 / rate;
    lastCheckAt = now;
    lastWritten = written;
    lastGrowthAt = now;
    block = 0;
    anchorAt = now;
    anchorWritten = written;
    misses = 0;
}

void SourcePacer::observe(std::int64_t now, std::uint64_t written)
{
    if (written <= lastWritten)
    {
        if (now >= foretoldAt(lastWritten + 1))
            ++misses;
        lastCheckAt = now;
        return;
    }
    const std::uint64_t grown = written - lastWritten;
    const double sinceCheck = static_cast<double>(now - lastCheckAt);
    if (static_cast<double>(grown) * nsPerFrame > 2.0 * sinceCheck)
    {
        // Far more than the rate brings in the time since the last check: one block landed in between.
        // After a short pause its time is known closely; after a long one the earliest time is taken,
        // so that the next check comes early rather than late and finds the phase again.
        block = grown;
        anchorAt = now - lastCheckAt > 2 * kFirstRecheckNs ? lastCheckAt : now - (now - lastCheckAt) / 2;
    }
    else
    {
        // More than foretold means blocks smaller than the one learnt (a burst of several was taken for
        // one): the source is followed as a steady flow until a check sees a single block land again.
        if (block > 0 && written > foretoldWritten(now))
            block = 0;
        // The count was reached after the last check and by now. Where the foretold time lies in between,
        // it is kept, a little earlier each time, so that the checks neither drift late nor stay late
        // behind a source that has moved ahead; where it lies outside, the nearer end is taken.
        anchorAt = std::clamp(foretoldAt(written) - kCreepNs, lastCheckAt, now);
    }
    anchorWritten = written;
    lastWritten = written;
    lastCheckAt = now;
    lastGrowthAt = now;
    misses = 0;
}

std::int64_t SourcePacer::foretoldAt(std::uint64_t target) const
{
    if (target <= anchorWritten)
        return anchorAt;
    const std::uint64_t step = std::max<std::uint64_t>(block, 1);
    const std::uint64_t blocks = (target - anchorWritten + step - 1) / step;
    return anchorAt +
           static_cast<std::int64_t>(std::llround(static_cast<double>(blocks * step) * nsPerFrame));
}

std::uint64_t SourcePacer::foretoldWritten(std::int64_t when) const
{
    if (when <= anchorAt)
        return anchorWritten;
    const std::uint64_t step = std::max<std::uint64_t>(block, 1);
    const auto frames = static_cast<std::uint64_t>(static_cast<double>(when - anchorAt) / nsPerFrame);
    return anchorWritten + frames / step * step;
}

std::int64_t SourcePacer::dueAt(std::uint64_t target) const
{
    if (target <= lastWritten)
        return lastCheckAt;
    if (misses > 0)
    {
        // Late: the foretold time has passed. Check again soon, then less and less often.
        if (lastCheckAt - lastGrowthAt > kStoppedAfterNs)
            return lastCheckAt + kStoppedRecheckNs;
        const int doublings = std::min(misses - 1, 16);
        return lastCheckAt + std::min(kFirstRecheckNs << doublings, kLastRecheckNs);
    }
    return std::max(foretoldAt(target) + kSlackNs, lastCheckAt + kFirstRecheckNs);
}

} // namespace brovanelle
