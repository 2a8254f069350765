#include "MemoryBudget.h"

#include "NoiseLearning.h"
#include "SpectralDenoiser.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace
{
    // What the process takes whatever the length: its code and libraries as
    // far as a render pages them in (about 9 MiB resident), the heap the
    // program starts with, the FFT plans and the helper threads' stacks
    // (about 2 MiB more; the number of helpers hardly matters). Measured
    // as what a render's peak holds beyond its blocks and frames: 10.5 MiB.
    constexpr int64_t fixedBytes = (int64_t) 16 << 20;

    // The per-frame arrays at the busiest point of a call. From the analysis
    // pass on, three levels (12 bytes a frame) stay; the speech masks, the
    // levelling curve, the voice and word maps, the measured levels and the
    // gate curve join them (42 bytes in all by the render pass), and each
    // stage's lists of chosen frames and sorted copies come and go beside
    // them. Measured, a render takes about 50 bytes a frame with the noise
    // profile timeline; lists that have just doubled their capacity take
    // more for a while.
    constexpr int64_t bytesPerFrame = 56;

    // The read blocks and working buffers of the passes, per sample of a
    // block: for each channel (the assembly lines' slots, the oversampled
    // signal of the clipper and limiter at 4x, the denoisers' frames) and
    // once (each slot's levelling gains and voice-map values, the denoisers'
    // per-frame gains, the mono signal). Measured at 82 and 55 floats.
    constexpr int64_t blockBytesPerChannelSample = 88 * (int64_t) sizeof (float);
    constexpr int64_t blockBytesPerSample = 64 * (int64_t) sizeof (float);

    // The noise profile timeline and the sums it is made from.
    int64_t noiseTimelineBytes (int64_t frameCount, double sampleRate)
    {
        const int64_t segmentFrames = noiseSegmentFramesFor (frameCount);
        const auto segments = (frameCount + segmentFrames - 1) / segmentFrames;
        const auto bins = (int64_t) SpectralDenoiser::frameSizeForSampleRate (sampleRate) / 2 + 1;
        return 2 * segments * bins * (int64_t) sizeof (float);
    }
}

int64_t memoryToEnhance (int64_t frameCount, int numChannels, int blockSize, double sampleRate)
{
    const auto blockBytes = (int64_t) blockSize * (numChannels * blockBytesPerChannelSample + blockBytesPerSample);
    return fixedBytes + frameCount * bytesPerFrame + noiseTimelineBytes (frameCount, sampleRate) + blockBytes;
}

//==============================================================================
namespace
{
    // Files under /proc and /sys report a size of 0, so they are read as
    // streams to their end, never by their size.
    std::vector<std::string> readLines (const std::string& path)
    {
        std::vector<std::string> lines;
        std::ifstream in (path);

        for (std::string line; std::getline (in, line);)
            lines.push_back (line);

        return lines;
    }

    std::vector<std::string> wordsOf (const std::string& line)
    {
        std::istringstream in (line);
        std::vector<std::string> words;

        for (std::string word; in >> word;)
            words.push_back (word);

        return words;
    }

    std::optional<int64_t> parseCount (const std::string& text)
    {
        if (text.empty() || ! std::all_of (text.begin(), text.end(), [] (char c) { return c >= '0' && c <= '9'; }))
            return std::nullopt;

        try
        {
            return (int64_t) std::stoll (text);
        }
        catch (...)
        {
            return std::nullopt;   // beyond int64: as good as no limit
        }
    }

    // A file that holds one count ("max", or anything else, is none).
    std::optional<int64_t> readCount (const std::string& path)
    {
        const auto lines = readLines (path);
        return lines.empty() ? std::nullopt : parseCount (lines.front());
    }

    // The count after `key` on the first line that starts with it, as in
    // memory.stat ("total_cache 123"), meminfo ("MemAvailable: 123 kB")
    // and status ("VmSize: 123 kB").
    std::optional<int64_t> countAfter (const std::vector<std::string>& lines, const std::string& key)
    {
        for (const auto& line : lines)
        {
            if (line.compare (0, key.size(), key) != 0)
                continue;

            const auto words = wordsOf (line.substr (key.size()));
            return words.empty() ? std::nullopt : parseCount (words.front());
        }

        return std::nullopt;
    }

    //==============================================================================
    // Counts at or above this in a cgroup's limit mean none: version 1
    // writes "no limit" as the largest page-aligned int64.
    constexpr int64_t noLimit = (int64_t) 1 << 62;

    // What one cgroup still allows: its limit less what it uses beyond the
    // file cache the kernel drops before it kills anything.
    std::optional<int64_t> headroomOfGroup (const std::string& folder, bool version2)
    {
        const auto limit = readCount (folder + (version2 ? "/memory.max" : "/memory.limit_in_bytes"));

        if (! limit.has_value() || *limit >= noLimit)
            return std::nullopt;

        const auto usage = readCount (folder + (version2 ? "/memory.current" : "/memory.usage_in_bytes")).value_or (0);
        const auto stat = readLines (folder + "/memory.stat");
        const auto* prefix = version2 ? "" : "total_";
        const auto fileCache = countAfter (stat, std::string (prefix) + "active_file ").value_or (0)
                             + countAfter (stat, std::string (prefix) + "inactive_file ").value_or (0);

        return *limit - std::max<int64_t> (0, usage - fileCache);
    }

