#include "analysis/StreamAnalysis.h"

bool StreamAnalysis::prepare (double sampleRate)
{
    const bool taken = engine.prepare (sampleRate);
    reset();
    return taken;
}

void StreamAnalysis::reset() noexcept
{
    engine.reset();
    published.restart (true);
    position = 0;
}
