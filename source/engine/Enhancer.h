#pragma once

#include "EnhanceTypes.h"

// Turns one recording into the enhanced 24-bit WAV file. Synchronous; every
// failure comes back as a result with ok == false and an error text.
EnhanceResult renderEnhancedFile (const juce::File& input,
                                  const juce::File& output,
                                  const EnhanceSettings& settings,
                                  ProgressCallback& progress,
                                  const std::atomic<bool>& cancel,
                                  LevelCallback& level);
