#include "engine/EngineContext.h"
#include "engine/MemoryBudget.h"
#include "support/AudioFixtures.h"

#include <gtest/gtest.h>

#include <limits>

using namespace fixtures;

namespace
{
    constexpr int64_t MiB = 1 << 20;
    constexpr const char* noLimitV1 = "9223372036854771712";

    // A folder laid out as /proc for one process, with the cgroup folders
    // its mountinfo names beside it.
    struct FakeSystem
    {
        ScratchFolder scratch;
        juce::File proc = scratch.file ("proc");
        juce::String mountinfo;

        void write (const juce::String& path, const juce::String& text) const
        {
            const auto file = scratch.getFolder().getChildFile (path);
            file.getParentDirectory().createDirectory();
            file.replaceWithText (text, false, false, "\n");
        }

        // A cgroup file system of this type ("cgroup" with the memory
        // controller, or "cgroup2") whose folder `root` of the hierarchy is
        // mounted at the scratch folder's `folder`.
        void mount (const juce::String& folder, const juce::String& type, const juce::String& root = "/")
        {
            mountinfo << "30 25 0:27 " << root << " " << scratch.file (folder).getFullPathName() << " rw,nosuid - "
                      << type << " " << type << (type == "cgroup" ? " rw,cpu,memory\n" : " rw\n");
            write ("proc/self/mountinfo", mountinfo);
        }
    };
}

TEST (MemoryBudget, TheLeastOfTheCgroupsTheAddressSpaceAndTheMachinesMemory)
{
    struct Case
    {
        const char* name;
        std::function<void (FakeSystem&)> setUp;
        int64_t expected;
    };

    const auto none = std::numeric_limits<int64_t>::max();
    const auto bytes = [] (int64_t n) { return juce::String (n); };

    const Case cases[] = {
        { "nothing to read", [] (FakeSystem&) {}, none },
        { "the machine's available memory", [&] (FakeSystem& s)
          {
              s.write ("proc/meminfo", "MemTotal:       24682116 kB\nMemAvailable:    2097152 kB\n");
          }, 2048 * MiB },
        // Version 1: each group's limit less what it uses beyond file cache;
        // the tighter one is the group above, and the root has none.
        { "cgroup v1, the group above the process's tighter", [&] (FakeSystem& s)
          {
              s.mount ("v1", "cgroup");
              s.write ("proc/self/cgroup", "5:cpu:/\n4:cpu,memory:/jobs/render\n0::/\n");
              s.write ("v1/memory.limit_in_bytes", noLimitV1);
              s.write ("v1/memory.usage_in_bytes", bytes (5000 * MiB));
              s.write ("v1/jobs/memory.limit_in_bytes", bytes (1024 * MiB));
              s.write ("v1/jobs/memory.usage_in_bytes", bytes (600 * MiB));
              s.write ("v1/jobs/memory.stat", "cache 1\ntotal_cache 300\ntotal_active_file " + bytes (100 * MiB)
                                                  + "\ntotal_inactive_file " + bytes (200 * MiB) + "\n");
              s.write ("v1/jobs/render/memory.limit_in_bytes", bytes (2048 * MiB));
              s.write ("v1/jobs/render/memory.usage_in_bytes", bytes (100 * MiB));
              s.write ("proc/meminfo", "MemAvailable:   8388608 kB\n");
          }, (1024 - 300) * MiB },
        { "cgroup v2, \"max\" above a limited group", [&] (FakeSystem& s)
          {
              s.mount ("v2", "cgroup2");
              s.write ("proc/self/cgroup", "0::/user/app\n");
              s.write ("v2/user/memory.max", "max\n");
              s.write ("v2/user/memory.current", bytes (900 * MiB));
              s.write ("v2/user/app/memory.max", bytes (512 * MiB) + "\n");
              s.write ("v2/user/app/memory.current", bytes (64 * MiB) + "\n");
              s.write ("v2/user/app/memory.stat", "anon 1\nactive_file " + bytes (16 * MiB) + "\ninactive_file "
                                                      + bytes (16 * MiB) + "\n");
          }, (512 - 32) * MiB },
        // In a container the mount's folder is the process's own group,
        // whose path in the hierarchy is the mount's root.
        { "cgroup v1 in a container", [&] (FakeSystem& s)
          {
              s.mount ("v1", "cgroup", "/docker/abc");
              s.write ("proc/self/cgroup", "4:memory:/docker/abc\n");
              s.write ("v1/memory.limit_in_bytes", bytes (300 * MiB));
              s.write ("v1/memory.usage_in_bytes", "0");
          }, 300 * MiB },
        { "the address-space limit less the address space in use", [&] (FakeSystem& s)
          {
              s.write ("proc/self/limits", "Limit                     Soft Limit           Hard Limit           Units\n"
                                           "Max stack size            8388608              unlimited            bytes\n"
                                           "Max address space         4294967296           unlimited            bytes\n");
              s.write ("proc/self/status", "Name:\tveldra-render\nVmPeak:\t 2000000 kB\nVmSize:\t 1048576 kB\n");
              s.write ("proc/meminfo", "MemAvailable:   8388608 kB\n");
          }, 3072 * MiB },
        { "no address-space limit", [&] (FakeSystem& s)
          {
              s.write ("proc/self/limits", "Max address space         unlimited            unlimited            bytes\n");
              s.write ("proc/self/status", "VmSize:\t 1048576 kB\n");
          }, none },
    };

    for (const auto& c : cases)
    {
        FakeSystem system;
        system.proc.createDirectory();
        c.setUp (system);
        EXPECT_EQ (memoryThisProcessMayTake (system.proc), c.expected) << c.name;
    }
}