    // mountinfo writes a space in a path as \040, and so on.
    std::string unescapeMountPath (const std::string& path)
    {
        std::string plain;

        for (size_t i = 0; i < path.size(); ++i)
        {
            if (path[i] == '\\' && i + 3 < path.size() && std::isdigit ((unsigned char) path[i + 1]))
            {
                plain += (char) std::stoi (path.substr (i + 1, 3), nullptr, 8);
                i += 3;
            }
            else
            {
                plain += path[i];
            }
        }

        return plain;
    }

    struct CgroupMount
    {
        std::string root, mountPoint;   // the hierarchy's folder mounted there, and where
        bool version2 = false;
    };

    // The mounts of the cgroup file systems that hold the memory controller.
    std::vector<CgroupMount> findMemoryMounts (const std::string& proc)
    {
        std::vector<CgroupMount> mounts;

        for (const auto& line : readLines (proc + "/self/mountinfo"))
        {
            // id parent major:minor root mount-point options [optional...] - type source super-options
            const auto words = wordsOf (line);
            const auto dash = std::find (words.begin(), words.end(), "-");

            if (words.size() < 5 || words.end() - dash < 4)
                continue;

            const auto& type = *(dash + 1);
            const auto superOptions = "," + *(dash + 3) + ",";

            if (type == "cgroup2" || (type == "cgroup" && superOptions.find (",memory,") != std::string::npos))
                mounts.push_back ({ unescapeMountPath (words[3]), unescapeMountPath (words[4]), type == "cgroup2" });
        }

        return mounts;
    }

    // This process's path in the hierarchy of a mount: the memory
    // controller's line of self/cgroup for version 1, the "0::" line for 2.
    std::optional<std::string> pathInHierarchy (const std::vector<std::string>& cgroupLines, bool version2)
    {
        for (const auto& line : cgroupLines)
        {
            const auto first = line.find (':');
            const auto second = first == std::string::npos ? first : line.find (':', first + 1);

            if (second == std::string::npos)
                continue;

            const auto controllers = "," + line.substr (first + 1, second - first - 1) + ",";
            const bool matches = version2 ? line.compare (0, first, "0") == 0 && controllers == ",,"
                                          : controllers.find (",memory,") != std::string::npos;

            if (matches)
                return line.substr (second + 1);
        }

        return std::nullopt;
    }

    // The least headroom of this process's cgroup and those above it, up to
    // the mount's own folder. A process in a container may see its cgroup
    // as the mount's root, or a path the mount does not hold: then the
    // mount's folder is its cgroup.
    std::optional<int64_t> headroomOfCgroups (const std::string& proc)
    {
        const auto cgroupLines = readLines (proc + "/self/cgroup");
        std::optional<int64_t> least;

        for (const auto& mount : findMemoryMounts (proc))
        {
            const auto path = pathInHierarchy (cgroupLines, mount.version2);

            if (! path.has_value())
                continue;

            auto below = *path;

            if (mount.root != "/")
                below = below.compare (0, mount.root.size(), mount.root) == 0 ? below.substr (mount.root.size()) : std::string();

            const juce::File top (mount.mountPoint);
            auto folder = top.getChildFile (juce::String (below).trimCharactersAtStart ("/"));

            if (! folder.isDirectory() || ! folder.isAChildOf (top))
                folder = top;

            for (;; folder = folder.getParentDirectory())
            {
                if (const auto headroom = headroomOfGroup (folder.getFullPathName().toStdString(), mount.version2))
                    least = std::min (least.value_or (*headroom), *headroom);

                if (folder == top || ! folder.isAChildOf (top))
                    break;
            }
        }

        return least;
    }

    // The address-space limit (self/limits) less the address space in use (self/status).
    std::optional<int64_t> headroomOfAddressSpace (const std::string& proc)
    {
        std::optional<int64_t> limit;

        for (const auto& line : readLines (proc + "/self/limits"))
            if (line.compare (0, 17, "Max address space") == 0)
                if (const auto words = wordsOf (line.substr (17)); ! words.empty())
                    limit = parseCount (words.front());   // "unlimited" is none

        if (! limit.has_value())
            return std::nullopt;

        const auto inUseKiB = countAfter (readLines (proc + "/self/status"), "VmSize:").value_or (0);
        return *limit - inUseKiB * 1024;
    }

    std::optional<int64_t> availableOnTheMachine (const std::string& proc)
    {
        const auto kiB = countAfter (readLines (proc + "/meminfo"), "MemAvailable:");
        return kiB.has_value() ? std::optional<int64_t> (*kiB * 1024) : std::nullopt;
    }
}

int64_t memoryThisProcessMayTake (const juce::File& procFolder)
{
    const auto proc = procFolder.getFullPathName().toStdString();
    auto least = std::numeric_limits<int64_t>::max();

    for (const auto& headroom : { headroomOfCgroups (proc), headroomOfAddressSpace (proc), availableOnTheMachine (proc) })
        if (headroom.has_value())
            least = std::min (least, *headroom);

    return least;
}
