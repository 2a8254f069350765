#pragma once

#include <juce_core/juce_core.h>

#include <memory>

namespace fixtures
{
    // A test's own file system mounted through FUSE: the fusepy script
    // tests/support/<script> (with Debian's python3-fusepy), started with the
    // arguments followed by the mount point, an empty folder, for as long as
    // the object lives. Where FUSE, fusepy or the right to mount is missing,
    // nothing is mounted and getProblem() says why.
    class FuseMount
    {
    public:
        FuseMount (const juce::String& script, const juce::StringArray& arguments, const juce::File& mountPoint);
        ~FuseMount();

        FuseMount (const FuseMount&) = delete;
        FuseMount& operator= (const FuseMount&) = delete;

        bool isMounted() const noexcept                 { return mounted; }
        const juce::String& getProblem() const noexcept { return problem; }

    private:
        juce::File mountPoint;
        std::unique_ptr<juce::ChildProcess> process;
        bool mounted = false;
        juce::String problem;
    };
}