TEST (MemoryBudget, WhatAnEnhancementTakesGrowsWithTheLengthAndTheBlock)
{
    // An hour at 48 kHz in stereo takes about 43 MB beyond what the program
    // takes whatever the length (54 MB at the peak); 1736 hours at 8 kHz
    // could not be processed in under 30 GB.
    const auto hour = memoryToEnhance (360000, 2, 32640, 48000);
    EXPECT_GT (hour, 26 * MiB);
    EXPECT_LT (hour, 80 * MiB);
    EXPECT_GT (memoryToEnhance (625000000, 1, 32720, 8000), (int64_t) 30000 * MiB);

    // A longer block costs for every channel.
    EXPECT_GT (memoryToEnhance (360000, 8, 1048320, 48000) - memoryToEnhance (360000, 8, 32640, 48000), (int64_t) 2000 * MiB);
}

TEST (MemoryBudget, TheEstimateCoversTheMeasuredPeaksWithoutRefusingWhatFits)
{
    // Peak resident memory of veldra-render (the most of Normal, HQ and Ultra
    // and of repeated runs; /usr/bin/time on 8 CPUs) for speech recordings.
    // Even a render of a second holds the program itself, its blocks and
    // working buffers: the estimate must never be below such a peak, or a
    // memory group that the estimate fits kills the render. Nor far above:
    // what fits must not be refused.
    struct Case
    {
        const char* name;
        double seconds;
        int channels;
        double sampleRate;
        int readBlockSamples;
        int64_t peakKiB;
    };

    const Case cases[] = {
        { "10 min, 48 kHz stereo", 600, 2, 48000, 32768, 41152 },
        { "10 min, 48 kHz mono", 600, 1, 48000, 32768, 30888 },
        { "10 min, 8 kHz stereo", 600, 2, 8000, 32768, 40804 },
        { "10 min, 44.1 kHz stereo", 600, 2, 44100, 32768, 40848 },
        { "10 min, 96 kHz stereo", 600, 2, 96000, 32768, 41420 },
        { "10 min, 96 kHz mono", 600, 1, 96000, 32768, 31328 },
        { "1 min, 192 kHz stereo", 60, 2, 192000, 32768, 38940 },
        { "1 h, 48 kHz stereo", 3600, 2, 48000, 32768, 55136 },
        { "1 h, 48 kHz mono", 3600, 1, 48000, 32768, 45248 },
        { "3 h, 48 kHz stereo", 10800, 2, 48000, 32768, 90004 },
        { "3 h, 48 kHz mono", 10800, 1, 48000, 32768, 79932 },
        { "6 h, 8 kHz mono", 21600, 1, 8000, 32768, 129540 },
        { "12 h, 8 kHz mono", 43200, 1, 8000, 32768, 223820 },
        { "1 min, 48 kHz, 8 channels", 60, 8, 48000, 32768, 100224 },
        { "1 min, 48 kHz, 32 channels", 60, 32, 48000, 32768, 347368 },
        { "1 min, 48 kHz stereo, blocks of 8192", 60, 2, 48000, 8192, 17572 },
        { "1 min, 48 kHz stereo, blocks of 131072", 60, 2, 48000, 131072, 121520 },
    };

    for (const auto& c : cases)
    {
        const auto grid = makeFrameGrid (c.sampleRate, (int64_t) (c.seconds * c.sampleRate), c.readBlockSamples);
        const auto estimate = memoryToEnhance (grid.frameCount, c.channels, grid.blockSize, c.sampleRate);
        const auto peak = c.peakKiB * 1024;

        EXPECT_GE (estimate, peak) << c.name;
        EXPECT_LE (estimate, peak + peak / 2) << c.name;
    }
}
