#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>
#include <limits>

// Whether an input fits in the memory this process may take, told before
// anything is allocated for it. Linux seldom refuses an allocation: a
// process beyond its memory cgroup's limit, or beyond what the machine has,
// is killed without a word. So the engine estimates what a file needs from
// its stated length and refuses what cannot fit.

/** The most memory an enhancement of an input with this frame grid takes at
    once, in bytes, with a margin, at every Quality: what the process needs
    whatever the length (its code and libraries, its heap, FFT plans and
    threads), the per-frame arrays of every stage (the part that grows with
    the length), the noise profile timeline, and the read blocks and working
    buffers of the passes' assembly lines. */
int64_t memoryToEnhance (int64_t frameCount, int numChannels, int blockSize, double sampleRate);

/** What this process may still take, in bytes: the least of
    - for its memory cgroup and each one above it (version 1 or 2), the limit
      less what the group uses now beyond file cache the kernel can drop;
    - its address-space limit (RLIMIT_AS) less its address space now;
    - the memory the machine has available (MemAvailable).
    A limit that cannot be read does not count; with none, the largest int64.

    Everything is read from the proc folder given (normally /proc): the
    process's own files under self/ (cgroup, mountinfo, limits, status) and
    meminfo. The cgroup files are found where mountinfo says their file
    systems are mounted. */
int64_t memoryThisProcessMayTake (const juce::File& procFolder = juce::File ("/proc"));
