#pragma once

#include <juce_core/juce_core.h>

// JUCE's XML parser reads nested elements by recursion, and some of its own
// forms reach further: a document type whose entities refer to themselves,
// and entities in text that it parses as more elements. A state with enough
// of them overflows the host's stack. None of them is ever written into a
// saved state, so a state is checked for the form JUCE's writer gives it
// before it is parsed.

/** The XML text in JUCE's binary state wrapper (a magic number, the text's
    length, the text), read as juce::AudioProcessor::getXmlFromBinary reads
    it; empty when the data is not in that wrapper. */
juce::String xmlTextOfState (const void* data, int sizeInBytes);

/** Whether the XML text has only the form that JUCE's writer gives a saved
    state, with elements nested no deeper than deepestNesting: an optional
    "<?xml ... ?>" header, then elements whose attributes are quoted values
    with the writer's entities, and only white space between them (no
    document type, comment, text or CDATA). What follows the root element is
    not looked at: the parser never reads it. */
bool hasSavedStateForm (const juce::String& xmlText, int deepestNesting);
