#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

// A tiny benchmark registry: each bench file registers named runs, and
// veldra_bench executes them in registration order (or those whose names
// contain the filter given on the command line) and prints their figures.
namespace bench
{
    struct Case
    {
        std::string name;
        std::function<void()> run;
    };

    std::vector<Case>& registry();

    struct Registrar
    {
        Registrar (std::string name, std::function<void()> run)
        {
            registry().push_back ({ std::move (name), std::move (run) });
        }
    };

    // Wall-clock seconds taken by fn().
    inline double secondsFor (const std::function<void()>& fn)
    {
        const auto start = std::chrono::steady_clock::now();
        fn();
        return std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();
    }
}
