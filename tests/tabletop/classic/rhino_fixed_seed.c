// Preloaded into gtp-rhino by the reversi match test: the engine seeds rand() from the clock for
// its tie-breaks, so its games differ from run to run. Ignoring the seed leaves rand() on its
// fixed default sequence, and the same match is played on every run.
void srand(unsigned int seed) { (void)seed; }
