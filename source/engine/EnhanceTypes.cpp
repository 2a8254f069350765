#include "EnhanceTypes.h"

juce::String resultToJson (const EnhanceResult& result)
{
    auto object = std::make_unique<juce::DynamicObject>();
    object->setProperty ("ok", result.ok);
    object->setProperty ("error", result.error);
    return juce::JSON::toString (juce::var (object.release()), true, 15);
}
