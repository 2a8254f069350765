#include "Enhancer.h"

EnhanceResult renderEnhancedFile (const juce::File& input,
                                  const juce::File& output,
                                  const EnhanceSettings& settings,
                                  ProgressCallback& progress,
                                  const std::atomic<bool>& cancel,
                                  LevelCallback& level)
{
    juce::ignoreUnused (input, output, settings, progress, cancel, level);
    EnhanceResult result;
    result.error = "Enhancement stages not built yet";
    return result;
}
