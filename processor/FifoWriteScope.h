#pragma once

#include <atomic>

// The audio path's side of handing the FIFO to the capture, so that the FIFO has one writer at a time.
// The scope raises `writing` and only then asks whether the capture has the FIFO, both sequentially
// consistent: either the block sees the capture's claim and writes nothing, or the capture's hand-over
// sees `writing` and waits until the block has left the FIFO. `writing` is lowered when the block ends.
// Audio thread only; no lock, no allocation, no system call.
class FifoWriteScope
{
public:
    template <typename CaptureHasFifo>
    FifoWriteScope(std::atomic<bool>& writingFlag, CaptureHasFifo&& captureHasFifo)
        : writing(writingFlag), allowed((writing.store(true), !captureHasFifo()))
    {
    }
    ~FifoWriteScope() { writing.store(false, std::memory_order_release); }

    FifoWriteScope(const FifoWriteScope&) = delete;
    FifoWriteScope& operator=(const FifoWriteScope&) = delete;

    // False when the capture had the FIFO as the block began: the block writes nothing.
    bool mayWrite() const noexcept { return allowed; }

private:
    std::atomic<bool>& writing;
    const bool allowed;
};
