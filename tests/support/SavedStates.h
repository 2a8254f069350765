#pragma once

// Saved states of the plug-in as a project might hand them over, built in
// code byte for byte: the in-process tests and the hosted ones share them.

#include <juce_core/juce_core.h>

#include <string>
#include <vector>

namespace fixtures
{
    // XML text in JUCE's binary state wrapper: the magic number, the text's
    // length, the text and a terminating zero.
    inline juce::MemoryBlock wrappedState (const std::string& xmlText)
    {
        juce::MemoryOutputStream out;
        out.writeInt (0x21324356);
        out.writeInt (static_cast<int> (xmlText.size()));
        out.write (xmlText.data(), xmlText.size());
        out.writeByte (0);
        return out.getMemoryBlock();
    }

    inline std::string repeated (const std::string& piece, int count)
    {
        std::string text;
        text.reserve (piece.size() * static_cast<size_t> (count));

        for (int i = 0; i < count; ++i)
            text += piece;

        return text;
    }

    struct NamedState
    {
        const char* name;
        std::string xmlText;
    };

    // States that JUCE's XML parser, which reads nested elements by
    // recursion, cannot survive: each overflows the stack (SIGSEGV). Each
    // would set the target to "-6 dB" if it were taken.
    inline std::vector<NamedState> statesThatOverflowTheParser()
    {
        const std::string header = "<?xml version=\"1.0\" encoding=\"UTF-8\"?> ";
        const std::string target = "<PARAM id=\"target\" value=\"2.0\"/>";

        return {
            { "200,000 nested elements (1.4 MB)",
              header + "<VELDRA>" + target + repeated ("<a>", 200000) + repeated ("</a>", 200000) + "</VELDRA>" },
            { "a document type whose entity names itself",
              header + "<!DOCTYPE VELDRA [<!ENTITY aa \"&aaa;\">]><VELDRA>" + target + "<a x=\"&aa;\"/></VELDRA>" },
            { "an entity in text that parses as 100,000 nested elements",
              header + "<VELDRA>" + target + "&" + repeated ("<a>", 100000) + ";</VELDRA>" },
        };
    }
}
