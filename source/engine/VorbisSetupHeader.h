#pragma once

#include <cstddef>
#include <cstdint>

/** Checks the codebooks of a Vorbis setup header before libvorbis decodes
    anything with them.

    libvorbis accepts a setup header whose codebooks it cannot build; the
    first decode then fails, and the next one runs on empty codebooks and
    divides by zero or never ends. A codebook of no dimensions with a value
    lookup does the same. Such a header is damaged: no encoder writes one.

    True when the packet is a setup header whose every codebook libvorbis can
    build: codeword lengths that fill the code tree exactly (or a single
    entry of length 1), and at least one dimension when it has a value
    lookup. What follows the codebooks is left to libvorbis, which checks it.
*/
bool vorbisCodebooksDecode (const uint8_t* packet, size_t numBytes);
