#include "engine/Enhancer.h"

#include <iostream>

int main (int argc, char* argv[])
{
    if (argc != 2)
    {
        std::cerr << "usage: veldra-render INPUT\n";
        return 2;
    }

    EnhanceSettings settings;
    ProgressCallback progress;
    LevelCallback level;
    std::atomic<bool> cancel { false };
    const juce::File input (juce::File::getCurrentWorkingDirectory().getChildFile (argv[1]));
    const auto result = renderEnhancedFile (input, juce::File(), settings, progress, cancel, level);
    std::cout << resultToJson (result) << std::endl;
    return result.ok ? 0 : 1;
}
