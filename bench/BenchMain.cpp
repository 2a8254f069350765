/*
 * Keeps the case list as a function-local static, built on first use, so registrars in other files
 * can fill it before main walks it.
 */
#include "Bench.h"

#include <cstdio>
#include <cstring>

std::vector<bench::Case>& bench::registry()
{
    static std::vector<Case> cases;
    return cases;
}

int main (int argc, char* argv[])
{
    const char* filter = argc > 1 ? argv[1] : "";

    for (auto& c : bench::registry())
    {
        if (std::strstr (c.name.c_str(), filter) == nullptr)
            continue;

        std::printf ("== %s\n", c.name.c_str());
        std::fflush (stdout);
        c.run();
    }

    return 0;
}
